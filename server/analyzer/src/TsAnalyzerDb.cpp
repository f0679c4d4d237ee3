/*
 * Runs one analyser: it turns its records into the core's switches and active flag, passes packets
 * to the core, and publishes its error status. Set compares each record with the previous one kept
 * in m_TsAnalyzer, and calls Configure only when the active flag, the analysed endpoint or a
 * switch changed; a changed reset time resets the core and the errors instead. Packets reach the
 * core only while active, and each one increments a counter. The core's reports are kept under
 * m_ErrorsMutex, and the scheduled check compares both the counter and the reports with what it
 * saw last before publishing.
 */
#include "TsAnalyzerDb.h"

#include "TsAnalyzerUid.h"

#include "RedisAccess.h"

#include "QorStreams.h"

#include <google/protobuf/timestamp.pb.h>

#include <algorithm>

namespace
{
// Example: a count of 3000000000 is sent as 2147483647, while 12 stays 12.
uint32_t ClampToGraphqlUInt(uint64_t value)
{
    return static_cast<uint32_t>(std::min<uint64_t>(value, TsAnalyzerDb::GRAPHQL_MAX_UINT));
}

// An unset protobuf Timestamp reads 0 seconds and 0 nanos, so two records without a reset time
// compare equal and reset nothing.
bool SameTime(const google::protobuf::Timestamp& a, const google::protobuf::Timestamp& b)
{
    return a.seconds() == b.seconds() && a.nanos() == b.nanos();
}

// One switch: taken over when it differs from the one in force. Comparing with the switches
// in force rather than with the previous record makes the first record's switches count too:
// a new analyser starts with every check on, while an absent record reads as all off.
void ApplySwitch(bool wanted, bool& inForce, bool& changed)
{
    if (wanted != inForce)
    {
        inForce = wanted;
        // changed is only ever set here, never cleared, so across the ten calls it ends true if
        // any switch moved.
        changed = true;
    }
}
} // namespace

TsAnalyzerDb::TsAnalyzerDb(const std::string& id, RedisAccess& redis, RedisStreamPub& streamPub,
                           Zu::CSchedule& schedule)
    : m_Redis(redis)
    , m_StreamPub(streamPub)
    , m_Schedule(schedule)
    , m_UidMutex()
    , m_AnalyzedId()
    , m_AnalyzedType()
    , m_Id(id)
    , m_LastPacketCount(0)
    , m_PacketCount(0)
    , m_NoInput(false)
    , m_NoInputCount(0)
    , m_NoInputTime(0)
    , m_PublishPending(false)
    , m_TrCore()
    , m_Config()
    , m_ErrorsMutex()
    , m_PublishedErrors()
    , m_LatestErrors()
    , m_ErrorsUpdated(true)
    , m_Active(false)
    , m_Stopped(false)
    , m_StatusEvent()
    , m_AnalyzedUidDelegate()
    , m_TsAnalyzer()
    , m_Logger("tsanalyzer.db", redis)
{
    (void)m_StreamPub;
    // Publishes the all-zero status before the check is scheduled, so it goes out before any check
    // can run.
    Init();
    m_TrCore.SubscribeErrors(Zu::MakeFunctor<&TsAnalyzerDb::UpdateErrors>(this));
    m_StatusEvent = m_Schedule.AddEvent(Zu::MakeFunctor<&TsAnalyzerDb::StatusEvent>(this), STATUS_PERIOD_MS, true);
}

TsAnalyzerDb::~TsAnalyzerDb()
{
    // Stop cancels the status event and waits for it, so no check touches members that are being
    // destroyed.
    Stop();
    // No packet reaches the core any more (the owner detached it before), so the core's
    // subscriber list may change.
    m_TrCore.UnsubscribeErrors(Zu::MakeFunctor<&TsAnalyzerDb::UpdateErrors>(this));
}

void TsAnalyzerDb::Init()
{
    UpdateTsAnalyzerStatusStream(m_LatestErrors);
    m_Logger.Debug("The ts analyzer is created successfully.", QorWire::KIND_TS_ANALYZER, m_Id,
                   Logger::SEVERITY_DEBUG, "");
}

void TsAnalyzerDb::Stop()
{
    // Only the first caller gets past this point, so the destructor's call after the manager's
    // Stop does nothing.
    if (m_Stopped.exchange(true))
    {
        return;
    }
    // Cleared first so that SendPacket drops packets from here on.
    m_Active = false;
    m_Schedule.CancelAndWait(m_StatusEvent);
    m_Logger.Debug("The ts analyzer is deleted successfully.", QorWire::KIND_TS_ANALYZER, m_Id,
                   Logger::SEVERITY_DEBUG, "");
}

void TsAnalyzerDb::Set(const QorProto::TsAnalyzer& record)
{
    // A record that arrives after Stop is ignored, so a stopped analyser's core is never
    // reconfigured.
    if (m_Stopped)
    {
        return;
    }
    if (SetTsAnalyzerVar(record))
    {
        m_TrCore.Configure(m_Config);
    }
}

bool TsAnalyzerDb::SetTsAnalyzerVar(const QorProto::TsAnalyzer& record)
{
    bool result = false;

    // m_TsAnalyzer starts as a default record with active false, so a first record with active
    // true switches the analyser on and reports a change.
    if (record.active() != m_TsAnalyzer.active())
    {
        m_Active = record.active();
        result = true;
    }

    // The default reset time is zero, so a first record that carries a reset time also resets the
    // core.
    if (!SameTime(record.resetat(), m_TsAnalyzer.resetat()))
    {
        m_TrCore.Reset();
        ResetErrors();
    }

    const GlobalId& analyzed = record.analyzedid();
    const GlobalId& previous = m_TsAnalyzer.analyzedid();
    // Comparing both id and type means a record that names the same endpoint again calls no
    // subscriber.
    if (analyzed.id() != previous.id() || analyzed.type() != previous.type())
    {
        {
            std::lock_guard<std::mutex> lock(m_UidMutex);
            m_AnalyzedId = analyzed.id();
            m_AnalyzedType = analyzed.type();
        }
        // Called after m_UidMutex is released, so a subscriber may call GetAnalyzedUid without
        // blocking on the non-recursive mutex.
        m_AnalyzedUidDelegate(m_Id, TsAnalyzerUid::Make(analyzed.type(), analyzed.id()));
        result = true;
    }

    const QorProto::PriorityOne& one = record.priorityone();
    const QorProto::PriorityTwo& two = record.prioritytwo();
    ApplySwitch(one.syncbyteerrorcheck(), m_Config.syncByteErrorCheck, result);
    ApplySwitch(one.paterrorcheck(), m_Config.patErrorCheck, result);
    ApplySwitch(one.pmterrorcheck(), m_Config.pmtErrorCheck, result);
    ApplySwitch(two.transporterrorcheck(), m_Config.transportErrorCheck, result);
    ApplySwitch(two.crcerrorcheck(), m_Config.crcErrorCheck, result);
    ApplySwitch(two.pcrrepetitionerrorcheck(), m_Config.pcrRepetitionErrorCheck, result);
    ApplySwitch(two.pcrdiscontinuityerrorcheck(), m_Config.pcrDiscontinuityErrorCheck, result);
    ApplySwitch(two.pcraccuracyerrorcheck(), m_Config.pcrAccuracyErrorCheck, result);
    ApplySwitch(two.ptserrorcheck(), m_Config.ptsErrorCheck, result);
    ApplySwitch(two.caterrorcheck(), m_Config.catErrorCheck, result);

    // Copied only after every comparison, so the next record is compared with this one.
    m_TsAnalyzer.CopyFrom(record);
    return result;
}

void TsAnalyzerDb::SendPacket(const Qor::TsPacket& packet)
{
    // A relaxed load with no lock keeps the packet path lock-free; a packet that races a change of
    // the active flag may be counted or dropped.
    if (!m_Active.load(std::memory_order_relaxed))
    {
        return;
    }
    m_TrCore.AddPacket(packet.GetData());
    m_PacketCount.fetch_add(1, std::memory_order_relaxed);
}

void TsAnalyzerDb::SendPacketTs(const Qor::TsPacket& packet, unsigned long)
{
    // The route's time argument is ignored, and output packets take the same path as source
    // packets.
    SendPacket(packet);
}

std::string TsAnalyzerDb::GetAnalyzedUid() const
{
    std::lock_guard<std::mutex> lock(m_UidMutex);
    return TsAnalyzerUid::Make(m_AnalyzedType, m_AnalyzedId);
}

void TsAnalyzerDb::SubscribeAnalyzedUid(const AnalyzedUidFunctor_t& functor)
{
    m_AnalyzedUidDelegate.Subscribe(functor);
}

void TsAnalyzerDb::UnsubscribeAnalyzedUid(const AnalyzedUidFunctor_t& functor)
{
    m_AnalyzedUidDelegate.Unsubscribe(functor);
}

void TsAnalyzerDb::UpdateErrors(const Tr::TrErrors::Errors_t& errors)
{
    // The core calls this on the packet thread; the lock covers only the copy that the check later
    // reads through GetErrors.
    std::lock_guard<std::mutex> lock(m_ErrorsMutex);
    m_LatestErrors = errors;
    m_ErrorsUpdated = true;
}

Tr::TrErrors::Errors_t TsAnalyzerDb::GetErrors()
{
    std::lock_guard<std::mutex> lock(m_ErrorsMutex);
    return m_LatestErrors;
}

void TsAnalyzerDb::ResetErrors()
{
    // Publishing a zero error set through UpdateErrors sets m_ErrorsUpdated. m_PublishPending
    // still forces a status if the published set was already zero and no slot differs.
    m_NoInputCount = 0;
    m_NoInputTime = 0;
    m_NoInput = false;
    m_PublishPending = true;
    UpdateErrors(Tr::TrErrors::Errors_t());
}

void TsAnalyzerDb::UpdateTsAnalyzerError(QorProto::TsAnalyzerError* record, const Tr::TrErrors::Error_t& slot)
{
    record->set_status(slot.status);
    record->set_pid(ClampToGraphqlUInt(slot.pid));
    record->set_errorcount(ClampToGraphqlUInt(slot.count));
    record->set_errormessage(slot.message);
    // Times carry whole seconds only; nanos stay 0.
    record->mutable_lasttime()->set_seconds(static_cast<int64_t>(slot.lastTime));
    record->mutable_firsttime()->set_seconds(static_cast<int64_t>(slot.firstTime));
}

void TsAnalyzerDb::UpdateTsAnalyzerStatusStream(const Tr::TrErrors::Errors_t& errors)
{
    Tr::TrErrors::Error_t syncLoss = errors.tsSyncLoss;
    // Example: the core counted 2 sync losses and there were 3 runs without input, so the count
    // sent is 5.
    syncLoss.count += static_cast<size_t>(m_NoInputCount.load());
    if (m_NoInput)
    {
        syncLoss.status = true;
    }
    const time_t noInputTime = static_cast<time_t>(m_NoInputTime.load());
    // lastTime moves forward to the no-input time only if that time is later; firstTime takes it
    // only if the core never set one.
    if (syncLoss.lastTime < noInputTime)
    {
        if (syncLoss.firstTime == 0)
        {
            syncLoss.firstTime = noInputTime;
        }
        syncLoss.lastTime = noInputTime;
    }

    QorProto::TsAnalyzerStatusEvent event;
    event.set_id(m_Id);
    QorProto::PriorityOneStatus* one = event.mutable_payload()->mutable_priorityone();
    QorProto::PriorityTwoStatus* two = event.mutable_payload()->mutable_prioritytwo();
    UpdateTsAnalyzerError(one->mutable_tssyncloss(), syncLoss);
    UpdateTsAnalyzerError(one->mutable_syncbyteerror(), errors.syncByteError);
    UpdateTsAnalyzerError(one->mutable_paterror(), errors.patError);
    UpdateTsAnalyzerError(one->mutable_ccerror(), errors.ccError);
    UpdateTsAnalyzerError(one->mutable_pmterror(), errors.pmtError);
    UpdateTsAnalyzerError(one->mutable_piderror(), errors.pidError);
    UpdateTsAnalyzerError(two->mutable_transporterror(), errors.transportError);
    UpdateTsAnalyzerError(two->mutable_crcerror(), errors.crcError);
    UpdateTsAnalyzerError(two->mutable_pcrrepetitionerror(), errors.pcrRepetitionError);
    UpdateTsAnalyzerError(two->mutable_pcrdiscontinuityerror(), errors.pcrDiscontinuityError);
    UpdateTsAnalyzerError(two->mutable_pcraccuracyerror(), errors.pcrAccuracyError);
    UpdateTsAnalyzerError(two->mutable_ptserror(), errors.ptsError);
    UpdateTsAnalyzerError(two->mutable_caterror(), errors.catError);

    m_Redis.AddStatusEventToStream(QorWire::TS_ANALYZER_STATUS_STREAM, event.SerializeAsString(), true);
}

void TsAnalyzerDb::UpdateTsAnalyzerStatus()
{
    if (m_Stopped)
    {
        return;
    }
    bool changed = false;

    // Input is watched only while active, so an inactive analyser receiving nothing is not counted
    // as lacking input.
    if (m_Active)
    {
        const uint64_t packets = m_PacketCount.load();
        if (packets == m_LastPacketCount)
        {
            // Only the first silent check of a run counts. Example: if the counter stays at 500
            // for three checks, m_NoInputCount rises once, stamped with the time of the first of
            // those checks.
            if (!m_NoInput.exchange(true))
            {
                ++m_NoInputCount;
                m_NoInputTime = static_cast<int64_t>(time(nullptr));
                m_ErrorsUpdated = true;
                changed = true;
            }
        }
        else
        {
            // When packets resume, the status flag drops but the count of runs stays.
            if (m_NoInput.exchange(false))
            {
                m_ErrorsUpdated = true;
                changed = true;
            }
            // m_LastPacketCount is touched only on the schedule's thread, so it needs no atomic.
            m_LastPacketCount = packets;
        }
    }

    // If neither the core nor the no-input state changed since the last check, nothing is
    // compared. A reset always passes this test, because ResetErrors sets the flag through
    // UpdateErrors.
    if (!m_ErrorsUpdated.exchange(false))
    {
        return;
    }

    const Tr::TrErrors::Errors_t errors = GetErrors();
    for (size_t slot = 0; slot < Tr::TrErrors::SLOT_COUNT; ++slot)
    {
        // A single differing slot is enough to publish.
        if (Tr::TrErrors::GetSlot(errors, slot) != Tr::TrErrors::GetSlot(m_PublishedErrors, slot))
        {
            changed = true;
        }
    }
    // Stored even when nothing is published, so the next check compares against this set.
    m_PublishedErrors = errors;

    // A reset asks for one publication; any publication fulfils it.
    const bool pending = m_PublishPending.exchange(false);
    if (changed || pending)
    {
        UpdateTsAnalyzerStatusStream(errors);
    }
}

void TsAnalyzerDb::StatusEvent()
{
    UpdateTsAnalyzerStatus();
}
