/*
 * Converts one route's media between three forms: transport-stream packets, access units and RTP
 * with its RTCP reports. A transport stream coming in goes to the timestamp adjuster for
 * transport-stream destinations and, when any unit, RTP or RTCP destination exists, to a
 * demultiplexer made on first use. Its units then fan out to unit subscribers, to an RTP
 * packetizer and to a generator that rebuilds a transport stream. RTP coming in is forwarded as is
 * and depacketized; the sender-time objects time each unit before it reaches unit subscribers and
 * the generator. m_Mutex guards the generator's state and the video packetizer, while
 * m_VideoRtpLock and m_AudioRtpLock each guard one essence's depacketizing and sender time.
 */
#include "RouteProcess.h"

#include "Common.h"

namespace
{
// What the media path makes at its first use: made once, by whichever source's thread comes
// first, and read without a lock afterwards.
template<class T, class Make>
T& MadeOnce(std::atomic<T*>& slot, std::mutex& mutex, const Make& make)
{
    // Fast path: a pointer published by the release store below is seen here with its object fully
    // built, so later callers take no lock.
    if (T* made = slot.load(std::memory_order_acquire))
    {
        return *made;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Relaxed is enough under the lock: a store made by an earlier holder of the same mutex is
    // ordered before this load.
    T* item = slot.load(std::memory_order_relaxed);
    if (item == nullptr)
    {
        // make runs at most once per slot. The object stays until the destructor exchanges the
        // slot for null and deletes it.
        item = make();
        slot.store(item, std::memory_order_release);
    }
    return *item;
}
} // namespace

// Every part made on demand starts null. The last payload type starts at -1, so the first RTP
// video packet always chooses a depacketizer. The media clock is the system clock until
// SetMediaClock replaces it. The two sender times hand their timed units to SendVideoAuFromRtp and
// SendAudioAuFromRtp.
RouteProcess::RouteProcess(Zu::CSchedule& schedule, TsRtTimestampAdjuster::Clock_f clock)
    : m_Schedule(schedule)
    , m_TsRtTimestampAdjuster(clock)
    , m_TsContainerProcess(nullptr)
    , m_AuToTsProcess(nullptr)
    , m_AacRtp(nullptr)
    , m_GeneratorWaiting(false)
    , m_LastVideoCodec(Qor::VideoCodecInfo_t::CODEC_NONE)
    , m_RtpTime("Route, IPMX RTP out")
    , m_ReportTimeline("Route, IPMX RTP out")
    , m_MediaClock(&Qor::SystemMediaClock::Instance())
    , m_SenderClock("Route, IPMX RTP in")
    , m_LastVideoPayloadType(-1)
    , m_VideoSenderTime(m_SenderClock, Qor::SenderClock::VIDEO,
                        Zu::MakeFunctor<&RouteProcess::SendVideoAuFromRtp>(this))
    , m_AudioSenderTime(m_SenderClock, Qor::SenderClock::AUDIO,
                        Zu::MakeFunctor<&RouteProcess::SendAudioAuFromRtp>(this))
    , m_TsOutputBitrate(0)
    , m_ReceiveType(ROUTE_PROCESS_TYPE_NONE)
{
}

RouteProcess::~RouteProcess()
{
    // The demultiplexer goes first, and whole: its thread delivers units into the packetizers and
    // the generator below, so it must have stopped before any of them goes.
    std::unique_ptr<TsContainerProcess> demultiplexer(m_TsContainerProcess.exchange(nullptr));
    if (demultiplexer)
    {
        demultiplexer->UnsubscribeVideoAccessUnit(Zu::MakeFunctor<&RouteProcess::PutVideoAccessUnit>(this));
        demultiplexer->UnsubscribeAudioAccessUnit(Zu::MakeFunctor<&RouteProcess::PutAudioAccessUnit>(this));
        demultiplexer->UnsubscribeVideoInfo(Zu::MakeFunctor<&RouteProcess::PutVideoInfo>(this));
        demultiplexer->UnsubscribeAudioInfo(Zu::MakeFunctor<&RouteProcess::PutAudioInfo>(this));
        demultiplexer.reset();
    }
    // The pending start check is copied under m_Mutex, where ApplyGeneratorRule replaces it. Once
    // CancelAndWait returns, StartWaitingGenerator is neither running nor due, so no generator can
    // be created after the exchange below.
    Zu::CSchedule::CEvent waiting;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        waiting = m_GeneratorEvent;
    }
    // Outside the lock, which the event takes.
    m_Schedule.CancelAndWait(waiting);
    const std::unique_ptr<AuToTsProcess> generator(m_AuToTsProcess.exchange(nullptr));
    if (generator)
    {
        {
            // The route has unbound its destinations, so the generator is stopped already;
            // stopping it here as well makes sure its thread is not delivering while it goes.
            std::lock_guard<std::mutex> lock(m_Mutex);
            generator->Stop();
        }
        // The generator's packet subscription is dropped only after the stop above, so no packet
        // reaches PutFinalTsPacket during teardown.
        generator->UnsubscribeTsPacket(Zu::MakeFunctor<&RouteProcess::PutFinalTsPacket>(this));
    }
    // The sender time forgets the AAC depacketizer before it is unsubscribed and deleted along
    // with the packetizer.
    const std::unique_ptr<AacRtp_t> aac(m_AacRtp.exchange(nullptr));
    if (aac)
    {
        m_AudioSenderTime.Forget(aac->depacketizer);
        aac->depacketizer.UnsubscribeAu(Zu::MakeFunctor<&RouteProcess::PutFinalAudioAccessUnit>(this));
        aac->packetizer.Unsubscribe(Zu::MakeFunctor<&RouteProcess::PutFinalAudioRtpPacket>(this));
    }
    // Forgets, unsubscribes and deletes any video depacketizer. The video packetizer follows,
    // unsubscribed before it is reset.
    ReplaceVideoDepacketizer(nullptr);
    if (m_VideoRtpPacketizer)
    {
        m_VideoRtpPacketizer->Unsubscribe(Zu::MakeFunctor<&RouteProcess::PutFinalVideoRtpPacket>(this));
        m_VideoRtpPacketizer.reset();
    }
}

// The receive type is half of whether a generator is wanted, so the rule is applied again under
// the lock it requires.
void RouteProcess::SetReceiveType(RouteProcessType_e type)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReceiveType = type;
    ApplyGeneratorRule();
}

// Read without the lock; a change made concurrently may or may not be seen.
RouteProcess::RouteProcessType_e RouteProcess::GetReceiveType() const
{
    return m_ReceiveType.load();
}

// Stored for a generator made later and passed on to one that exists; the generator takes the
// value as an unsigned long.
void RouteProcess::SetTsOutputBitrate(uint64_t bitrate)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TsOutputBitrate = bitrate;
    if (AuToTsProcess* generator = m_AuToTsProcess.load(std::memory_order_relaxed))
    {
        generator->SetTsOutputBitrate(static_cast<unsigned long>(bitrate));
    }
}

uint64_t RouteProcess::GetTsOutputBitrate() const
{
    return m_TsOutputBitrate.load();
}

// Only the pointer is stored, and each use loads it afresh, so the clock must outlive this object.
void RouteProcess::SetMediaClock(Qor::MediaClock& clock)
{
    m_MediaClock.store(&clock);
}

// A start check that is scheduled but has not fired counts as running.
bool RouteProcess::IsGeneratorRunning() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const AuToTsProcess* generator = m_AuToTsProcess.load(std::memory_order_relaxed);
    return m_GeneratorWaiting || (generator != nullptr && generator->IsRunning());
}

// Callers hold m_Mutex. A generator is wanted when the source is not a transport stream and the
// adjuster has a subscriber. Example: the first transport-stream subscriber arrives while the type
// is NONE, so a check is scheduled after PROGRAM_MAP_CHECK_MS. If SetReceiveType(TS) comes first,
// wanted turns false and the check is cancelled, so no generator is ever made. If the check fires
// first, the rule runs with checkDue true, and the generator is made and started with true.
void RouteProcess::ApplyGeneratorRule(bool checkDue)
{
    // Runs on every change, so the generator may be told to start or stop again in the state it
    // is in; starting and stopping are idempotent.
    const RouteProcessType_e type = m_ReceiveType.load();
    AuToTsProcess* generator = m_AuToTsProcess.load(std::memory_order_relaxed);
    const bool wanted = type != ROUTE_PROCESS_TYPE_TS && m_TsRtTimestampAdjuster.GetSubscriberCount() != 0;
    // Any of these ends the wait: a generator that is not wanted, a generator that already exists,
    // a source form that is known, or a check that is now due.
    if (!wanted || generator != nullptr || type != ROUTE_PROCESS_TYPE_NONE || checkDue)
    {
        if (m_GeneratorWaiting)
        {
            m_GeneratorWaiting = false;
            m_GeneratorEvent.Cancel();
        }
    }
    else
    {
        // Most often the source's form is known a moment later (a transport stream, and no
        // generator is needed); a generator would only start at its first check anyway.
        if (!m_GeneratorWaiting)
        {
            m_GeneratorWaiting = true;
            m_GeneratorEvent = m_Schedule.AddEvent(Zu::MakeFunctor<&RouteProcess::StartWaitingGenerator>(this),
                                                   AuToTsProcess::PROGRAM_MAP_CHECK_MS, false);
        }
        return;
    }
    // A generator that is no longer wanted is only stopped, not deleted, so a later want restarts
    // the same one.
    if (!wanted)
    {
        if (generator != nullptr)
        {
            generator->Stop();
        }
        return;
    }
    // It is subscribed and configured before the release store, so FedGenerator's acquire load
    // never sees a half-built generator.
    if (generator == nullptr)
    {
        generator = new AuToTsProcess(m_Schedule);
        generator->SubscribeTsPacket(Zu::MakeFunctor<&RouteProcess::PutFinalTsPacket>(this));
        generator->SetTsOutputBitrate(static_cast<unsigned long>(m_TsOutputBitrate.load()));
        m_AuToTsProcess.store(generator, std::memory_order_release);
    }
    // A source known not to deliver a transport stream: its program goes out from now on; so it
    // does once the first check found the form still unknown.
    generator->Start(type != ROUTE_PROCESS_TYPE_NONE || checkDue);
}

// Runs on the schedule's thread. The flag is checked again under the lock because a change that
// came in while the event fired may already have cleared it.
void RouteProcess::StartWaitingGenerator()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_GeneratorWaiting)
    {
        ApplyGeneratorRule(true);
    }
}

// Each of the four transport-stream subscription changes alters the adjuster's subscriber count,
// which decides whether a generator is wanted, so each one reapplies the rule.
void RouteProcess::SubscribeTsPacket(const TsPacketFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TsRtTimestampAdjuster.Subscribe(functor);
    ApplyGeneratorRule();
}

void RouteProcess::UnsubscribeTsPacket(const TsPacketFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TsRtTimestampAdjuster.Unsubscribe(functor);
    ApplyGeneratorRule();
}

void RouteProcess::SubscribeTsPackets(const TsPacketsFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TsRtTimestampAdjuster.SubscribeRuns(functor);
    ApplyGeneratorRule();
}

void RouteProcess::UnsubscribeTsPackets(const TsPacketsFunctor_t& functor)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TsRtTimestampAdjuster.UnsubscribeRuns(functor);
    ApplyGeneratorRule();
}

// The RTP, RTCP, unit and information subscriptions only touch their delegates and take no lock.
// Having any unit, RTP or RTCP subscriber makes WantsUnits true, which turns on demultiplexing.
void RouteProcess::SubscribeVideoRtpPacket(const RtpFunctor_t& functor)
{
    m_VideoRtpDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeVideoRtpPacket(const RtpFunctor_t& functor)
{
    m_VideoRtpDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeVideoRtcpPacket(const RtcpFunctor_t& functor)
{
    m_VideoRtcpDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeVideoRtcpPacket(const RtcpFunctor_t& functor)
{
    m_VideoRtcpDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeAudioRtpPacket(const RtpFunctor_t& functor)
{
    m_AudioRtpDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeAudioRtpPacket(const RtpFunctor_t& functor)
{
    m_AudioRtpDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeAudioRtcpPacket(const RtcpFunctor_t& functor)
{
    m_AudioRtcpDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeAudioRtcpPacket(const RtcpFunctor_t& functor)
{
    m_AudioRtcpDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_VideoAuDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_VideoAuDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_AudioAuDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_AudioAuDelegate.Unsubscribe(functor);
}

void RouteProcess::SubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Subscribe(functor);
}

void RouteProcess::UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Unsubscribe(functor);
}

// A transport-stream source's packet. The adjuster takes it only when there are transport-stream
// destinations, and the demultiplexer only when something wants units, so a route that merely
// passes a transport stream through never builds a demultiplexer.
void RouteProcess::PutTsPacket(const Qor::TsPacket& packet)
{
    if (m_TsRtTimestampAdjuster.GetSubscriberCount() != 0)
    {
        TsAdjustTimestamp(packet);
    }
    if (WantsUnits())
    {
        TsToAu(packet);
    }
}

// RTP and RTCP destinations count as well as unit destinations, since the packetizers and reports
// are built from demultiplexed units.
bool RouteProcess::WantsUnits() const
{
    return !m_VideoAuDelegate.IsEmpty() || !m_AudioAuDelegate.IsEmpty() || !m_VideoRtpDelegate.IsEmpty() ||
           !m_AudioRtpDelegate.IsEmpty() || !m_VideoRtcpDelegate.IsEmpty() || !m_AudioRtcpDelegate.IsEmpty();
}

// The batch form: the adjuster takes the run whole, while the demultiplexer takes it packet by
// packet.
void RouteProcess::PutTsPackets(const Qor::TsPacketSpan& packets)
{
    if (m_TsRtTimestampAdjuster.GetSubscriberCount() != 0)
    {
        m_TsRtTimestampAdjuster.PutPackets(packets);
    }
    if (WantsUnits())
    {
        for (const Qor::TsPacket& packet : packets)
        {
            TsToAu(packet);
        }
    }
}

// The generator's rebuilt stream joins the same adjuster that a transport-stream source feeds
// directly. The bitrate argument is not used.
void RouteProcess::PutFinalTsPacket(const Qor::TsPacket& packet, unsigned long)
{
    if (m_TsRtTimestampAdjuster.GetSubscriberCount() != 0)
    {
        TsAdjustTimestamp(packet);
    }
}

// Each demultiplexed video unit goes to unit subscribers, the RTP packetizer and the generator, in
// that order.
void RouteProcess::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    m_VideoAuDelegate(unit);
    AuToVideoRtp(unit);
    AuToTs(unit, true);
}

void RouteProcess::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    m_AudioAuDelegate(unit);
    AuToAudioRtp(unit);
    AuToTs(unit, false);
}

// A codec change rebuilds the packetizer under m_Mutex, which AuToVideoRtp also holds while using
// it. Example: H.264 followed by H.265 unsubscribes and deletes the AVC packetizer and subscribes
// an HEVC one. A change to UNKNOWN or NONE only removes the packetizer.
void RouteProcess::PutVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    if (info.codec != m_LastVideoCodec)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_LastVideoCodec = info.codec;
        Qor::RtpPacketizer* packetizer = nullptr;
        bool remove = false;
        switch (info.codec)
        {
        case Qor::VideoCodecInfo_t::CODEC_H264:
            packetizer = new Qor::AvcRtpPacketizer();
            break;
        case Qor::VideoCodecInfo_t::CODEC_H265:
            packetizer = new Qor::HevcRtpPacketizer();
            break;
        case Qor::VideoCodecInfo_t::CODEC_UNKNOWN:
        case Qor::VideoCodecInfo_t::CODEC_NONE:
            remove = true;
            break;
        default:
            // A codec this route cannot packetize keeps the packetizer it has.
            break;
        }
        if ((packetizer != nullptr || remove) && m_VideoRtpPacketizer)
        {
            m_VideoRtpPacketizer->Unsubscribe(Zu::MakeFunctor<&RouteProcess::PutFinalVideoRtpPacket>(this));
            m_VideoRtpPacketizer.reset();
        }
        if (packetizer != nullptr)
        {
            m_VideoRtpPacketizer.reset(packetizer);
            m_VideoRtpPacketizer->Subscribe(Zu::MakeFunctor<&RouteProcess::PutFinalVideoRtpPacket>(this));
            m_VideoRtpPacketizer->SetRtpPacketMaxSize(RTP_PACKET_MAX_SIZE);
        }
    }
    // Kept for the information block of later video sender reports.
    m_VideoInfo = info;
    m_VideoInfoDelegate(info);
    if (AuToTsProcess* generator = FedGenerator())
    {
        generator->PutVideoInfo(info);
    }
}

void RouteProcess::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    // Kept for AuToAudioRtp's AAC check and clock rate, and for the audio sender report.
    m_AudioInfo = info;
    m_AudioInfoDelegate(info);
    if (AuToTsProcess* generator = FedGenerator())
    {
        generator->PutAudioInfo(info);
    }
}

// RTP subscribers get the packet unchanged; it is depacketized only if units are wanted.
void RouteProcess::PutVideoRtpPacket(const Qor::RtpPacket& packet)
{
    m_VideoRtpDelegate(packet);
    VideoRtpToAu(packet);
}

void RouteProcess::PutVideoRtcpPacket(const Qor::RtcpPacket& packet)
{
    // RTCP subscribers get the report unchanged before its times are read.
    m_VideoRtcpDelegate(packet);
    // Only the report's times are taken: the video information comes from the payload type.
    std::lock_guard<std::mutex> lock(m_VideoRtpLock);
    m_VideoSenderTime.ReadReport(packet);
}

void RouteProcess::PutAudioRtpPacket(const Qor::RtpPacket& packet)
{
    // Like video: RTP subscribers get the packet unchanged, and it is depacketized only when units
    // are wanted.
    m_AudioRtpDelegate(packet);
    AudioRtpToAu(packet);
}

void RouteProcess::PutAudioRtcpPacket(const Qor::RtcpPacket& packet)
{
    // RTCP subscribers get the report unchanged; HandleAudioRtcp then takes its audio information
    // and times.
    m_AudioRtcpDelegate(packet);
    HandleAudioRtcp(packet);
}

// The shared sender clock restarts last, after both essences' sender times.
void RouteProcess::RestartSenderTime()
{
    // Both essences' locks, video first as nowhere else takes both: no unit is timed meanwhile.
    std::lock_guard<std::mutex> video(m_VideoRtpLock);
    std::lock_guard<std::mutex> audio(m_AudioRtpLock);
    m_VideoSenderTime.Restart();
    m_AudioSenderTime.Restart();
    m_SenderClock.Restart();
}

void RouteProcess::TsAdjustTimestamp(const Qor::TsPacket& packet)
{
    m_TsRtTimestampAdjuster.PutPacket(packet);
}

// Returns null when the source delivers a transport stream, whose packets reach the adjuster
// directly, or when no transport-stream destination exists. The acquire load pairs with the
// release store in ApplyGeneratorRule.
AuToTsProcess* RouteProcess::FedGenerator() const
{
    if (m_ReceiveType.load(std::memory_order_relaxed) == ROUTE_PROCESS_TYPE_TS ||
        m_TsRtTimestampAdjuster.GetSubscriberCount() == 0)
    {
        return nullptr;
    }
    return m_AuToTsProcess.load(std::memory_order_acquire);
}

// Packetized video shares the RTP delegate that PutVideoRtpPacket feeds, so subscribers see one
// stream whatever the source.
void RouteProcess::PutFinalVideoRtpPacket(const Qor::RtpPacket& packet)
{
    m_VideoRtpDelegate(packet);
}

void RouteProcess::PutFinalAudioRtpPacket(const Qor::RtpPacket& packet)
{
    m_AudioRtpDelegate(packet);
}

void RouteProcess::PutFinalVideoAccessUnit(const Qor::AccessUnit& unit)
{
    // Reached from the depacketizer inside VideoRtpToAu. The unit is timed at PTS_RATE through its
    // depacketizer, and the sender time then passes it to SendVideoAuFromRtp.
    m_VideoSenderTime.Deliver(unit, *m_VideoRtpDepacketizer, Qor::PTS_RATE);
}

void RouteProcess::SendVideoAuFromRtp(const Qor::AccessUnit& unit)
{
    // RTP names only the codec: every unit is preceded by a codec-only information.
    Qor::VideoCodecInfo_t info;
    // Example: payload type PAYLOAD_TYPE_H264 gives CODEC_H264. Any other type leaves the
    // information default-constructed.
    if (m_LastVideoPayloadType == Qor::RtpPacket::PAYLOAD_TYPE_H264)
    {
        info.codec = Qor::VideoCodecInfo_t::CODEC_H264;
    }
    else if (m_LastVideoPayloadType == Qor::RtpPacket::PAYLOAD_TYPE_H265)
    {
        info.codec = Qor::VideoCodecInfo_t::CODEC_H265;
    }
    m_VideoInfoDelegate(info);
    m_VideoAuDelegate(unit);
    if (AuToTsProcess* generator = FedGenerator())
    {
        generator->PutVideoInfo(info);
        generator->PutVideoAccessUnit(unit);
    }
}

void RouteProcess::PutFinalAudioAccessUnit(const Qor::AccessUnit& unit)
{
    // The unit takes the audio information and sample rate of the last sender report. The RTP
    // clock rate is derived from that rate and the unit.
    const Qor::AudioAccessUnit audio(unit, m_RtcpAudioInfo, m_RtcpAudioInfo.sampleRate);
    m_AudioSenderTime.Deliver(audio, AacRtp().depacketizer,
                              Qor::AacRtpPacketizer::ClockRateOf(m_RtcpAudioInfo.sampleRate, audio));
}

// Unit subscribers get the timed unit. The generator gets the unit's own audio information when it
// carries any, and otherwise that of the last sender report.
void RouteProcess::SendAudioAuFromRtp(const Qor::AccessUnit& unit)
{
    m_AudioAuDelegate(unit);
    if (AuToTsProcess* generator = FedGenerator())
    {
        const Qor::AudioAccessUnit* audio = dynamic_cast<const Qor::AudioAccessUnit*>(&unit);
        generator->PutAudioInfo(audio != nullptr ? audio->GetCodecInfo() : m_RtcpAudioInfo);
        generator->PutAudioAccessUnit(unit);
    }
}

// Subscribed before it is published, so no unit from its first packet is lost. The destructor
// unsubscribes it in the same four steps.
TsContainerProcess& RouteProcess::Demultiplexer()
{
    return MadeOnce(m_TsContainerProcess, m_DemultiplexerMutex, [this] {
        TsContainerProcess* demultiplexer = new TsContainerProcess();
        demultiplexer->SubscribeVideoAccessUnit(Zu::MakeFunctor<&RouteProcess::PutVideoAccessUnit>(this));
        demultiplexer->SubscribeAudioAccessUnit(Zu::MakeFunctor<&RouteProcess::PutAudioAccessUnit>(this));
        demultiplexer->SubscribeVideoInfo(Zu::MakeFunctor<&RouteProcess::PutVideoInfo>(this));
        demultiplexer->SubscribeAudioInfo(Zu::MakeFunctor<&RouteProcess::PutAudioInfo>(this));
        return demultiplexer;
    });
}

// One AAC pair serves both directions: it depacketizes audio RTP coming in and packetizes units
// going out. Whichever direction is first to need it makes it.
RouteProcess::AacRtp_t& RouteProcess::AacRtp()
{
    return MadeOnce(m_AacRtp, m_AacRtpMutex, [this] {
        AacRtp_t* aac = new AacRtp_t();
        aac->depacketizer.SubscribeAu(Zu::MakeFunctor<&RouteProcess::PutFinalAudioAccessUnit>(this));
        aac->packetizer.Subscribe(Zu::MakeFunctor<&RouteProcess::PutFinalAudioRtpPacket>(this));
        aac->packetizer.SetRtpPacketMaxSize(RTP_PACKET_MAX_SIZE);
        return aac;
    });
}

void RouteProcess::TsToAu(const Qor::TsPacket& packet)
{
    Demultiplexer().PutTsPacket(packet);
}

// Without RTP subscribers nothing is packetized. The lock keeps PutVideoInfo from replacing the
// packetizer during use. A unit that Restamp refuses is dropped. Otherwise the sender report, when
// wanted, goes out before the unit's packets and carries the packetizer's SSRC and the RTP time
// the unit is about to take.
void RouteProcess::AuToVideoRtp(const Qor::AccessUnit& unit)
{
    if (m_VideoRtpDelegate.IsEmpty())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_VideoRtpPacketizer)
    {
        return;
    }
    // The unit at its time on the RTP's own line (a copy on the stack: the packetizer takes
    // nothing of it but its bytes and time).
    Qor::AccessUnit own(unit);
    if (!m_RtpTime.Restamp(Qor::OutputTimeline::VIDEO, own, m_MediaClock.load()->Now()))
    {
        return;
    }
    if (!m_VideoRtcpDelegate.IsEmpty())
    {
        Qor::IpmxVideoSrPacket report;
        MakeVideoRtcpPacket(report);
        report.SetSsrc(m_VideoRtpPacketizer->GetSsrc());
        m_ReportTimeline.Stamp(report, own.GetPts().GetBase(),
                               m_VideoRtpPacketizer->PeekRtpTime(own.GetPts(), Qor::PTS_RATE),
                               *m_MediaClock.load());
        m_VideoRtcpDelegate(report);
    }
    m_VideoRtpPacketizer->ProcessAu(own);
}

void RouteProcess::AuToAudioRtp(const Qor::AccessUnit& unit)
{
    // Only AAC is packetized, and only for RTP subscribers.
    if (m_AudioRtpDelegate.IsEmpty() || !m_AudioInfo.IsAac())
    {
        return;
    }
    // As for video; an audio unit keeps its information, whose rate is the RTP clock when the
    // route's audio names none.
    const Qor::AudioAccessUnit* audio = dynamic_cast<const Qor::AudioAccessUnit*>(&unit);
    // A unit without audio information gets an empty one with rate 0.
    Qor::AudioAccessUnit own = audio != nullptr ? *audio : Qor::AudioAccessUnit(unit, Qor::AudioCodecInfo_t(), 0);
    if (!m_RtpTime.Restamp(Qor::OutputTimeline::AUDIO, own, m_MediaClock.load()->Now()))
    {
        return;
    }
    Qor::AacRtpPacketizer& packetizer = AacRtp().packetizer;
    // The sample rate is the RTP clock, as the report announces it and as an IPMX peer counts.
    packetizer.SetClockRate(m_AudioInfo.sampleRate);
    if (!m_AudioRtcpDelegate.IsEmpty())
    {
        Qor::IpmxAudioSrPacket report;
        MakeAudioRtcpPacket(report);
        report.SetSsrc(packetizer.GetSsrc());
        const uint32_t rate = Qor::AacRtpPacketizer::ClockRateOf(m_AudioInfo.sampleRate, own);
        m_ReportTimeline.Stamp(report, own.GetPts().GetBase(), packetizer.PeekRtpTime(own.GetPts(), rate),
                               *m_MediaClock.load());
        m_AudioRtcpDelegate(report);
    }
    packetizer.ProcessAu(own);
}

void RouteProcess::AuToTs(const Qor::AccessUnit& unit, bool video)
{
    // Nothing goes to the generator unless FedGenerator returns one.
    AuToTsProcess* generator = FedGenerator();
    if (generator == nullptr)
    {
        return;
    }
    if (video)
    {
        generator->PutVideoAccessUnit(unit);
    }
    else
    {
        generator->PutAudioAccessUnit(unit);
    }
}

// Called under m_VideoRtpLock from VideoRtpToAu, and from the destructor. The old depacketizer is
// forgotten by the sender time and unsubscribed before it is deleted.
void RouteProcess::ReplaceVideoDepacketizer(Qor::RtpDepacketizer* depacketizer)
{
    if (m_VideoRtpDepacketizer)
    {
        m_VideoSenderTime.Forget(*m_VideoRtpDepacketizer);
        m_VideoRtpDepacketizer->UnsubscribeAu(Zu::MakeFunctor<&RouteProcess::PutFinalVideoAccessUnit>(this));
    }
    m_VideoRtpDepacketizer.reset(depacketizer);
    if (m_VideoRtpDepacketizer)
    {
        m_VideoRtpDepacketizer->SubscribeAu(Zu::MakeFunctor<&RouteProcess::PutFinalVideoAccessUnit>(this));
    }
}

// The depacketizer follows the payload type. Example: H.264 then H.265 replaces the AVC
// depacketizer with an HEVC one. An unknown type removes it and drops the packet; later packets of
// the same type match the last type, find no depacketizer and are dropped too.
void RouteProcess::VideoRtpToAu(const Qor::RtpPacket& packet)
{
    // Units are wanted by access-unit destinations, and by transport-stream destinations
    // through the generator.
    if (m_VideoAuDelegate.IsEmpty() && FedGenerator() == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_VideoRtpLock);
    const int32_t payloadType = packet.GetPayloadType();
    if (payloadType != m_LastVideoPayloadType)
    {
        m_LastVideoPayloadType = payloadType;
        if (payloadType == Qor::RtpPacket::PAYLOAD_TYPE_H264)
        {
            ReplaceVideoDepacketizer(new Qor::AvcRtpDepacketizer());
        }
        else if (payloadType == Qor::RtpPacket::PAYLOAD_TYPE_H265)
        {
            ReplaceVideoDepacketizer(new Qor::HevcRtpDepacketizer());
        }
        else
        {
            ReplaceVideoDepacketizer(nullptr);
            return;
        }
    }
    if (m_VideoRtpDepacketizer)
    {
        m_VideoRtpDepacketizer->PutPacket(packet);
    }
}

// Audio RTP is depacketized only after a sender report has named AAC; until then its packets are
// dropped. The report's information goes to information subscribers before every packet.
void RouteProcess::AudioRtpToAu(const Qor::RtpPacket& packet)
{
    if (m_AudioAuDelegate.IsEmpty() && FedGenerator() == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_AudioRtpLock);
    if (!m_RtcpAudioInfo.IsAac())
    {
        return;
    }
    m_AudioInfoDelegate(m_RtcpAudioInfo);
    Qor::AacRtpDepacketizer& depacketizer = AacRtp().depacketizer;
    // The rate the report announces is the RTP clock of the sender's AAC.
    depacketizer.SetClockRate(m_RtcpAudioInfo.sampleRate);
    depacketizer.PutPacket(packet);
}

// Without a codec, the report goes out with no information block.
void RouteProcess::MakeVideoRtcpPacket(Qor::IpmxVideoSrPacket& packet) const
{
    if (!m_VideoInfo.HasCodec())
    {
        return;
    }
    packet.InitIpmxInfoBlock(VIDEO_INFO_BLOCK_SIZE, 0);
    const Qor::PictureInfo_t& picture = m_VideoInfo.picture;
    packet.SetVideoInfo(Qor::GetPictureChroma(picture.pixelFormat), Qor::GetPictureBitDepth(picture.pixelFormat),
                        m_VideoInfo.interlace == 1, static_cast<uint16_t>(picture.width),
                        static_cast<uint16_t>(picture.height), static_cast<uint32_t>(picture.frameRateNumerator),
                        static_cast<uint32_t>(picture.frameRateDenominator), 0);
}

void RouteProcess::MakeAudioRtcpPacket(Qor::IpmxAudioSrPacket& packet) const
{
    // The block is always initialized, but is filled only once a sample rate is known.
    packet.InitIpmxInfoBlock(AUDIO_INFO_BLOCK_SIZE, 0);
    if (m_AudioInfo.sampleRate == 0)
    {
        return;
    }
    const bool aac = m_AudioInfo.IsAac();
    const int32_t codec = m_AudioInfo.codec;
    // The profile is 1 for the three AAC codecs named here and 0 for any other.
    const uint8_t profile = codec == Qor::AudioCodecInfo_t::CODEC_AAC_LC ||
                                    codec == Qor::AudioCodecInfo_t::CODEC_AAC_HE ||
                                    codec == Qor::AudioCodecInfo_t::CODEC_AAC_HE_V2
                                ? 1
                                : 0;
    packet.SetAudioInfo(aac ? 4 : 2, m_AudioInfo.sampleRate, static_cast<uint8_t>(m_AudioInfo.GetBitsPerSample()),
                        static_cast<uint8_t>(m_AudioInfo.GetChannelCount() & 0xFF), 125, m_AudioInfo.sampleRate, 0,
                        std::string(), profile, aac ? 2 : 1);
}

// Only sender reports count. A report that declares more bytes than it holds is ignored. Its
// information block is read only when at least AUDIO_SR_MIN_SIZE bytes are present. m_AudioRtpLock
// is held because AudioRtpToAu reads the information under it.
void RouteProcess::HandleAudioRtcp(const Qor::RtcpPacket& packet)
{
    if (packet.GetPacketType() != Qor::RtcpPacket::TYPE_SENDER_REPORT)
    {
        return;
    }
    const uint64_t held = packet.GetData().GetSize();
    if (packet.GetLength() > held)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_AudioRtpLock);
    if (held >= AUDIO_SR_MIN_SIZE)
    {
        const Qor::IpmxAudioSrPacket report(packet.GetData());
        m_RtcpAudioInfo.codec =
            Common::TranslateAudioCodec(report.GetCodecType(), report.GetProfile(), report.GetCodec());
        m_RtcpAudioInfo.sampleRate = report.GetSampleRate();
        m_RtcpAudioInfo.channel = Common::TranslateAudioChannel(report.GetChannelCount());
        m_RtcpAudioInfo.bitsPerSample = Common::TranslateAudioBitsPerSample(report.GetBitsPerSample());
    }
    // The times of any sender report, with or without the information block.
    m_AudioSenderTime.ReadReport(packet);
}
