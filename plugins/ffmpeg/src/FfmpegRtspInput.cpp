/*
 * Pulls H.264, H.265 and AAC from an RTSP source with the media library and hands each packet to
 * the video or audio subscribers. Start launches a thread that runs Run, which waits for a usable
 * configuration, runs one Session on it and, when that ends, waits RETRY_MS or until Configure
 * raises m_Generation. Every blocking library call of a session polls InterruptCallback, which
 * cuts it short on Stop, on a newer generation or when the current step's deadline passes.
 * DeliverVideo and DeliverAudio share m_Scratch and the session's codec information, so they run
 * only on that thread.
 */
#include "FfmpegRtspInput.h"

#include "FfCodec.h"

#include "ZuThread.h"
#include "ZuThreadStart.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
}

#include <cstring>

namespace
{

// A time stamp of the stream as a 90 kHz value (33 bits); invalid when there is none.
Qor::Pcr Timestamp90k(int64_t value, const AVStream* stream)
{
    // A packet without a time stamp yields an invalid Pcr, and the delivered unit carries it as
    // such.
    if (value == AV_NOPTS_VALUE)
    {
        return Qor::Pcr();
    }
    // The stream's time base is rescaled to 90 kHz ticks, then folded into [0, BASE_MODULO); the
    // double modulo maps negative ticks too, so -1 becomes BASE_MODULO - 1 rather than a negative
    // remainder. With a 1/1000 time base, 1500 becomes 135000.
    const int64_t ticks = av_rescale_q(value, stream->time_base, AVRational{1, 90000});
    const int64_t modulo = static_cast<int64_t>(Qor::Pcr::BASE_MODULO);
    return Qor::Pcr::FromTimestamp(static_cast<uint64_t>(((ticks % modulo) + modulo) % modulo));
}

// Anything other than H.265 is named H.264; Session picks only these two codecs as video.
const char* VideoName(Qor::VideoCodecInfo_t::Codec_e codec)
{
    return codec == Qor::VideoCodecInfo_t::CODEC_H265 ? "H.265" : "H.264";
}
} // namespace

FfmpegRtspInput::FfmpegRtspInput()
{
    FfLog::Install();
}

FfmpegRtspInput::~FfmpegRtspInput()
{
    Stop();
}

bool FfmpegRtspInput::Start()
{
    std::lock_guard<std::mutex> lock(m_ControlLock);
    if (m_Started)
    {
        return true;
    }
    // Cleared here so a Start after a Stop runs again; Stop leaves it set.
    m_Stop = false;
    // Started only with its thread: a Stop (or the destructor) would join a thread never made.
    m_Started = Zu::StartThread(m_Thread, "RTSP input", [this] { Run(); });
    return m_Started;
}

void FfmpegRtspInput::Stop()
{
    std::lock_guard<std::mutex> lock(m_ControlLock);
    if (!m_Started)
    {
        return;
    }
    {
        // m_Stop is set under m_ConfigLock so the thread cannot test its wait predicate, miss the
        // flag and then sleep through the notification.
        std::lock_guard<std::mutex> configLock(m_ConfigLock);
        m_Stop = true;
    }
    m_ConfigChanged.notify_all();
    // The join waits for a running session to end; InterruptCallback sees m_Stop and makes its
    // blocking call return early.
    m_Thread.join();
    m_Started = false;
}

bool FfmpegRtspInput::Configure(const Qor::RtspInputConfig_t& config)
{
    const std::string scheme = config.url.substr(0, config.url.find("://"));
    const bool usable = config.url.find("://") != std::string::npos && (scheme == "rtsp" || scheme == "rtsps");
    {
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        m_Secrets.Set(FfLog::SecretsOfUrl(config.url));
        // An unusable configuration is stored too: m_Configured false holds Run in its wait, and
        // the raised generation ends a running session, so the old source is dropped rather than
        // kept.
        m_Config = config;
        m_Configured = usable;
        ++m_Generation;
    }
    m_ConfigChanged.notify_all();
    if (!usable)
    {
        FfLog::Printf("RTSP input %s: the URL must be rtsp:// or rtsps://", config.url.c_str());
    }
    return usable;
}

void FfmpegRtspInput::SubscribeVideo(const VideoFunctor_t& functor)
{
    // The lock is recursive because deliveries hold it while calling functors, so a functor that
    // subscribes or unsubscribes on the delivery thread locks it again without deadlock.
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberLock);
    m_Video.Subscribe(functor);
}

void FfmpegRtspInput::UnsubscribeVideo(const VideoFunctor_t& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberLock);
    m_Video.Unsubscribe(functor);
}

void FfmpegRtspInput::SubscribeAudio(const AudioFunctor_t& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberLock);
    m_Audio.Subscribe(functor);
}

void FfmpegRtspInput::UnsubscribeAudio(const AudioFunctor_t& functor)
{
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberLock);
    m_Audio.Unsubscribe(functor);
}

int FfmpegRtspInput::InterruptCallback(void* opaque)
{
    const Interrupt_t* interrupt = static_cast<const Interrupt_t*>(opaque);
    // A nonzero return makes the library abandon its blocking call; Stop or a newer configuration
    // ends it at once, whatever the deadline.
    if (interrupt->input->m_Stop.load(std::memory_order_relaxed) ||
        interrupt->input->m_Generation.load(std::memory_order_relaxed) != interrupt->generation)
    {
        return 1;
    }
    // The deadline is an absolute time on the library's monotonic clock, moved forward by Session
    // before each blocking step, so the timeout bounds each step, not the whole session.
    return av_gettime_relative() > interrupt->deadlineUs.load(std::memory_order_relaxed) ? 1 : 0;
}

void FfmpegRtspInput::Run()
{
    Zu::CThread::SetName("QOR-FfRtspIn");
    while (true)
    {
        Qor::RtspInputConfig_t config;
        uint64_t generation;
        {
            std::unique_lock<std::mutex> lock(m_ConfigLock);
            m_ConfigChanged.wait(lock, [this] { return m_Stop.load() || m_Configured; });
            if (m_Stop)
            {
                return;
            }
            config = m_Config;
            // The configuration is copied so the session runs without the lock, and the generation
            // read with it lets the session notice when it has gone stale.
            generation = m_Generation;
        }
        Session(config, generation);
        std::unique_lock<std::mutex> lock(m_ConfigLock);
        // A new configuration is used at once; after an error, the next try waits a little.
        m_ConfigChanged.wait_for(lock, std::chrono::milliseconds(RETRY_MS),
                                 [&] { return m_Stop.load() || m_Generation != generation; });
        if (m_Stop)
        {
            return;
        }
    }
}

bool FfmpegRtspInput::Session(const Qor::RtspInputConfig_t& config, uint64_t generation)
{
    // A zero timeoutMs takes the default; the library's options and deadlines are in microseconds,
    // so 3000 ms gives 3,000,000.
    const int64_t timeoutUs = static_cast<int64_t>(config.timeoutMs != 0 ? config.timeoutMs : Qor::RtspInputConfig_t::DEFAULT_TIMEOUT_MS) * 1000;
    Interrupt_t interrupt;
    interrupt.input = this;
    interrupt.generation = generation;
    interrupt.deadlineUs = av_gettime_relative() + timeoutUs;

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr)
    {
        return false;
    }
    // The callback points at the local Interrupt_t, which outlives the context because the context
    // is closed before Session returns on every path.
    context->interrupt_callback.callback = &InterruptCallback;
    context->interrupt_callback.opaque = &interrupt;
    AVDictionary* options = nullptr;
    // Any other transport mode sets no option and leaves the choice to the library.
    if (config.transportMode == Qor::RTSP_TRANSPORT_MODE_TCP)
    {
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
    }
    else if (config.transportMode == Qor::RTSP_TRANSPORT_MODE_UDP)
    {
        av_dict_set(&options, "rtsp_transport", "udp", 0);
    }
    av_dict_set_int(&options, "timeout", timeoutUs, 0);
    av_dict_set(&options, "allowed_media_types", "video+audio", 0);
    // Stream probing is limited to one second (the option is in microseconds), bounding the wait
    // before the first packet.
    av_dict_set_int(&options, "analyzeduration", 1000000, 0);
    int result = avformat_open_input(&context, config.url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result >= 0)
    {
        // Renewed so probing gets a full timeout of its own after a slow open.
        interrupt.deadlineUs = av_gettime_relative() + timeoutUs;
        result = avformat_find_stream_info(context, nullptr);
    }
    int videoIndex = -1;
    int audioIndex = -1;
    if (result >= 0)
    {
        // The first H.264 or H.265 stream becomes the video and the first AAC stream the audio;
        // every other stream, a second video or audio stream included, is discarded so the library
        // drops its packets.
        for (unsigned i = 0; i < context->nb_streams; ++i)
        {
            const AVCodecParameters* parameters = context->streams[i]->codecpar;
            if (videoIndex < 0 && (parameters->codec_id == AV_CODEC_ID_H264 || parameters->codec_id == AV_CODEC_ID_HEVC))
            {
                videoIndex = static_cast<int>(i);
            }
            else if (audioIndex < 0 && parameters->codec_id == AV_CODEC_ID_AAC)
            {
                audioIndex = static_cast<int>(i);
            }
            else
            {
                context->streams[i]->discard = AVDISCARD_ALL;
            }
        }
        if (videoIndex < 0 && audioIndex < 0)
        {
            result = AVERROR_DECODER_NOT_FOUND;
        }
    }
    if (result < 0)
    {
        // Only the first failure of a run of retries is logged, and none caused by Stop or a newer
        // configuration; a successful connect allows the message again.
        if (!m_FailureLogged && !m_Stop && m_Generation == generation)
        {
            m_FailureLogged = true;
            FfLog::Printf("RTSP input %s: cannot connect: %s", config.url.c_str(),
                          result == AVERROR_DECODER_NOT_FOUND ? "no H.264, H.265 or AAC stream" : FfLog::ErrorText(result).c_str());
        }
        avformat_close_input(&context);
        return false;
    }

    // Codec information and parameter sets are reset for each session, so a new source never
    // inherits the previous one's.
    m_ParameterSets.clear();
    m_VideoInfo = Qor::VideoCodecInfo_t();
    m_AudioInfo = Qor::AudioCodecInfo_t();
    std::string described;
    if (videoIndex >= 0)
    {
        const AVStream* stream = context->streams[videoIndex];
        m_VideoInfo = FfCodec::VideoInfo(stream);
        // Parameter sets from the session description, when its codec data converts to Annex B,
        // serve until in-band ones replace them.
        if (stream->codecpar->extradata != nullptr && stream->codecpar->extradata_size > 0 &&
            FfCodec::ToAnnexB(stream->codecpar->extradata, static_cast<size_t>(stream->codecpar->extradata_size), m_Scratch))
        {
            m_ParameterSets = FfCodec::ParameterSets(m_Scratch.data(), m_Scratch.size(),
                                                     m_VideoInfo.codec == Qor::VideoCodecInfo_t::CODEC_H265);
        }
        described += std::string(VideoName(m_VideoInfo.codec)) + " " + std::to_string(m_VideoInfo.picture.width) + "x" +
                     std::to_string(m_VideoInfo.picture.height);
    }
    if (audioIndex >= 0)
    {
        m_AudioInfo = FfCodec::AudioInfo(context->streams[audioIndex]->codecpar);
        described += std::string(described.empty() ? "" : ", ") + "AAC " + std::to_string(m_AudioInfo.sampleRate) + " Hz";
    }
    FfLog::Printf("RTSP input %s: connected (%s)", config.url.c_str(), described.c_str());
    m_Connected = true;
    m_FailureLogged = false;

    // If the packet cannot be allocated the loop is skipped and the session closes at once.
    AVPacket* packet = av_packet_alloc();
    while (packet != nullptr)
    {
        // Renewing the deadline before each read makes a stall longer than the timeout end the
        // session.
        interrupt.deadlineUs = av_gettime_relative() + timeoutUs;
        result = av_read_frame(context, packet);
        if (result < 0)
        {
            break;
        }
        // Bytes are counted for every packet read, whichever stream it came from.
        AddBytes(static_cast<uint64_t>(packet->size));
        if (packet->stream_index == videoIndex)
        {
            DeliverVideo(context->streams[videoIndex], packet);
        }
        else if (packet->stream_index == audioIndex)
        {
            DeliverAudio(context->streams[audioIndex], packet);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    // An end caused by Stop or a newer configuration is not logged; any other end is, and marks
    // the failure as logged so the retries that follow stay quiet until a connect succeeds.
    if (!m_Stop && m_Generation == generation)
    {
        FfLog::Printf("RTSP input %s: the connection ended (%s); connecting again", config.url.c_str(),
                      result == AVERROR_EOF ? "end of stream" : FfLog::ErrorText(result).c_str());
        m_FailureLogged = true;
    }
    m_Connected = false;
    return true;
}

void FfmpegRtspInput::DeliverVideo(const AVStream* stream, const AVPacket* packet)
{
    // Packets that are empty or cannot be converted to Annex B into m_Scratch are dropped.
    if (packet->data == nullptr || packet->size <= 0 ||
        !FfCodec::ToAnnexB(packet->data, static_cast<size_t>(packet->size), m_Scratch))
    {
        return;
    }
    const bool hevc = m_VideoInfo.codec == Qor::VideoCodecInfo_t::CODEC_H265;
    const bool hasSets = FfCodec::HasParameterSets(m_Scratch.data(), m_Scratch.size(), hevc);
    if (hasSets)
    {
        // In-band parameter sets win over those of the session description: they may change.
        m_ParameterSets = FfCodec::ParameterSets(m_Scratch.data(), m_Scratch.size(), hevc);
    }
    // Sets go in front only of key frames lacking them: with 40 stored bytes and a 4000-byte key
    // frame without sets, the unit is 4040 bytes, sets first; a key frame carrying its own sets
    // goes out unchanged.
    const bool prepend = (packet->flags & AV_PKT_FLAG_KEY) != 0 && !hasSets && !m_ParameterSets.empty();
    const size_t size = m_Scratch.size() + (prepend ? m_ParameterSets.size() : 0);
    Zu::CSlice<unsigned char> data(size);
    size_t offset = 0;
    if (prepend)
    {
        memcpy(data.GetData(), m_ParameterSets.data(), m_ParameterSets.size());
        offset = m_ParameterSets.size();
    }
    memcpy(data.GetData() + offset, m_Scratch.data(), m_Scratch.size());
    // A missing pts falls back to the dts, so the unit still has a presentation time.
    const Qor::AccessUnit unit(data, Timestamp90k(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts, stream),
                               Timestamp90k(packet->dts, stream));
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberLock);
    m_Video(m_VideoInfo, unit);
}

void FfmpegRtspInput::DeliverAudio(const AVStream* stream, const AVPacket* packet)
{
    if (packet->data == nullptr || packet->size <= 0)
    {
        return;
    }
    const Qor::Pcr pts = Timestamp90k(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts, stream);
    // A frame already in ADTS form is recognised by the 12-bit sync word of ones at its start and
    // is copied unchanged; fewer than 7 bytes cannot hold an ADTS header.
    const bool adts = packet->size >= 7 && packet->data[0] == 0xFF && (packet->data[1] & 0xF0) == 0xF0;
    Zu::CSlice<unsigned char> data;
    if (adts)
    {
        data = Zu::CSlice<unsigned char>::CopyOf(packet->data, static_cast<uint64_t>(packet->size));
    }
    else
    {
        // Raw AAC frames become ADTS frames, the form the rest of the system carries.
        data = Zu::CSlice<unsigned char>(static_cast<uint64_t>(packet->size) + Qor::AdtsFrame::HEADER_SIZE);
        // The header is built from the session's audio information and the payload size; when that
        // fails the frame is dropped.
        if (!Qor::AdtsFrame::WriteHeader(data.GetData(), m_AudioInfo, static_cast<uint64_t>(packet->size)))
        {
            return;
        }
        memcpy(data.GetData() + Qor::AdtsFrame::HEADER_SIZE, packet->data, static_cast<size_t>(packet->size));
    }
    const Qor::AdtsFrame unit(data, pts);
    std::lock_guard<std::recursive_mutex> lock(m_SubscriberLock);
    m_Audio(m_AudioInfo, unit);
}
