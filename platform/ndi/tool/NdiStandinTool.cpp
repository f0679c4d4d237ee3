// ndi-standin-tool: a sender, a receiver and a finder on the stand-in SDK, to feed and watch the
// gateway's NDI sources and destinations from outside.
//
//   ndi-standin-tool send --name NAME --video FILE [--codec h264|hevc] [--audio FILE]
//                         [--groups G] [--fps N[/D]] [--wait-receivers N] [--wait-timeout S]
//   ndi-standin-tool recv (--source NAME | --url URL) [--video-frames N] [--audio-frames N]
//                         [--timeout S] [--video-out FILE] [--audio-out FILE] [--quiet]
//   ndi-standin-tool list [--groups G] [--wait MS]
//
// send: an H.264 or HEVC elementary stream (Annex B) and an ADTS AAC stream, as made by
// ffmpeg, go out as compressed frames (44-byte header, payload, and the latest parameter sets
// or the AudioSpecificConfig as extra data), paced by the frame rate (--fps, else the stream's
// timing information, else 25). Times are in stream order: a stream with B-frames is sent with
// decoding order times.
// recv: one line per frame on standard output; payloads can be written out as an elementary
// stream and as ADTS AAC. Exit status 0 when the frames asked for arrived, 1 otherwise.
// list: one "name<TAB>URL" line per sender seen.

#include "NdiSdk.h"

#include "QorAccessUnit.h"
#include "QorAnnexB.h"
#include "QorParameterSets.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::atomic<bool> s_Quit{false};

// Only sets the flag; the receiver wait, the send loop and the receive loop check it on every
// turn.
void OnSignal(int)
{
    s_Quit.store(true);
}

typedef std::map<std::string, std::string> Options_t;

// Every argument must be --key; keys in flags take no value and are stored as "1", any other key
// takes the next argument verbatim, even one starting with --, and a repeated key keeps its last
// value. Returns false, after printing why, on a bare word or on a key with nothing after it.
bool ParseOptions(int argc, char** argv, int first, const std::vector<std::string>& flags, Options_t& options)
{
    for (int i = first; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg.compare(0, 2, "--") != 0)
        {
            std::fprintf(stderr, "unexpected argument: %s\n", arg.c_str());
            return false;
        }
        const std::string key = arg.substr(2);
        bool isFlag = false;
        for (const std::string& flag : flags)
        {
            isFlag = isFlag || flag == key;
        }
        if (isFlag)
        {
            options[key] = "1";
        }
        else if (i + 1 < argc)
        {
            options[key] = argv[++i];
        }
        else
        {
            std::fprintf(stderr, "%s needs a value\n", arg.c_str());
            return false;
        }
    }
    return true;
}

std::string Option(const Options_t& options, const std::string& key, const std::string& fallback = "")
{
    auto it = options.find(key);
    return it != options.end() ? it->second : fallback;
}

// An empty or absent option gives fallback; text that is not a number parses as 0, and trailing
// characters are ignored, so "20s" gives 20.
long Number(const Options_t& options, const std::string& key, long fallback)
{
    const std::string text = Option(options, key);
    return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}

bool ReadFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return false;
    }
    // Reads the whole file as bytes; an empty file still returns true, with an empty vector.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Prints the four bytes lowest first, with unprintable ones as '?'; compressed audio's code is
// printed as 255 instead, matching recv's audio line.
std::string FourccText(uint32_t fourcc)
{
    if (fourcc == NDI_SDK_FOURCC_COMPRESSED_AUDIO)
    {
        return "255";
    }
    std::string text;
    for (int i = 0; i < 4; ++i)
    {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// ---- send ------------------------------------------------------------------------------------
struct VideoUnit_t
{
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> parameterSets; // latest VPS, SPS, PPS up to and including this unit
    bool key = false;
};

struct AudioUnit_t
{
    std::vector<unsigned char> payload; // raw AAC, ADTS header removed
    unsigned char config[2];            // AudioSpecificConfig
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t samples = 0;
};

// Puts a four-byte start code before each unit, so the output is Annex B again whatever prefix the
// source used.
void AppendNal(std::vector<unsigned char>& out, const unsigned char* nal, uint64_t size)
{
    static const unsigned char START[4] = {0, 0, 0, 1};
    out.insert(out.end(), START, START + 4);
    out.insert(out.end(), nal, nal + size);
}

// Splits the file into access units and gives each its own bytes plus a copy of the newest
// parameter sets seen up to and including it. The first SPS that parses fills sequence; later ones
// are only stored. Returns false when the file cannot be read or holds no access unit.
bool LoadVideo(const std::string& path, bool hevc, std::vector<VideoUnit_t>& units, Qor::SequenceInfo_t& sequence)
{
    std::vector<unsigned char> data;
    if (!ReadFile(path, data))
    {
        return false;
    }
    std::vector<Qor::AnnexB::Nal_t> nals;
    Qor::AnnexB::FindNals(data.data(), data.size(), nals);
    std::vector<Qor::AnnexB::AccessUnitRange_t> ranges;
    Qor::AnnexB::SplitAccessUnits(data.data(), nals, hevc, ranges);
    // One slot per parameter-set kind, kept in VPS, SPS, PPS order.
    std::vector<unsigned char> sets[3];
    bool sequenceRead = false;
    for (const Qor::AnnexB::AccessUnitRange_t& range : ranges)
    {
        VideoUnit_t unit;
        for (size_t i = range.first; i < range.end; ++i)
        {
            const unsigned char* nal = data.data() + nals[i].offset;
            AppendNal(unit.bytes, nal, nals[i].size);
            const uint8_t type = hevc ? Qor::AnnexB::HevcNalType(nal[0]) : Qor::AnnexB::AvcNalType(nal[0]);
            // Slot by NAL type: HEVC types 32, 33 and 34 go to slots 0, 1 and 2; H.264 type 7 goes
            // to slot 1 and type 8 to slot 2, leaving slot 0 empty; any other unit is only copied
            // into the access unit.
            const int slot = hevc ? (type >= 32 && type <= 34 ? type - 32 : -1) : (type == 7 ? 1 : type == 8 ? 2 : -1);
            if (slot < 0)
            {
                continue;
            }
            // Only the first SPS that ReadAvcSps or ReadHevcSps accepts is used; one that fails
            // leaves sequenceRead false and the next is tried.
            if (!sequenceRead && slot == 1)
            {
                sequenceRead = hevc ? Qor::ReadHevcSps(nal, nals[i].size, sequence)
                                    : Qor::ReadAvcSps(nal, nals[i].size, sequence);
            }
            // A unit's own sets replace the kept ones of that kind (several PPS stay together).
            bool sameUnitSet = false;
            // Looks back through this access unit for the same type: for PPS, PPS, slice, the
            // first PPS clears the slot and the second is appended after it.
            for (size_t j = range.first; j < i; ++j)
            {
                const uint8_t earlier = hevc ? Qor::AnnexB::HevcNalType(data[nals[j].offset])
                                             : Qor::AnnexB::AvcNalType(data[nals[j].offset]);
                sameUnitSet = sameUnitSet || earlier == type;
            }
            if (!sameUnitSet)
            {
                sets[slot].clear();
            }
            AppendNal(sets[slot], nal, nals[i].size);
        }
        // parameterSets is rebuilt from all three slots after this unit's units are processed, so
        // it holds sets from this unit and any earlier one.
        unit.key = Qor::AnnexB::IsRandomAccess(unit.bytes.data(), unit.bytes.size(), hevc);
        for (const std::vector<unsigned char>& set : sets)
        {
            unit.parameterSets.insert(unit.parameterSets.end(), set.begin(), set.end());
        }
        units.push_back(std::move(unit));
    }
    return !units.empty();
}

// Walks the file by each ADTS header's frame length, dropping the header and keeping the payload,
// a two-byte AudioSpecificConfig built from the header fields, and the rate, channel and sample
// counts. Returns false when the file cannot be read or yields no frame.
bool LoadAudio(const std::string& path, std::vector<AudioUnit_t>& units)
{
    std::vector<unsigned char> data;
    if (!ReadFile(path, data))
    {
        return false;
    }
    const Zu::CSlice<unsigned char> all = Zu::CSlice<unsigned char>::CopyOf(data.data(), data.size());
    uint64_t offset = 0;
    while (offset + Qor::AdtsFrame::HEADER_SIZE <= data.size())
    {
        const Qor::AdtsFrame frame(all.SubSlice(offset, data.size() - offset), Qor::Pcr());
        const uint32_t length = frame.GetFrameLength();
        // A header without the sync word, with a length no longer than the header itself, or
        // running past the end of the file is skipped one byte at a time until a frame fits.
        if (!frame.HasSyncWord() || length <= frame.GetHeaderSize() || offset + length > data.size())
        {
            ++offset; // resynchronise
            continue;
        }
        AudioUnit_t unit;
        unit.payload.assign(data.begin() + static_cast<long>(offset + frame.GetHeaderSize()),
                            data.begin() + static_cast<long>(offset + length));
        const uint32_t objectType = frame.GetProfile() + 1u;
        const uint32_t index = frame.GetSamplingFrequencyIndex();
        const uint32_t configuration = frame.GetChannelConfiguration();
        // Worked through: profile 1, frequency index 3 and channel configuration 2 give object
        // type 2, config[0] = (2 << 3) | (3 >> 1) = 0x11 and config[1] = (1 << 7) | (2 << 3) =
        // 0x90.
        unit.config[0] = static_cast<unsigned char>((objectType << 3) | (index >> 1));
        unit.config[1] = static_cast<unsigned char>(((index & 1) << 7) | (configuration << 3));
        unit.sampleRate = frame.GetSampleRate();
        // Configuration 7 is counted as eight channels; other values are used as the channel count
        // unchanged.
        unit.channels = configuration == 7 ? 8 : configuration;
        // 1024 samples per raw data block, so a frame with one block counts 1024.
        unit.samples = 1024 * frame.GetRawDataBlockCount();
        units.push_back(std::move(unit));
        offset += length;
    }
    return !units.empty();
}

// What one asynchronous video send needs to keep until the next one.
struct VideoSet_t
{
    NdiSdkVideoFrame_t frame{};
    uint8_t header[NDI_SDK_COMPRESSED_HEADER_SIZE];
    std::vector<unsigned char> payload;
    std::vector<unsigned char> extra;
    const uint8_t* pieces[4];
    int32_t sizes[4];
    // scatter points at this object's own pieces and sizes, so a VideoSet_t must stay where it was
    // built; a copy would point at the original's arrays.
    NdiSdkScatter_t scatter{pieces, sizes};
};

// Returns 2 for bad arguments, unreadable or empty input, or a sender that cannot be made; 1 when
// the wanted receivers did not connect in time or a signal stopped sending; 0 when every unit was
// sent.
int Send(const Options_t& options)
{
    const std::string name = Option(options, "name");
    const std::string videoPath = Option(options, "video");
    if (name.empty() || videoPath.empty())
    {
        std::fprintf(stderr, "send needs --name and --video\n");
        return 2;
    }
    std::string codec = Option(options, "codec");
    if (codec.empty())
    {
        // With no dot, rfind gives npos and adding 1 wraps to 0, so the whole path is compared and
        // the codec falls back to h264.
        const std::string extension = videoPath.substr(videoPath.rfind('.') + 1);
        codec = extension == "hevc" || extension == "h265" || extension == "265" ? "hevc" : "h264";
    }
    const bool hevc = codec == "hevc" || codec == "h265";
    std::vector<VideoUnit_t> video;
    Qor::SequenceInfo_t sequence;
    if (!LoadVideo(videoPath, hevc, video, sequence))
    {
        std::fprintf(stderr, "no %s access units in %s\n", hevc ? "HEVC" : "H.264", videoPath.c_str());
        return 2;
    }
    std::vector<AudioUnit_t> audio;
    const std::string audioPath = Option(options, "audio");
    if (!audioPath.empty() && !LoadAudio(audioPath, audio))
    {
        std::fprintf(stderr, "no ADTS frames in %s\n", audioPath.c_str());
        return 2;
    }
    // The SPS frame rate when it has a numerator, else 25/1; --fps replaces both.
    uint64_t rateN = sequence.picture.frameRateNumerator != 0 ? sequence.picture.frameRateNumerator : 25;
    uint64_t rateD = sequence.picture.frameRateNumerator != 0 ? sequence.picture.frameRateDenominator : 1;
    const std::string fps = Option(options, "fps");
    if (!fps.empty())
    {
        // strtoull stops at the slash, so "30000/1001" gives 30000 over 1001; either part parsing
        // to zero is refused.
        rateN = std::strtoull(fps.c_str(), nullptr, 10);
        const size_t slash = fps.find('/');
        rateD = slash != std::string::npos ? std::strtoull(fps.c_str() + slash + 1, nullptr, 10) : 1;
        if (rateN == 0 || rateD == 0)
        {
            std::fprintf(stderr, "--fps wants N or N/D\n");
            return 2;
        }
    }

    NdiSdkSendSettings_t settings{};
    const std::string groups = Option(options, "groups");
    settings.name = name.c_str();
    settings.groups = groups.empty() ? nullptr : groups.c_str();
    NdiSdkSend* sender = NDIlib_send_create_v2(&settings);
    if (sender == nullptr)
    {
        std::fprintf(stderr, "the sender could not be created\n");
        return 2;
    }
    const NdiSdkSource_t* source = NDIlib_send_get_source_name(sender);
    std::printf("sender \"%s\" at %s\n", source->name, source->url);
    std::fflush(stdout);

    const long receivers = Number(options, "wait-receivers", 0);
    const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::seconds(Number(options, "wait-timeout", 20));
    // A signal also ends this wait; the send loop after it then sends nothing, and Send returns 1.
    while (receivers > 0 && NDIlib_send_get_no_connections(sender, 100) < receivers && !s_Quit.load())
    {
        if (std::chrono::steady_clock::now() > waitEnd)
        {
            std::fprintf(stderr, "fewer than %ld receivers connected\n", receivers);
            NDIlib_send_destroy(sender);
            return 1;
        }
    }

    VideoSet_t sets[2];
    size_t toggle = 0;
    size_t v = 0;
    size_t a = 0;
    uint64_t audioSamples = 0;
    const auto start = std::chrono::steady_clock::now();
    while ((v < video.size() || a < audio.size()) && !s_Quit.load())
    {
        // 100 ns times of the next video and audio unit; the earlier goes first.
        const int64_t videoTime = static_cast<int64_t>(v * 10000000ull * rateD / rateN);
        // An audio unit with a zero sample rate counts as time 0, so it goes before the next video
        // unless that video is also at time 0.
        const int64_t audioTime =
            a < audio.size() && audio[a].sampleRate != 0 ? static_cast<int64_t>(audioSamples * 10000000ull / audio[a].sampleRate) : 0;
        // At 25/1 video unit 3 is due at 3 × 10^7 / 25 = 1,200,000; after one 1024-sample unit at
        // 48000 Hz audio is due at 213,333, so audio goes next; once either stream runs out the
        // other simply continues.
        const bool sendVideo = v < video.size() && (a >= audio.size() || videoTime <= audioTime);
        const int64_t time = sendVideo ? videoTime : audioTime;
        // time is in 100 ns units, so dividing by 10 gives microseconds from the start of sending;
        // a loop running late does not sleep and catches up.
        std::this_thread::sleep_until(start + std::chrono::microseconds(time / 10));
        NdiSdkCompressedPacket_t packet{};
        packet.pts = time;
        packet.dts = time;
        packet.flags = 1;
        if (sendVideo)
        {
            const VideoUnit_t& unit = video[v++];
            VideoSet_t& set = sets[toggle];
            toggle ^= 1;
            set.payload = unit.bytes;
            set.extra = unit.parameterSets;
            packet.fourcc = hevc ? NDI_SDK_FOURCC_HEVC : NDI_SDK_FOURCC_H264;
            // Video flags are 1 only for random-access units; audio keeps the 1 set above.
            packet.flags = unit.key ? 1 : 0;
            packet.payloadSize = static_cast<uint32_t>(set.payload.size());
            packet.extraSize = static_cast<uint32_t>(set.extra.size());
            NdiSdkWriteCompressedHeader(set.header, &packet);
            size_t piece = 0;
            set.pieces[piece] = set.header;
            set.sizes[piece++] = NDI_SDK_COMPRESSED_HEADER_SIZE;
            set.pieces[piece] = set.payload.data();
            set.sizes[piece++] = static_cast<int32_t>(set.payload.size());
            // A unit with no parameter sets seen yet sends only header and payload, and the piece
            // list ends one entry earlier.
            if (!set.extra.empty())
            {
                set.pieces[piece] = set.extra.data();
                set.sizes[piece++] = static_cast<int32_t>(set.extra.size());
            }
            set.pieces[piece] = nullptr;
            set.sizes[piece] = 0;
            set.frame = NdiSdkVideoFrame_t{};
            set.frame.width = static_cast<int32_t>(sequence.picture.width);
            set.frame.height = static_cast<int32_t>(sequence.picture.height);
            set.frame.fourcc = packet.fourcc;
            set.frame.frameRateN = static_cast<int32_t>(rateN);
            set.frame.frameRateD = static_cast<int32_t>(rateD);
            set.frame.pictureAspectRatio = sequence.GetDisplayAspectRatio();
            set.frame.frameFormatType = sequence.picture.scanStructure == Qor::PictureInfo_t::SCAN_INTERLACED
                                            ? NDI_SDK_FRAME_FORMAT_INTERLEAVED
                                            : NDI_SDK_FRAME_FORMAT_PROGRESSIVE;
            set.frame.timecode = NDI_SDK_TIMECODE_SYNTHESIZE;
            set.frame.strideOrSize = static_cast<int32_t>(set.payload.size());
            NDIlib_send_send_video_scatter_async(sender, &set.frame, &set.scatter);
        }
        else
        {
            const AudioUnit_t& unit = audio[a++];
            audioSamples += unit.samples;
            packet.fourcc = NDI_SDK_FOURCC_COMPRESSED_AUDIO;
            packet.payloadSize = static_cast<uint32_t>(unit.payload.size());
            packet.extraSize = 2;
            // These pieces live only for this iteration, unlike the video set.
            uint8_t header[NDI_SDK_COMPRESSED_HEADER_SIZE];
            NdiSdkWriteCompressedHeader(header, &packet);
            const uint8_t* pieces[4] = {header, unit.payload.data(), unit.config, nullptr};
            int32_t sizes[4] = {static_cast<int32_t>(NDI_SDK_COMPRESSED_HEADER_SIZE),
                                static_cast<int32_t>(unit.payload.size()), 2, 0};
            NdiSdkScatter_t scatter{pieces, sizes};
            NdiSdkAudioFrame_t frame{};
            frame.sampleRate = static_cast<int32_t>(unit.sampleRate);
            frame.channels = static_cast<int32_t>(unit.channels);
            frame.samples = static_cast<int32_t>(unit.samples);
            frame.timecode = NDI_SDK_TIMECODE_SYNTHESIZE;
            frame.fourcc = NDI_SDK_FOURCC_COMPRESSED_AUDIO;
            frame.channelStrideOrSize = static_cast<int32_t>(unit.payload.size());
            NDIlib_send_send_audio_scatter(sender, &frame, &scatter);
        }
    }
    // The last video frame leaves with the destruction.
    NDIlib_send_destroy(sender);
    std::printf("sent %zu video frames and %zu audio frames\n", v, a);
    return s_Quit.load() ? 1 : 0;
}

// ---- recv ------------------------------------------------------------------------------------
std::string NalTypes(const uint8_t* data, uint64_t size, bool hevc)
{
    std::vector<Qor::AnnexB::Nal_t> nals;
    Qor::AnnexB::FindNals(data, size, nals);
    std::string text;
    for (const Qor::AnnexB::Nal_t& nal : nals)
    {
        const uint8_t header = data[nal.offset];
        text += (text.empty() ? "" : ",") +
                std::to_string(hevc ? Qor::AnnexB::HevcNalType(header) : Qor::AnnexB::AvcNalType(header));
    }
    return text.empty() ? "-" : text;
}

// Rebuilds a 7-byte ADTS header from the AudioSpecificConfig in the packet's extra data, the
// reverse of LoadAudio, and writes it before the payload. The frame length field has 13 bits, so
// packets whose payload plus 7 exceeds 0x1FFF, or with fewer than 2 extra bytes, are skipped
// without a message.
void WriteAdts(std::FILE* out, const NdiSdkCompressedPacket_t& packet)
{
    if (packet.extraSize < 2 || packet.payloadSize + 7u > 0x1FFF)
    {
        return;
    }
    const uint32_t objectType = packet.extra[0] >> 3;
    const uint32_t index = ((packet.extra[0] & 0x07) << 1) | (packet.extra[1] >> 7);
    const uint32_t configuration = (packet.extra[1] >> 3) & 0x0F;
    // The 13-bit length is split over three bytes, its top 2 bits, the next 8 and the low 3: a
    // 300-byte payload gives 307, stored as 0, 38 and 3 shifted up by 5.
    const uint32_t length = packet.payloadSize + 7;
    const unsigned char header[7] = {
        0xFF, 0xF1,
        static_cast<unsigned char>(((objectType - 1) << 6) | (index << 2) | (configuration >> 2)),
        static_cast<unsigned char>(((configuration & 3) << 6) | (length >> 11)),
        static_cast<unsigned char>((length >> 3) & 0xFF),
        static_cast<unsigned char>(((length & 7) << 5) | 0x1F),
        0xFC};
    std::fwrite(header, 1, sizeof(header), out);
    std::fwrite(packet.payload, 1, packet.payloadSize, out);
}

// Prints one line per captured frame unless --quiet; H.264 and HEVC payloads, including the _LOWER
// fourccs, go back to back to --video-out, and compressed audio goes to --audio-out with ADTS
// headers; an output file that cannot be opened is simply not written. The loop ends on a signal,
// at --timeout (20 s by default), or once both wanted counts are reached; without counts it runs
// to the timeout. Returns 1 only when counts were asked for and not met, 2 when setup fails.
int Receive(const Options_t& options)
{
    const std::string sourceName = Option(options, "source");
    const std::string url = Option(options, "url");
    if (sourceName.empty() && url.empty())
    {
        std::fprintf(stderr, "recv needs --source or --url\n");
        return 2;
    }
    const long wantVideo = Number(options, "video-frames", 0);
    const long wantAudio = Number(options, "audio-frames", 0);
    const bool quiet = !Option(options, "quiet").empty();
    std::FILE* videoOut = nullptr;
    std::FILE* audioOut = nullptr;
    if (!Option(options, "video-out").empty())
    {
        videoOut = std::fopen(Option(options, "video-out").c_str(), "wb");
    }
    if (!Option(options, "audio-out").empty())
    {
        audioOut = std::fopen(Option(options, "audio-out").c_str(), "wb");
    }

    NdiSdkRecvSettings_t settings{};
    settings.source.name = sourceName.c_str();
    settings.source.url = url.c_str();
    settings.colorFormat = NDI_SDK_RECV_COLOR_COMPRESSED;
    settings.bandwidth = NDI_SDK_RECV_BANDWIDTH_HIGHEST;
    settings.allowVideoFields = true;
    settings.name = "ndi-standin-tool";
    NdiSdkRecv* receiver = NDIlib_recv_create_v4(&settings);
    if (receiver == nullptr)
    {
        std::fprintf(stderr, "the receiver could not be created\n");
        return 2;
    }
    long videoFrames = 0;
    long audioFrames = 0;
    long metadataFrames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Number(options, "timeout", 20));
    const bool counting = wantVideo > 0 || wantAudio > 0;
    while (!s_Quit.load() && std::chrono::steady_clock::now() < end &&
           (!counting || videoFrames < wantVideo || audioFrames < wantAudio))
    {
        NdiSdkVideoFrame_t video;
        NdiSdkAudioFrame_t audio;
        NdiSdkMetadataFrame_t metadata;
        // 100 ms captures keep the quit flag and the deadline checked about ten times a second
        // even when no frames come.
        const NdiSdkFrameType_e type = NDIlib_recv_capture_v3(receiver, &video, &audio, &metadata, 100);
        if (type == NDI_SDK_FRAME_VIDEO)
        {
            ++videoFrames;
            const std::string fourcc = FourccText(video.fourcc);
            NdiSdkCompressedPacket_t packet;
            const bool hevc = video.fourcc == NDI_SDK_FOURCC_HEVC || video.fourcc == NDI_SDK_FOURCC_HEVC_LOWER;
            if (video.fourcc == NDI_SDK_FOURCC_H264 || video.fourcc == NDI_SDK_FOURCC_H264_LOWER || hevc)
            {
                // For compressed video strideOrSize holds the byte count, which bounds the parse.
                if (NdiSdkReadCompressedPacket(video.data, static_cast<uint64_t>(video.strideOrSize), &packet))
                {
                    if (!quiet)
                    {
                        std::printf("video fourcc=%s size=%dx%d rate=%d/%d pts=%lld dts=%lld flags=%u payload=%u "
                                    "extra=%u nals=%s extra-nals=%s\n",
                                    fourcc.c_str(), video.width, video.height, video.frameRateN, video.frameRateD,
                                    static_cast<long long>(packet.pts), static_cast<long long>(packet.dts),
                                    packet.flags, packet.payloadSize, packet.extraSize,
                                    NalTypes(packet.payload, packet.payloadSize, hevc).c_str(),
                                    NalTypes(packet.extra, packet.extraSize, hevc).c_str());
                    }
                    if (videoOut != nullptr)
                    {
                        std::fwrite(packet.payload, 1, packet.payloadSize, videoOut);
                    }
                }
                else if (!quiet)
                {
                    std::printf("video fourcc=%s malformed bytes=%d\n", fourcc.c_str(), video.strideOrSize);
                }
            }
            else if (!quiet)
            {
                std::printf("video fourcc=%s size=%dx%d stride=%d\n", fourcc.c_str(), video.width, video.height,
                            video.strideOrSize);
            }
            NDIlib_recv_free_video_v2(receiver, &video);
        }
        else if (type == NDI_SDK_FRAME_AUDIO)
        {
            ++audioFrames;
            NdiSdkCompressedPacket_t packet;
            if (audio.fourcc == NDI_SDK_FOURCC_COMPRESSED_AUDIO &&
                NdiSdkReadCompressedPacket(audio.data, static_cast<uint64_t>(audio.channelStrideOrSize), &packet))
            {
                if (!quiet)
                {
                    std::printf("audio fourcc=255 rate=%d channels=%d samples=%d pts=%lld flags=%u payload=%u "
                                "extra=%u config=%02X%02X\n",
                                audio.sampleRate, audio.channels, audio.samples, static_cast<long long>(packet.pts),
                                packet.flags, packet.payloadSize, packet.extraSize,
                                packet.extraSize > 0 ? packet.extra[0] : 0, packet.extraSize > 1 ? packet.extra[1] : 0);
                }
                if (audioOut != nullptr)
                {
                    WriteAdts(audioOut, packet);
                }
            }
            else if (!quiet)
            {
                std::printf("audio fourcc=%s rate=%d channels=%d samples=%d stride=%d\n",
                            FourccText(audio.fourcc).c_str(), audio.sampleRate, audio.channels, audio.samples,
                            audio.channelStrideOrSize);
            }
            NDIlib_recv_free_audio_v3(receiver, &audio);
        }
        else if (type == NDI_SDK_FRAME_METADATA)
        {
            ++metadataFrames;
            if (!quiet)
            {
                std::printf("metadata length=%d\n", metadata.length);
            }
            NDIlib_recv_free_metadata(receiver, &metadata);
        }
        // Flushing after each capture keeps the output line by line when standard output is a
        // pipe.
        std::fflush(stdout);
    }
    NDIlib_recv_destroy(receiver);
    if (videoOut != nullptr)
    {
        std::fclose(videoOut);
    }
    if (audioOut != nullptr)
    {
        std::fclose(audioOut);
    }
    std::printf("received %ld video frames, %ld audio frames and %ld metadata frames\n", videoFrames, audioFrames,
                metadataFrames);
    return counting && videoFrames >= wantVideo && audioFrames >= wantAudio ? 0 : (counting ? 1 : 0);
}

// ---- list ------------------------------------------------------------------------------------
int List(const Options_t& options)
{
    const std::string groups = Option(options, "groups");
    NdiSdkFindSettings_t settings{};
    settings.showLocalSources = true;
    settings.groups = groups.empty() ? nullptr : groups.c_str();
    NdiSdkFind* finder = NDIlib_find_create_v3(&settings);
    if (finder == nullptr)
    {
        std::fprintf(stderr, "the finder could not be created\n");
        return 2;
    }
    // One wait of --wait milliseconds, 2000 by default, then whatever the finder holds is printed,
    // whether or not anything changed.
    NDIlib_find_wait_for_sources(finder, static_cast<uint32_t>(Number(options, "wait", 2000)));
    uint32_t count = 0;
    const NdiSdkSource_t* sources = NDIlib_find_get_current_sources(finder, &count);
    for (uint32_t i = 0; i < count; ++i)
    {
        std::printf("%s\t%s\n", sources[i].name, sources[i].url);
    }
    NDIlib_find_destroy(finder);
    return 0;
}
} // namespace

// Fewer than two arguments, an unknown command or bad options give status 2; options are parsed
// before NDIlib_initialize, so a parse failure returns without the library ever being started.
int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s send|recv|list [options]\n", argv[0]);
        return 2;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // With SIGPIPE ignored, writing to a socket whose peer has gone returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string command = argv[1];
    Options_t options;
    // Only --quiet is a flag; every other option takes a value.
    if (!ParseOptions(argc, argv, 2, {"quiet"}, options))
    {
        return 2;
    }
    NDIlib_initialize();
    int status = 2;
    if (command == "send")
    {
        status = Send(options);
    }
    else if (command == "recv")
    {
        status = Receive(options);
    }
    else if (command == "list")
    {
        status = List(options);
    }
    else
    {
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
    }
    // This single destroy matches the single initialize above, whichever command ran.
    NDIlib_destroy();
    return status;
}
