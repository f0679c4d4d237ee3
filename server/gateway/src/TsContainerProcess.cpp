/*
 * Demultiplexes a route's transport stream on the schedule thread this object owns. PutTsPacket
 * hands packets to the container, which reports each program map to HandleProgramMap. That method
 * picks at most one video and one audio stream from the lowest-numbered program and subscribes a
 * defragmenter to each stream's PID. Completed units pass through data extractors that fill in
 * codec information, and every unit goes out right after that information on the delegates. Each
 * Start and Stop pair must subscribe and unsubscribe with equal functors, so the functors are
 * rebuilt the same way in both places.
 */
#include "TsContainerProcess.h"

#include "ZuPrintf.h"

namespace
{
// The fragment entry of a defragmenter, as subscribed to the demultiplexer (the same functor
// must be given to remove it).
Qor::TsContainer::FragmentFunctor_t FragmentEntry(Qor::Defragmenter& defragmenter)
{
    // The functor is built only from the defragmenter's address, so StartVideo and StopVideo build
    // matching entries from the same defragmenter.
    return Zu::MakeFunctor<&Qor::Defragmenter::PutFragment>(&defragmenter);
}

bool IsVideoKind(uint32_t kind)
{
    // Any other video kind returns false, so HandleProgramMap follows no video for it.
    return kind == Qor::Program::STREAM_KIND_H264 || kind == Qor::Program::STREAM_KIND_H265;
}

// The kinds that take the audio slot (LATM takes it and yields nothing).
bool IsAudioKind(uint32_t kind)
{
    return kind == Qor::Program::STREAM_KIND_AAC_ADTS || kind == Qor::Program::STREAM_KIND_SMPTE302M ||
           kind == Qor::Program::STREAM_KIND_AAC_LATM;
}
} // namespace

// m_Schedule is declared before m_TsContainer, so it is already constructed when the container is
// given it here.
TsContainerProcess::TsContainerProcess()
    : m_TsContainer(m_Schedule, Zu::MakeFunctor<&TsContainerProcess::ProcessTsPacket>(this), false, true, true)
{
    // The destructor removes this subscription with an equal functor before tearing down the
    // streams.
    m_TsContainer.SubscribeProgramMap(Zu::MakeFunctor<&TsContainerProcess::HandleProgramMap>(this));
}

void TsContainerProcess::Start()
{
    // m_Started stays false when the thread cannot be made, so PutTsPacket keeps retrying under
    // m_StartPace.
    if (m_Thread.Ensure())
    {
        m_Started.store(true, std::memory_order_release);
    }
}

bool TsContainerProcess::IsStarted() const
{
    return m_Started.load(std::memory_order_acquire);
}

TsContainerProcess::~TsContainerProcess()
{
    // Unsubscribing waits for a batch in progress, so no program map arrives after this and the
    // program may be torn down here.
    m_TsContainer.UnsubscribeProgramMap(Zu::MakeFunctor<&TsContainerProcess::HandleProgramMap>(this));
    // The streams are stopped before the thread is cancelled, so their fragment subscriptions and
    // defragmenters are cleared first.
    StopVideo();
    StopAudio();
    m_Thread.Cancel();
    m_AdtsDataExtractor.reset();
}

void TsContainerProcess::PutTsPacket(const Qor::TsPacket& packet)
{
    // The packet is handed on even when no thread runs yet; it waits in the container's queue
    // until one does.
    if (!m_Started.load(std::memory_order_acquire) && m_StartPace.Due())
    {
        // Once per route, at the first packet to convert; again while no thread could be made.
        Start();
    }
    m_TsContainer.PutPacket(packet);
}

void TsContainerProcess::SubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_VideoAuDelegate.Subscribe(functor);
}

void TsContainerProcess::UnsubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_VideoAuDelegate.Unsubscribe(functor);
}

void TsContainerProcess::SubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Subscribe(functor);
}

void TsContainerProcess::UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfoDelegate.Unsubscribe(functor);
}

void TsContainerProcess::SubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_AudioAuDelegate.Subscribe(functor);
}

void TsContainerProcess::UnsubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_AudioAuDelegate.Unsubscribe(functor);
}

void TsContainerProcess::SubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Subscribe(functor);
}

void TsContainerProcess::UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfoDelegate.Unsubscribe(functor);
}

// Leaves the replacement untouched and returns false for every packet.
bool TsContainerProcess::ProcessTsPacket(const Qor::TsPacket&, Qor::TsPacket&)
{
    return false;
}

Qor::VideoDefragmenter& TsContainerProcess::GetVideoDefragmenter(uint32_t kind)
{
    // Every kind other than H.265 gets the AVC defragmenter; callers pass only kinds that
    // IsVideoKind accepts.
    if (kind == Qor::Program::STREAM_KIND_H265)
    {
        return m_HevcDefragmenter;
    }
    return m_AvcDefragmenter;
}

void TsContainerProcess::HandleProgramMap(const std::map<unsigned int, Qor::Program>& programs)
{
    // An empty map changes nothing: the streams already followed keep their subscriptions.
    if (programs.empty())
    {
        return;
    }
    const Qor::Program& program = programs.begin()->second;
    Followed_t video;
    Followed_t audio;
    for (const Qor::Program::Stream_t& stream : program.streams)
    {
        // A slot is filled only while its kind is still unknown, so only the first stream of each
        // essence counts. For example, with streams H.264 on PID 256, AAC ADTS on PID 257 and
        // H.265 on PID 258, video follows 256, audio follows 257, and 258 is ignored.
        Followed_t* slot = IsVideoKind(stream.kind) ? &video : (IsAudioKind(stream.kind) ? &audio : nullptr);
        if (slot != nullptr && slot->kind == Qor::Program::STREAM_KIND_UNKNOWN)
        {
            slot->programNumber = program.programNumber;
            slot->pid = stream.pid;
            slot->kind = stream.kind;
        }
    }
    // Maps come again whenever the tables change. Subscribing a stream anew would make the
    // container drop the PES packet in progress, and with it the unit being assembled: a stream
    // that stays followed keeps its subscription.
    if (video != m_Video)
    {
        // When the video stream disappears from the map, StartVideo returns early and no video is
        // followed until a later map names one.
        StopVideo();
        StartVideo(video);
    }
    if (audio != m_Audio)
    {
        StopAudio();
        StartAudio(audio);
    }
}

void TsContainerProcess::StartVideo(const Followed_t& video)
{
    if (video.kind == Qor::Program::STREAM_KIND_UNKNOWN)
    {
        return;
    }
    m_Video = video;
    // The information is cleared so that a previous stream's picture values do not carry over;
    // only the codec is taken from the map's kind.
    m_VideoInfo = Qor::VideoCodecInfo_t();
    if (video.kind == Qor::Program::STREAM_KIND_H264)
    {
        m_VideoInfo.codec = Qor::VideoCodecInfo_t::CODEC_H264;
        m_VideoDataExtractor.reset(new Qor::AvcDataExtractor());
    }
    else
    {
        m_VideoInfo.codec = Qor::VideoCodecInfo_t::CODEC_H265;
        m_VideoDataExtractor.reset(new Qor::HevcDataExtractor());
    }
    Qor::VideoDefragmenter& defragmenter = GetVideoDefragmenter(video.kind);
    // The defragmenter's output is subscribed before its fragment input, so the first unit it
    // completes already has a receiver.
    defragmenter.Subscribe(Zu::MakeFunctor<&TsContainerProcess::PutVideoAccessUnit>(this));
    m_TsContainer.SubscribeFragment(video.programNumber, video.pid, FragmentEntry(defragmenter));
}

void TsContainerProcess::StopVideo()
{
    if (m_Video.kind == Qor::Program::STREAM_KIND_UNKNOWN)
    {
        return;
    }
    Qor::VideoDefragmenter& defragmenter = GetVideoDefragmenter(m_Video.kind);
    // The steps run in the reverse order of StartVideo: first the input stops, then the output is
    // removed.
    m_TsContainer.UnsubscribeFragment(m_Video.programNumber, m_Video.pid, FragmentEntry(defragmenter));
    defragmenter.Unsubscribe(Zu::MakeFunctor<&TsContainerProcess::PutVideoAccessUnit>(this));
    // Its end will not come: the next stream's first unit would otherwise finish it, cut short.
    defragmenter.Reset();
    m_Video = Followed_t();
}

void TsContainerProcess::StartAudio(const Followed_t& audio)
{
    // m_Audio is set only for the three kinds handled below; any other kind leaves it cleared, as
    // StopAudio left it.
    const unsigned int number = audio.programNumber;
    switch (audio.kind)
    {
    case Qor::Program::STREAM_KIND_AAC_ADTS:
        m_AudioInfo.codec = Qor::AudioCodecInfo_t::CODEC_AAC_HE;
        m_TsContainer.SubscribeFragment(number, audio.pid, FragmentEntry(m_AdtsDefragmenter));
        m_AdtsDefragmenter.Subscribe(Zu::MakeFunctor<&TsContainerProcess::PutAacAdtsAccessUnit>(this));
        // Each ADTS stream gets a new extractor, and the extractor reports its information through
        // PutAudioInfo.
        m_AdtsDataExtractor.reset(new Qor::AdtsDataExtractor());
        m_AdtsDataExtractor->SubscribeInfo(Zu::MakeFunctor<&TsContainerProcess::PutAudioInfo>(this));
        break;
    case Qor::Program::STREAM_KIND_SMPTE302M:
        m_AudioInfo.codec = Qor::AudioCodecInfo_t::CODEC_SMPTE302M;
        m_TsContainer.SubscribeFragment(number, audio.pid, FragmentEntry(m_Smpte302Defragmenter));
        m_Smpte302Defragmenter.Subscribe(Zu::MakeFunctor<&TsContainerProcess::PutSmpte302AccessUnit>(this));
        break;
    case Qor::Program::STREAM_KIND_AAC_LATM:
        m_AudioInfo.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
        m_TsContainer.SubscribeFragment(number, audio.pid,
                                        Zu::MakeFunctor<&TsContainerProcess::ReceiveAudioAacFragment>(this));
        break;
    default:
        return;
    }
    m_Audio = audio;
}

void TsContainerProcess::StopAudio()
{
    const unsigned int number = m_Audio.programNumber;
    switch (m_Audio.kind)
    {
    case Qor::Program::STREAM_KIND_AAC_ADTS:
        m_TsContainer.UnsubscribeFragment(number, m_Audio.pid, FragmentEntry(m_AdtsDefragmenter));
        m_AdtsDefragmenter.Unsubscribe(Zu::MakeFunctor<&TsContainerProcess::PutAacAdtsAccessUnit>(this));
        m_AdtsDefragmenter.Reset();
        m_AdtsDataExtractor.reset();
        break;
    case Qor::Program::STREAM_KIND_SMPTE302M:
        m_TsContainer.UnsubscribeFragment(number, m_Audio.pid, FragmentEntry(m_Smpte302Defragmenter));
        m_Smpte302Defragmenter.Unsubscribe(Zu::MakeFunctor<&TsContainerProcess::PutSmpte302AccessUnit>(this));
        m_Smpte302Defragmenter.Reset();
        break;
    case Qor::Program::STREAM_KIND_AAC_LATM:
        m_TsContainer.UnsubscribeFragment(number, m_Audio.pid,
                                          Zu::MakeFunctor<&TsContainerProcess::ReceiveAudioAacFragment>(this));
        break;
    default:
        break;
    }
    m_Audio = Followed_t();
}

void TsContainerProcess::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    // The information is sent before every unit, even when nothing in it has changed.
    if (m_VideoDataExtractor)
    {
        // The codec stays the one the program map announced.
        m_VideoDataExtractor->PutAu(unit);
        // GetInfo replaces the whole structure, codec included, so the codec is saved first and
        // then restored.
        const Qor::VideoCodecInfo_t::Codec_e codec = m_VideoInfo.codec;
        m_VideoInfo = m_VideoDataExtractor->GetInfo();
        m_VideoInfo.codec = codec;
    }
    m_VideoInfoDelegate(m_VideoInfo);
    m_VideoAuDelegate(unit);
}

void TsContainerProcess::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    // The codec stays the one the program map announced.
    const Qor::AudioCodecInfo_t::Codec_e codec = m_AudioInfo.codec;
    m_AudioInfo = info;
    m_AudioInfo.codec = codec;
    m_AudioInfoDelegate(m_AudioInfo);
}

void TsContainerProcess::PutAacAdtsAccessUnit(const Qor::AccessUnit& unit)
{
    if (m_AdtsDataExtractor)
    {
        m_AdtsDataExtractor->PutAu(unit);
    }
    // Units that are not ADTS frames are refused; every refusal goes through the rate-limited log.
    const Qor::AdtsFrame* frame = dynamic_cast<const Qor::AdtsFrame*>(&unit);
    if (frame == nullptr)
    {
        m_RefusalLog.Print("AdtsFrame not found.");
        return;
    }
    const uint64_t size = frame->GetSize();
    // This check also keeps the size minus HEADER_SIZE below from wrapping around as an unsigned
    // value.
    if (size < Qor::AdtsFrame::HEADER_SIZE)
    {
        m_RefusalLog.Print("AdtsFrame of " + std::to_string(size) + " bytes is shorter than its header, dropped.");
        return;
    }
    // In ADTS, a frame carrying a CRC has a longer header than the fixed HEADER_SIZE removed
    // below, so such frames are refused.
    if (!frame->GetProtectionAbsent())
    {
        m_RefusalLog.Print("AdtsFrame is not protection absent, not supported.");
        return;
    }
    m_AudioInfoDelegate(m_AudioInfo);
    // A view of the same bytes behind the header, no copy.
    const Qor::AccessUnit raw(
        frame->GetData().SubSlice(Qor::AdtsFrame::HEADER_SIZE, size - Qor::AdtsFrame::HEADER_SIZE), frame->GetPts(),
        Qor::Pcr());
    m_AudioAuDelegate(raw);
}

void TsContainerProcess::PutSmpte302AccessUnit(const Qor::AccessUnit& unit)
{
    const Qor::Smpte302Au au(unit);
    if (!au.HasHeader())
    {
        m_RefusalLog.Print("SMPTE 302M unit of " + std::to_string(unit.GetSize()) +
                           " bytes is shorter than its header, dropped.");
        return;
    }
    // Unlike ADTS, the whole information, codec included, comes from each unit's own header.
    m_AudioInfo = au.GetCodecInfo();
    m_AudioInfoDelegate(m_AudioInfo);
    m_AudioAuDelegate(au);
}

// Because LATM keeps the audio slot, a later AAC stream in the same program is never followed in
// its place.
void TsContainerProcess::ReceiveAudioAacFragment(const Qor::Fragment&)
{
}
