/*
 * Carries H.264 video and AAC audio access units to an RTMP or RTMPS server as an FLV stream
 * through libavformat. The Put methods stamp each unit with the current codec information and
 * output times in Enqueue, under m_ConfigLock, and either drop it or queue it; a single writer
 * thread (Run), started by the first Configure, connects, starts the FLV stream, writes units and
 * reconnects when the configuration generation changes or a write fails. Blocking library calls
 * are cut short by InterruptCallback, which watches m_Stop, m_Generation and a deadline that is
 * reset before each call. Enqueue reads the clock given to SetClock, so SetClock must come before
 * the first unit. Deleting the output lets queued units go out for DRAIN_MS before the thread
 * ends.
 */
#include "FfmpegRtmpOutput.h"

#include "FfCodec.h"
#include "FfLog.h"
#include "FfTls.h"
#include "FfUrl.h"

#include "QorAnnexB.h"

#include "ZuThread.h"
#include "ZuThreadStart.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#include <cstring>

namespace
{

// Only H.264 counts as usable. Video units of any other codec are dropped in Enqueue, and the
// writer treats such a source as having no video.
bool UsableVideo(const Qor::VideoCodecInfo_t& info)
{
    return info.codec == Qor::VideoCodecInfo_t::CODEC_H264;
}

// A unit counts as a key frame only when it is a random-access point that also carries its
// parameter sets. StartStream takes the stream's extradata from this same unit.
bool IsKeyFrame(const Qor::AccessUnit& unit)
{
    const Zu::CSlice<unsigned char>& data = unit.GetData();
    return Qor::AnnexB::IsRandomAccess(data.GetData(), data.GetSize(), false) &&
           FfCodec::HasParameterSets(data.GetData(), data.GetSize(), false);
}

// libavcodec requires AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes past the extradata, which
// av_mallocz provides. The buffer then belongs to the codec parameters and is freed with the
// context in avformat_free_context.
bool SetExtradata(AVCodecParameters* parameters, const std::vector<unsigned char>& bytes)
{
    parameters->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr)
    {
        return false;
    }
    memcpy(parameters->extradata, bytes.data(), bytes.size());
    parameters->extradata_size = static_cast<int>(bytes.size());
    return true;
}
} // namespace

FfmpegRtmpOutput::FfmpegRtmpOutput()
{
    FfLog::Install();
    // The interrupt record points back here so that InterruptCallback can read m_Stop and
    // m_Generation.
    m_Interrupt.output = this;
}

FfmpegRtmpOutput::~FfmpegRtmpOutput()
{
    {
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        // Setting m_Draining under the lock and waking the writer lets it send what is still
        // queued for up to DRAIN_MS, then leave its loop and close. The join waits for that.
        m_Draining = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
    {
        m_Thread.join();
    }
}

uint64_t FfmpegRtmpOutput::GetDroppedUnits()
{
    // Counts every unit dropped for any reason, whether in Enqueue, while held back before a
    // stream starts, in Write, or when draining ends.
    return m_Dropped.load();
}

bool FfmpegRtmpOutput::Configure(const Qor::RtmpOutputConfig_t& config)
{
    const std::string scheme = FfUrl::Scheme(config.common.url);
    // Only rtmp or rtmps URLs with a host are usable. An unusable configuration is still stored,
    // but it clears m_Configured, so Enqueue drops every unit and the writer stays idle.
    const bool usable = (scheme == "rtmp" || scheme == "rtmps") && !FfUrl::Host(config.common.url).empty();
    std::vector<std::string> secrets = FfLog::SecretsOfUrl(config.common.url);
    // Each credential is registered both raw and percent-encoded, so the log hides it in either
    // form it may appear in.
    for (const std::string& secret : {config.userName, config.password})
    {
        secrets.push_back(secret);
        secrets.push_back(FfUrl::PercentEncode(secret));
    }
    {
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        m_Secrets.Set(secrets);
        m_Config = config;
        // m_Url carries the credentials and is used only to connect; log lines use m_Config's URL
        // instead.
        m_Url = FfUrl::WithCredentials(config.common.url, config.userName, config.password);
        m_Configured = usable;
        // A new generation makes the writer reconnect, because connected no longer equals
        // m_Generation. It also makes InterruptCallback abort any call in flight for the old
        // generation.
        ++m_Generation;
        // The thread is started under the lock, so two concurrent Configure calls cannot both
        // start it.
        if (!m_Thread.joinable())
        {
            // Without it the output sends nothing until the next Configure makes it.
            Zu::StartThread(m_Thread, "RTMP output", [this] { Run(); });
        }
    }
    m_Wake.notify_all();
    if (!usable)
    {
        FfLog::Printf("RTMP output %s: the URL must be rtmp:// or rtmps:// with a host", config.common.url.c_str());
    }
    else if (!config.common.nicName.empty())
    {
        FfLog::Printf("RTMP output %s: the interface %s is not honoured; the connection follows the routing table",
                      config.common.url.c_str(), config.common.nicName.c_str());
    }
    return usable;
}

void FfmpegRtmpOutput::PutVideoInfo(Qor::VideoCodecInfo_t info)
{
    bool refuse = false;
    std::string url;
    {
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        url = m_Config.common.url;
        m_VideoInfo = info;
        // The refusal is logged only once for the lifetime of the output. The stored H.265 info
        // makes UsableVideo false, so Enqueue drops the video.
        if (info.codec == Qor::VideoCodecInfo_t::CODEC_H265 && !m_HevcRefused)
        {
            m_HevcRefused = true;
            refuse = true;
        }
    }
    if (refuse)
    {
        FfLog::Printf("RTMP output %s: H.265 cannot be carried over RTMP; the video is dropped", url.c_str());
    }
}

void FfmpegRtmpOutput::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    {
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        m_AudioInfo = info;
    }
    // A first key frame may be waiting for it.
    m_Wake.notify_all();
}

void FfmpegRtmpOutput::SetClock(Qor::MediaClock& clock)
{
    m_Clock.store(&clock);
}

void FfmpegRtmpOutput::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    Item_t item;
    item.video = true;
    item.unit = unit;
    Enqueue(std::move(item));
}

void FfmpegRtmpOutput::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    Item_t item;
    item.video = false;
    item.unit = unit;
    Enqueue(std::move(item));
}

void FfmpegRtmpOutput::Enqueue(Item_t&& item)
{
    // When the unit came, not when the writer gets to it: the time that passed across a step of
    // the source's time is what the stream's time goes on by.
    const uint64_t now = m_Clock.load()->Now();
    bool overflowStarted = false;
    std::string url;
    {
        std::lock_guard<std::mutex> lock(m_ConfigLock);
        url = m_Config.common.url;
        // The codec information current on arrival travels with the unit, and the writer compares
        // each unit against it to detect layout changes.
        item.videoInfo = m_VideoInfo;
        item.audioInfo = m_AudioInfo;
        if (!m_Configured || (item.video && !UsableVideo(m_VideoInfo)) || (!item.video && !m_AudioInfo.IsAac()) ||
            !item.unit.GetPts().IsValid())
        {
            ++m_Dropped;
            return;
        }
        Qor::OutputTimeline::Times_t times;
        // Place maps the source PTS and DTS onto the output's continuous timeline and refuses
        // units that would overlap what was already placed for the same essence.
        if (!m_Timeline.Place(item.video ? Qor::OutputTimeline::VIDEO : Qor::OutputTimeline::AUDIO,
                              item.unit.GetPts(), item.unit.GetDts(), now, times))
        {
            // After a step: the unit would begin where its essence's last one still plays.
            ++m_Dropped;
            // Only a dropped video unit makes the video wait for a key frame; a dropped audio unit
            // does not.
            m_VideoWaitsForKey = m_VideoWaitsForKey || item.video;
            return;
        }
        item.pts = times.m_Pts;
        item.dts = times.m_Dts;
        if (item.video && m_VideoWaitsForKey)
        {
            if (!IsKeyFrame(item.unit))
            {
                ++m_Dropped;
                return;
            }
            m_VideoWaitsForKey = false;
        }
        // A full queue drops the newest unit. The log line is written only on the first drop of a
        // run, because the next accepted unit clears m_Overflowing.
        if (m_Queue.size() >= MAX_QUEUE_UNITS)
        {
            ++m_Dropped;
            // A picture lost: the pictures after it cannot be decoded before the next key frame.
            m_VideoWaitsForKey = m_VideoWaitsForKey || item.video;
            overflowStarted = !m_Overflowing;
            m_Overflowing = true;
        }
        else
        {
            m_Overflowing = false;
            m_Queue.push_back(std::move(item));
        }
    }
    if (overflowStarted)
    {
        FfLog::Printf("RTMP output %s: the server does not keep up; units are dropped", url.c_str());
    }
    m_Wake.notify_all();
}

int FfmpegRtmpOutput::InterruptCallback(void* opaque)
{
    const Interrupt_t* interrupt = static_cast<const Interrupt_t*>(opaque);
    // Returning 1 aborts the libavformat call. This happens when the output is stopped, when
    // Configure has moved to a new generation since the call began, or when the deadline set
    // before the call has passed.
    if (interrupt->output->m_Stop.load(std::memory_order_relaxed) ||
        interrupt->output->m_Generation.load(std::memory_order_relaxed) != interrupt->generation)
    {
        return 1;
    }
    return av_gettime_relative() > interrupt->deadlineUs.load(std::memory_order_relaxed) ? 1 : 0;
}

bool FfmpegRtmpOutput::Connect(const std::string& url, uint64_t generation)
{
    m_Interrupt.generation = generation;
    // The deadline, in av_gettime_relative microseconds, bounds the connection attempt to
    // TIMEOUT_MS.
    m_Interrupt.deadlineUs = av_gettime_relative() + static_cast<int64_t>(TIMEOUT_MS) * 1000;
    AVIOInterruptCB callback{&InterruptCallback, &m_Interrupt};
    AVDictionary* options = nullptr;
    // Only RTMP, RTMPS and their TCP and TLS transports may be opened, and rw_timeout is given in
    // microseconds.
    av_dict_set(&options, "protocol_whitelist", "rtmp,rtmps,tcp,tls", 0);
    av_dict_set_int(&options, "rw_timeout", static_cast<int64_t>(TIMEOUT_MS) * 1000, 0);
    av_dict_set(&options, "rtmp_live", "live", 0);
    // rtmps: the server's certificate must be trusted and name the URL's host.
    FfTls::AddVerification(&options);
    // A refused certificate (and why) is said once in the line below, not on every retry.
    FfLog::Capture capture;
    // This opens only the byte connection; the FLV header is written later by StartStream.
    const int result = avio_open2(&m_Io, url.c_str(), AVIO_FLAG_WRITE, &callback, &options);
    av_dict_free(&options);
    if (result < 0)
    {
        m_Io = nullptr;
        const std::string reason = capture.Take();
        // A failure is logged once until a connection succeeds. Failures caused by a stop or by a
        // newer Configure are not logged at all.
        if (!m_FailureLogged && !m_Stop && m_Generation == generation)
        {
            m_FailureLogged = true;
            FfLog::Printf("RTMP output %s: cannot connect: %s%s", url.c_str(), FfLog::ErrorText(result).c_str(),
                          reason.empty() ? "" : (" (" + reason + ")").c_str());
        }
        return false;
    }
    FfLog::Printf("RTMP output %s: connected", url.c_str());
    m_FailureLogged = false;
    // The new connection starts its stream from scratch, so the header state and the audio-only
    // count are reset.
    m_HeaderWritten = false;
    m_AudioWithoutVideo = 0;
    return true;
}

// Called by the writer only with a usable key frame, or with audio once the audio-only count is
// reached. The video stream therefore exists only when the first unit is video, and the audio
// stream only when the AAC information is known. On failure the caller's Close(false) frees
// m_Context.
bool FfmpegRtmpOutput::StartStream(const Item_t& first)
{
    const bool withVideo = first.video;
    const bool withAudio = first.audioInfo.IsAac();
    if (avformat_alloc_output_context2(&m_Context, nullptr, "flv", nullptr) < 0 || m_Context == nullptr)
    {
        return false;
    }
    m_Context->pb = m_Io;
    m_VideoStream = -1;
    m_AudioStream = -1;
    if (withVideo)
    {
        AVStream* stream = avformat_new_stream(m_Context, nullptr);
        const Zu::CSlice<unsigned char>& data = first.unit.GetData();
        if (stream == nullptr ||
            !SetExtradata(stream->codecpar, FfCodec::ParameterSets(data.GetData(), data.GetSize(), false)))
        {
            return false;
        }
        // 1/90000 is only a request. The muxer may change the time base when writing the header,
        // which is why Write rescales every packet.
        stream->time_base = AVRational{1, 90000};
        stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        stream->codecpar->codec_id = AV_CODEC_ID_H264;
        stream->codecpar->width = static_cast<int>(first.videoInfo.picture.width);
        stream->codecpar->height = static_cast<int>(first.videoInfo.picture.height);
        m_VideoStream = stream->index;
    }
    if (withAudio)
    {
        // The AudioSpecificConfig comes from the first ADTS header the queue holds.
        const Qor::AdtsFrame* adts = nullptr;
        Qor::AdtsFrame candidate;
        // When the stream starts with video, the configuration comes from the first audio unit
        // still queued. The queue is shared with Enqueue, so it is read under the lock.
        if (!first.video)
        {
            candidate = Qor::AdtsFrame(first.unit.GetData(), first.unit.GetPts());
            adts = &candidate;
        }
        else
        {
            std::lock_guard<std::mutex> lock(m_ConfigLock);
            for (const Item_t& item : m_Queue)
            {
                if (!item.video)
                {
                    candidate = Qor::AdtsFrame(item.unit.GetData(), item.unit.GetPts());
                    adts = &candidate;
                    break;
                }
            }
        }
        std::vector<unsigned char> config;
        if (adts != nullptr && adts->HasSyncWord() && adts->GetSize() >= Qor::AdtsFrame::HEADER_SIZE)
        {
            config = FfCodec::AudioSpecificConfig(adts->GetData().GetData());
        }
        else
        {
            // With no ADTS header available, one is built from the audio information with a
            // payload length of 0, only to derive the AudioSpecificConfig.
            unsigned char header[Qor::AdtsFrame::HEADER_SIZE];
            if (Qor::AdtsFrame::WriteHeader(header, first.audioInfo, 0))
            {
                config = FfCodec::AudioSpecificConfig(header);
            }
        }
        if (!config.empty())
        {
            AVStream* stream = avformat_new_stream(m_Context, nullptr);
            if (stream == nullptr || !SetExtradata(stream->codecpar, config))
            {
                return false;
            }
            stream->time_base = AVRational{1, 90000};
            stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
            stream->codecpar->codec_id = AV_CODEC_ID_AAC;
            stream->codecpar->sample_rate = static_cast<int>(first.audioInfo.sampleRate);
            // A channel count of 0 falls back to stereo, and 1024 is the sample count of one AAC
            // frame.
            const uint32_t channels = first.audioInfo.GetChannelCount() != 0 ? first.audioInfo.GetChannelCount() : 2;
            av_channel_layout_default(&stream->codecpar->ch_layout, static_cast<int>(channels));
            stream->codecpar->frame_size = 1024;
            m_AudioStream = stream->index;
        }
    }
    AVDictionary* options = nullptr;
    // The FLV muxer is told not to write duration and file size, which it would otherwise try to
    // set by seeking back on the output.
    av_dict_set(&options, "flvflags", "no_duration_filesize", 0);
    m_Interrupt.deadlineUs = av_gettime_relative() + static_cast<int64_t>(TIMEOUT_MS) * 1000;
    const int result = avformat_write_header(m_Context, &options);
    av_dict_free(&options);
    if (result < 0)
    {
        FfLog::Printf("RTMP output %s: the stream cannot start: %s", m_WriterUrl.c_str(), FfLog::ErrorText(result).c_str());
        return false;
    }
    m_HeaderWritten = true;
    m_StreamVideo = first.videoInfo;
    m_StreamAudio = first.audioInfo;
    // Output times are measured from the first unit's DTS, so that unit goes out at 0. INT64_MIN
    // means the first unit of each essence is never bumped.
    m_Origin = first.dts;
    m_LastVideoDts = INT64_MIN;
    m_LastAudioDts = INT64_MIN;
    return Write(first);
}

bool FfmpegRtmpOutput::Write(const Item_t& item)
{
    // A unit whose essence has no stream in the current FLV stream is dropped. Returning true
    // keeps the connection open.
    const int index = item.video ? m_VideoStream : m_AudioStream;
    if (index < 0)
    {
        ++m_Dropped;
        return true;
    }
    const Zu::CSlice<unsigned char>& data = item.unit.GetData();
    const unsigned char* bytes = data.GetData();
    size_t size = data.GetSize();
    if (!item.video)
    {
        const Qor::AdtsFrame adts(data, item.unit.GetPts());
        // FLV carries raw AAC frames, so the ADTS header is cut off, but only when payload bytes
        // remain after it.
        if (adts.HasSyncWord() && size > adts.GetHeaderSize())
        {
            bytes += adts.GetHeaderSize();
            size -= adts.GetHeaderSize();
        }
    }
    // The line's times from the stream's start; the decoding time comes first, the presentation
    // time follows it.
    int64_t dts = item.dts - m_Origin;
    int64_t pts = item.pts - m_Origin;
    if (dts < 0)
    {
        ++m_Dropped; // before the start of the stream
        return true;
    }
    int64_t& lastDts = item.video ? m_LastVideoDts : m_LastAudioDts;
    // Each essence's DTS must strictly increase, and PTS never precedes DTS. For example, with the
    // last video DTS at 3000 and a unit at DTS 2990 and PTS 2990, both are sent as 3001.
    if (dts <= lastDts)
    {
        dts = lastDts + 1;
    }
    pts = pts < dts ? dts : pts;
    lastDts = dts;

    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, static_cast<int>(size)) < 0)
    {
        av_packet_free(&packet);
        return false;
    }
    memcpy(packet->data, bytes, size);
    packet->stream_index = index;
    packet->pts = pts;
    packet->dts = dts;
    // Every audio unit is flagged as a key frame.
    if (item.video ? IsKeyFrame(item.unit) : true)
    {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    // For example, rescaling to a 1/1000 time base turns 3001 ticks into 33.
    av_packet_rescale_ts(packet, AVRational{1, 90000}, m_Context->streams[index]->time_base);
    m_Interrupt.deadlineUs = av_gettime_relative() + static_cast<int64_t>(TIMEOUT_MS) * 1000;
    // av_interleaved_write_frame takes over the packet's data reference, so av_packet_free
    // afterwards releases only the empty packet.
    const int result = av_interleaved_write_frame(m_Context, packet);
    av_packet_free(&packet);
    if (result < 0)
    {
        FfLog::Printf("RTMP output %s: sending failed (%s); connecting again", m_WriterUrl.c_str(),
                      FfLog::ErrorText(result).c_str());
        // The line above already reports the failure, so the Connect failure that may follow is
        // not logged again.
        m_FailureLogged = true;
        return false;
    }
    return true;
}

// Returns true while the first queued unit, a usable H.264 key frame, should be held back. This
// holds while no AAC information is known, the queue is not full, and the queued video spans less
// than AUDIO_WAIT_TICKS. For example, first video at DTS 1000 and latest at 46000 give a span of
// 45000 ticks to compare.
bool FfmpegRtmpOutput::WaitsForAudio() const
{
    // Called with m_ConfigLock held, by the writer, before the stream has started.
    const Item_t& first = m_Queue.front();
    if (!first.video || m_AudioInfo.IsAac() || m_Queue.size() >= MAX_QUEUE_UNITS ||
        !UsableVideo(first.videoInfo) || !IsKeyFrame(first.unit))
    {
        return false;
    }
    // A source without audio starts once its video has waited the bound, by the video's own time.
    for (auto it = m_Queue.rbegin(); it != m_Queue.rend(); ++it)
    {
        if (it->video)
        {
            return it->dts - first.dts < AUDIO_WAIT_TICKS;
        }
    }
    return true;
}

void FfmpegRtmpOutput::Close(bool clean)
{
    // Closing may still send; it gets a short time of its own.
    m_Interrupt.deadlineUs = av_gettime_relative() + (clean ? 1000000 : 200000);
    if (m_Context != nullptr)
    {
        if (m_HeaderWritten && clean)
        {
            av_write_trailer(m_Context);
        }
        // pb is detached first, so freeing the context does not touch the I/O context, which
        // avio_closep closes and sets to null.
        m_Context->pb = nullptr;
        avformat_free_context(m_Context);
        m_Context = nullptr;
    }
    if (m_Io != nullptr)
    {
        avio_closep(&m_Io);
    }
    m_HeaderWritten = false;
    m_VideoStream = -1;
    m_AudioStream = -1;
}

void FfmpegRtmpOutput::Run()
{
    Zu::CThread::SetName("QOR-FfRtmpOut");
    // Holds the generation the open connection was made for; reconnecting happens whenever it
    // differs from m_Generation.
    uint64_t connected = 0; // the generation of the open connection; 0: none
    bool retryWait = false;
    std::string url;
    uint64_t generation = 0;
    int64_t drainEnd = 0; // once deleted: until when queued units still go out
    while (true)
    {
        Item_t item;
        bool haveItem = false;
        bool draining = false;
        {
            std::unique_lock<std::mutex> lock(m_ConfigLock);
            if (retryWait)
            {
                // After a failure the writer pauses RETRY_MS, cut short by a stop or a new
                // Configure.
                m_Wake.wait_for(lock, std::chrono::milliseconds(RETRY_MS), [&] { return m_Stop.load() || m_Generation != generation; });
                retryWait = false;
            }
            // The writer wakes only for a stop, for draining, or, when configured, for a missing
            // connection or a queued unit.
            m_Wake.wait(lock, [&] {
                return m_Stop.load() || m_Draining || (m_Configured && (connected != m_Generation || !m_Queue.empty()));
            });
            if (m_Stop)
            {
                break;
            }
            if (m_Draining)
            {
                // What the route handed over before the output was deleted still goes out, for a
                // short while, through the same start rules: a stream that had not started yet
                // (audio held back until it is known to come alone, a key frame waiting for the
                // audio's information) starts now rather than leaving the server a connection
                // with nothing on it.
                if (drainEnd == 0)
                {
                    drainEnd = av_gettime_relative() + static_cast<int64_t>(DRAIN_MS) * 1000;
                }
                // Draining ends when there is no connection for the current generation, when the
                // queue is empty, or when DRAIN_MS has passed. What remains is counted as dropped.
                if (connected != m_Generation || m_Queue.empty() || av_gettime_relative() >= drainEnd)
                {
                    m_Dropped += m_Queue.size();
                    m_Queue.clear();
                    break;
                }
                item = std::move(m_Queue.front());
                m_Queue.pop_front();
                haveItem = true;
                draining = true;
            }
            // Copies are taken under the lock for use after it is released.
            url = m_Url;
            generation = m_Generation;
            m_WriterUrl = m_Config.common.url;
            if (!draining && connected == generation && !m_Queue.empty())
            {
                // After the wait the loop starts over and re-evaluates everything, because the
                // queue, configuration or audio information may have changed.
                if (!m_HeaderWritten && WaitsForAudio())
                {
                    // Starting now would start without the audio, and its information coming
                    // next would close the stream again at the next key frame: a receiver would
                    // see a broadcast end and begin. The key frame and what queues behind it wait.
                    const size_t queued = m_Queue.size();
                    m_Wake.wait(lock, [&] {
                        return m_Stop.load() || m_Draining || m_Generation != generation || m_Queue.size() != queued ||
                               m_AudioInfo.IsAac();
                    });
                    continue;
                }
                item = std::move(m_Queue.front());
                m_Queue.pop_front();
                haveItem = true;
            }
            // For example, a key frame queued before PutAudioInfo would otherwise start a stream
            // without audio.
            if (haveItem && !m_HeaderWritten && item.video && !item.audioInfo.IsAac())
            {
                // The audio's information may have come after the key frame: the stream starts
                // with what is known now.
                item.audioInfo = m_AudioInfo;
            }
        }
        // No unit has been taken when this branch runs, because both places that pop require the
        // connection to match the generation. The old connection is closed clean first, and the
        // loop then runs again to pick a unit.
        if (connected != generation)
        {
            Close(true);
            connected = 0;
            if (!Connect(url, generation))
            {
                retryWait = true;
                continue;
            }
            connected = generation;
            continue;
        }
        if (!haveItem)
        {
            continue;
        }
        // Before the header is written, a stream starts only with a usable key frame, or, when
        // there is no usable video, with the AAC unit that brings the audio-only count to
        // AUDIO_ONLY_UNITS. Every unit before that is dropped.
        if (!m_HeaderWritten)
        {
            bool start = false;
            if (item.video)
            {
                start = UsableVideo(item.videoInfo) && IsKeyFrame(item.unit);
            }
            else if (!UsableVideo(item.videoInfo) && item.audioInfo.IsAac())
            {
                start = ++m_AudioWithoutVideo >= AUDIO_ONLY_UNITS;
            }
            if (!start)
            {
                ++m_Dropped; // held back: the stream starts with a key frame
                continue;
            }
            if (!StartStream(item))
            {
                // A stream that cannot start drops its connection and retries after RETRY_MS.
                Close(false);
                connected = 0;
                retryWait = true;
            }
            else if (m_AudioWithoutVideo >= AUDIO_ONLY_UNITS && !item.video)
            {
                FfLog::Printf("RTMP output %s: no usable video; the audio is sent alone", m_WriterUrl.c_str());
            }
            else if (item.video && m_AudioStream < 0)
            {
                FfLog::Printf("RTMP output %s: no audio information came in time; the video is sent alone",
                              m_WriterUrl.c_str());
            }
            continue;
        }
        // A new codec layout needs a new stream: at a key frame (or any unit when audio alone).
        const bool restartPoint = item.video ? IsKeyFrame(item.unit) : m_VideoStream < 0;
        const bool layoutChanged =
            (item.video && (m_VideoStream < 0 || item.videoInfo.codec != m_StreamVideo.codec ||
                            item.videoInfo.picture.width != m_StreamVideo.picture.width ||
                            item.videoInfo.picture.height != m_StreamVideo.picture.height)) ||
            (item.audioInfo.IsAac() && (m_AudioStream < 0 || item.audioInfo != m_StreamAudio) &&
             (item.video || m_VideoStream < 0));
        if (layoutChanged && restartPoint)
        {
            {
                std::lock_guard<std::mutex> lock(m_ConfigLock);
                m_Queue.push_front(std::move(item));
            }
            Close(true);
            connected = 0;
            continue;
        }
        // A failed write closes without the trailer and reconnects after RETRY_MS.
        if (!Write(item))
        {
            Close(false);
            connected = 0;
            retryWait = true;
        }
    }
    // Leaving the loop closes clean, so a started stream gets its trailer within the one-second
    // deadline.
    Close(true);
}
