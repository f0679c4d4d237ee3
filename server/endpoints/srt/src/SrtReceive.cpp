/*
 * Drives one SRT transport-stream input through its life. UpdateInput passes the apply step to the
 * base class with the force flag set, ApplyInput stops, drops, creates, configures and starts the
 * input, and TearDown undoes CreateInput. The input pointer and its status record are shared with
 * the polls and reset calls under m_InputMutex, while Configure, Start and the input's deletion
 * queue on m_Work in order. Packets set the RTP flag and feed the calculator that decide where the
 * bitrate poll takes its figure.
 */
#include "SrtReceive.h"

#include "SrtStatusRecords.h"

#include "ZuTime.h"

SrtReceive::SrtReceive(Zu::CSchedule& schedule, std::shared_ptr<Qor::SrtModule> module)
    : m_Module(std::move(module))
    , m_Running(false)
    , m_Force(false)
    , m_LastPacketWasRtp(false)
    , m_TunnelApplied(false)
    , m_BitrateTimer(schedule)
    , m_StatusTimer(schedule)
{
}

SrtReceive::~SrtReceive()
{
    // Disabling and applying before the members go tears down a running input, stopping both polls
    // and leaving its subscriber lists.
    SetReceiveState(Common::ENABLE_DISABLED);
    UpdateInput(false);
}

void SrtReceive::SetRtpTunnelMode(Qor::SrtRtpPassthrough_e mode)
{
    m_Config.rtpPassthrough = mode;
    MarkDirty();
}

void SrtReceive::SetLinkStatus(Common::LinkStatus_e status, unsigned long id)
{
    // Entries are kept per id and never removed here; the overall state is up while any stored id
    // is up, e.g. id 1 down and id 2 up gives up.
    m_LinkStatusMap[id] = status;
    bool up = false;
    for (const auto& entry : m_LinkStatusMap)
    {
        up = up || entry.second == Common::LINK_STATUS_UP;
    }
    ReceiveWorker::SetLinkStatus(up ? Common::LINK_STATUS_UP : Common::LINK_STATUS_DOWN);
}

void SrtReceive::UpdateInput(bool force)
{
    // The flag holds the caller's force only during the base class's apply step, so ApplyInput can
    // read it; afterwards the default is to reuse the input.
    m_Force = force;
    ReceiveWorker::UpdateInput(force);
    m_Force = false;
}

void SrtReceive::ApplyInput()
{
    const bool wanted = IsRunWanted();
    if (m_Running)
    {
        // A running input is always stopped first; it stays the same object and is only configured
        // again, unless it is no longer wanted or force asks for a new one.
        Stop();
        if (!wanted || m_Force)
        {
            TearDown();
        }
    }
    if (wanted)
    {
        // After a tear-down, or on the first run, there is no input; if the module gives none,
        // ConfigureAndStart finds none and returns.
        if (!HasInput())
        {
            CreateInput();
        }
        ConfigureAndStart();
    }
    // m_Running follows what was wanted even when no input could be created.
    m_Running = wanted;
}

bool SrtReceive::HasInput() const
{
    std::lock_guard<std::mutex> lock(m_InputMutex);
    return m_Input != nullptr;
}

void SrtReceive::CreateInput()
{
    if (!m_Module)
    {
        return;
    }
    std::shared_ptr<Qor::SrtTsInput> input(m_Module->CreateSrtTsInput());
    if (!input)
    {
        return;
    }
    // The lists are joined before the pointer is published and the polls start, so the first
    // packets already reach this worker.
    input->SubscribeTpPerSrtPacket(Zu::MakeFunctor<&SrtReceive::UpdateTpPerSrtStatus>(this));
    input->SubscribeRuns(Zu::MakeFunctor<&SrtReceive::PutTsPackets>(this));
    input->SubscribeSrtRtpPacket(Zu::MakeFunctor<&SrtReceive::PutRtpPacket>(this));
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        m_Input = input;
    }
    // The polls start only once an input exists, so they never run before one is created.
    m_BitrateTimer.Start(Zu::MakeFunctor<&SrtReceive::UpdateBitrateStatus>(this), POLL_PERIOD_MS);
    m_StatusTimer.Start(Zu::MakeFunctor<&SrtReceive::UpdateSrtStatus>(this), POLL_PERIOD_MS);
}

void SrtReceive::TearDown()
{
    // The polls first (each returns once a run in progress has ended), then the input.
    m_StatusTimer.Stop();
    m_BitrateTimer.Stop();
    std::shared_ptr<Qor::SrtTsInput> input;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        // Swapping under the lock leaves m_Input empty for every later reset or status read.
        input.swap(m_Input);
    }
    if (input)
    {
        // Nothing reaches this worker after these; a Configure still to run may start the
        // input again, into empty lists, before it goes.
        input->Stop();
        input->UnsubscribeRuns(Zu::MakeFunctor<&SrtReceive::PutTsPackets>(this));
        input->UnsubscribeSrtRtpPacket(Zu::MakeFunctor<&SrtReceive::PutRtpPacket>(this));
        input->UnsubscribeTpPerSrtPacket(Zu::MakeFunctor<&SrtReceive::UpdateTpPerSrtStatus>(this));
        // The posted Configure task holds its own reference, and the deletion queues behind it on
        // the same work, so the input goes after any configuration still waiting.
        m_Work.Dispose(std::move(input));
    }
    // Keeps RTP byte counts of the old connection out of the next one's bitrate.
    m_BitrateCalculator.Reset();
    // The subscribers see the end of the connection: every link back to its default.
    UpdateSrtStatus();
}

void SrtReceive::ConfigureAndStart()
{
    std::shared_ptr<Qor::SrtTsInput> input;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        input = m_Input;
    }
    if (!input)
    {
        return;
    }
    // Recorded at configuration time, so the bitrate poll follows the mode the input runs with,
    // not a setter called since.
    m_TunnelApplied.store(m_Config.rtpPassthrough == Qor::SRT_RTP_PASSTHROUGH_ENABLED);
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        // A fresh record drops the previous configuration's link entries and counters before the
        // input fills it again.
        m_SrtStatus = Qor::SrtInputStatus_t();
    }
    // Copied into the task, so setters called before it runs do not change what this step applies.
    const Qor::SrtInputConfig_t config = m_Config;
    m_Work.Post([input, config] {
        input->Configure(config);
        input->Start();
    });
}

void SrtReceive::Start()
{
    std::shared_ptr<Qor::SrtTsInput> input;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        input = m_Input;
    }
    if (input)
    {
        input->Start();
    }
}

void SrtReceive::Stop()
{
    std::shared_ptr<Qor::SrtTsInput> input;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        input = m_Input;
    }
    if (input)
    {
        input->Stop();
    }
}

Qor::SrtInputStatus_t SrtReceive::GetStatus()
{
    std::lock_guard<std::mutex> lock(m_InputMutex);
    if (!m_Input)
    {
        return Qor::SrtInputStatus_t();
    }
    // Filled in place, so the resetStatistics flags set by the reset calls reach the input in the
    // same record.
    m_Input->GetStatus(m_SrtStatus);
    return m_SrtStatus;
}

void SrtReceive::UpdateSrtStatus()
{
    Qor::SrtInputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        if (m_Input)
        {
            m_Input->GetStatus(m_SrtStatus);
            status = m_SrtStatus;
        }
        else
        {
            // Only the configuration path comes here without an input (the polls stop with it).
            status = Srt::DefaultStatus<Qor::SrtInputStatus_t>(m_Config);
        }
    }
    m_SrtStatusDelegate(status);
}

void SrtReceive::UpdateBitrateStatus()
{
    uint64_t bitrate = 0;
    // With the tunnel applied and RTP packets arriving last, the figure comes from the RTP byte
    // counts fed in PutRtpPacket; otherwise from the input's own calculation, and without an input
    // nothing is published.
    if (m_TunnelApplied.load() && m_LastPacketWasRtp.load(std::memory_order_relaxed))
    {
        bitrate = m_BitrateCalculator.CalculateBitrate();
    }
    else
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        if (!m_Input)
        {
            return;
        }
        bitrate = m_Input->GetCalculatedBitrate(true);
    }
    m_InputStatusDelegate(static_cast<unsigned long>(bitrate));
}

void SrtReceive::ResetStatistics()
{
    Qor::SrtInputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        if (!m_Input)
        {
            return;
        }
        // Set for this one read only and cleared before the record is kept and published, so the
        // next poll does not reset again.
        m_SrtStatus.resetStatistics = true;
        m_Input->GetStatus(m_SrtStatus);
        m_SrtStatus.resetStatistics = false;
        status = m_SrtStatus;
    }
    m_SrtStatusDelegate(status);
}

void SrtReceive::ResetLinkStatistics(unsigned long id)
{
    Qor::SrtInputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_InputMutex);
        if (!m_Input)
        {
            return;
        }
        // Only a link present in the last status can be reset; an unknown id publishes nothing.
        auto link = m_SrtStatus.links.find(id);
        if (link == m_SrtStatus.links.end())
        {
            return;
        }
        link->second.resetStatistics = true;
        m_Input->GetStatus(m_SrtStatus);
        // Looked up again after the input refilled the record, and the flag cleared there, so the
        // next poll does not reset the link again.
        auto again = m_SrtStatus.links.find(id);
        if (again != m_SrtStatus.links.end())
        {
            again->second.resetStatistics = false;
        }
        status = m_SrtStatus;
    }
    m_SrtStatusDelegate(status);
}

void SrtReceive::PutTsPackets(const Qor::TsPacketSpan& packets)
{
    // A TS run switches the bitrate poll back to the input's own figure.
    m_LastPacketWasRtp.store(false, std::memory_order_relaxed);
    m_TsPacketDelegate(packets);
}

void SrtReceive::PutRtpPacket(const Qor::RtpPacket& packet)
{
    // Each RTP packet's size feeds the calculator the bitrate poll uses while the tunnel is
    // applied.
    m_BitrateCalculator.AddBytes(packet.GetData().GetSize(), Zu::Time::GetTicks27M());
    m_LastPacketWasRtp.store(true, std::memory_order_relaxed);
    m_RtpPacketDelegate(packet);
}

void SrtReceive::UpdateTpPerSrtStatus(unsigned long count)
{
    m_TpPerSrtDelegate(count);
}
