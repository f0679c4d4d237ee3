// Receivers: one connection to one sender, found by URL or by name, made again whenever it is
// lost. Frames are read on the caller's thread inside NDIlib_recv_capture_v3.

#include "NdiSdkInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace NdiStandin;

namespace
{
// A receiver that finds no sender tries again after this long.
const uint64_t CONNECT_RETRY_MS = 50;

// One received frame. data and metadata are owned here until capture releases them to the caller,
// who frees them through the NDIlib_recv_free_* calls.
struct Frame_t
{
    FramePacket_t head{};
    std::unique_ptr<uint8_t[]> data;
    std::unique_ptr<char[]> metadata;
    // For FLTp audio this is the repacked size; otherwise it is dataSize.
    uint64_t size = 0;       // bytes at data
    int32_t strideOrSize = 0; // as handed out
};

// Receives one packet into `buffer`; its size, or -1 when the connection ended or broke, or 0
// when nothing came within the time.
ssize_t ReceivePacket(int fd, uint8_t* buffer, size_t size, int timeoutMs)
{
    // A timeout of 0 polls once. EINTR restarts the poll with the full timeout.
    pollfd entry{fd, POLLIN, 0};
    for (;;)
    {
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        if (ready <= 0)
        {
            return ready == 0 ? 0 : -1;
        }
        iovec part{buffer, size};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // MSG_DONTWAIT because poll already reported data; EAGAIN goes back to poll.
        const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
        {
            continue;
        }
        // recvmsg returning 0 means the peer closed. A packet larger than `size` arrives cut short
        // with MSG_TRUNC, and it is treated as a broken connection rather than handed on partly.
        if (got <= 0 || (message.msg_flags & MSG_TRUNC) != 0)
        {
            return -1;
        }
        return got;
    }
}
} // namespace

// One receiver. It follows one source, chosen by URL or by name, and sends it hello and tally
// packets. Frames are read into Frame_t by ReadFrame under readLock.
struct NdiSdkRecv
{
    Settings_t settings;
    std::string sourceName;
    std::string sourceUrl;
    std::string receiverName;
    int32_t colorFormat = NDI_SDK_RECV_COLOR_UNCOMPRESSED;
    int32_t bandwidth = NDI_SDK_RECV_BANDWIDTH_HIGHEST;

    // Capture, connecting and dropping; taken before stateLock.
    std::mutex readLock;
    // The descriptor as the tally sees it, and the tally.
    std::mutex stateLock;
    // Changed only by TryConnect and Drop, both holding readLock and stateLock, so holding either
    // lock is enough to read it.
    int fd = -1;
    NdiSdkTally_t tally{false, false};

    // Time of the last attempt; while failedBefore is set, TryConnect runs at most once per
    // CONNECT_RETRY_MS.
    uint64_t lastFailureMs = 0;
    bool failedBefore = false;
    // Frames handed to the caller, counted for dropConnectionAfter; dropDone makes that drop
    // happen once per receiver.
    uint64_t framesDelivered = 0;
    bool dropDone = false;
    // Receive buffer reused across calls and sized in ReadFrame.
    std::vector<uint8_t> packet;

    std::string FindSenderId() const;
    void TryConnect();
    void Drop();
    // One whole frame; false when the connection broke or the sender broke the protocol.
    bool ReadFrame(Frame_t& frame, int firstTimeoutMs, bool& gotNothing);
};

// A valid URL wins. Otherwise the name must match exactly, and the first match in id order is
// taken. Empty when neither finds a sender.
std::string NdiSdkRecv::FindSenderId() const
{
    const std::string byUrl = IdOfUrl(sourceUrl.c_str());
    if (!byUrl.empty())
    {
        return byUrl;
    }
    for (const Announcement_t& announcement : ReadAnnouncements(settings.directory))
    {
        if (announcement.name == sourceName)
        {
            return announcement.id;
        }
    }
    return std::string();
}

void NdiSdkRecv::TryConnect()
{
    // Only failed attempts hold the next one back: a lost connection is tried again at once.
    const uint64_t now = NowMs();
    if (failedBefore && now - lastFailureMs < CONNECT_RETRY_MS)
    {
        return;
    }
    // Marked as failed before trying, so every early return below holds the next attempt back.
    failedBefore = true;
    lastFailureMs = now;
    const std::string id = FindSenderId();
    if (id.empty())
    {
        return;
    }
    // Blocking connect, limited to half a second by the send timeout ConnectToSender sets.
    const int connection = ConnectToSender(settings.directory, id, false);
    if (connection < 0)
    {
        return;
    }
    HelloPacket_t hello{};
    hello.kind = PACKET_HELLO;
    hello.version = PROTOCOL_VERSION;
    hello.colorFormat = colorFormat;
    hello.bandwidth = bandwidth;
    // Cut to MAX_NAME - 1 so the copy with its NUL fits in name.
    const std::string name = Printable(receiverName.c_str(), MAX_NAME - 1);
    std::memcpy(hello.name, name.c_str(), name.size() + 1);
    // stateLock is held from here until fd is set, so a set_tally arriving meanwhile waits and
    // then sends on the new connection. The tally sent below is the one current at connect.
    std::lock_guard<std::mutex> lock(stateLock);
    TallyPacket_t packetTally{};
    packetTally.kind = PACKET_TALLY;
    packetTally.onProgram = tally.onProgram ? 1 : 0;
    packetTally.onPreview = tally.onPreview ? 1 : 0;
    uint32_t welcome = 0;
    // Connected once the sender has answered: every frame it sends after that comes here.
    if (!SendPacket(connection, &hello, sizeof(hello), nullptr, 0, true) ||
        !SendPacket(connection, &packetTally, sizeof(packetTally), nullptr, 0, true) ||
        ReceivePacket(connection, reinterpret_cast<uint8_t*>(&welcome), sizeof(welcome), WELCOME_TIMEOUT_MS) !=
            static_cast<ssize_t>(sizeof(welcome)) ||
        welcome != PACKET_WELCOME)
    {
        // Any failed step closes the half-made connection and leaves fd at -1.
        close(connection);
        return;
    }
    fd = connection;
    failedBefore = false;
}

void NdiSdkRecv::Drop()
{
    std::lock_guard<std::mutex> lock(stateLock);
    if (fd >= 0)
    {
        close(fd);
        fd = -1;
    }
}

bool NdiSdkRecv::ReadFrame(Frame_t& frame, int firstTimeoutMs, bool& gotNothing)
{
    gotNothing = false;
    // Leaves room above the largest data packet (a 4-byte kind plus DATA_CHUNK) and above
    // FramePacket_t. Anything larger comes back from ReceivePacket as -1.
    packet.resize(DATA_CHUNK + 64);
    ssize_t got = ReceivePacket(fd, packet.data(), packet.size(), firstTimeoutMs);
    // A timeout before the header is not an error; capture then returns NDI_SDK_FRAME_NONE.
    if (got == 0)
    {
        gotNothing = true;
        return true;
    }
    uint32_t kind = 0;
    if (got >= static_cast<ssize_t>(sizeof(kind)))
    {
        std::memcpy(&kind, packet.data(), sizeof(kind));
    }
    // The first packet must be exactly one frame header, so a stray data packet fails here and the
    // connection is dropped.
    if (got != static_cast<ssize_t>(sizeof(FramePacket_t)) || kind != PACKET_FRAME)
    {
        return false;
    }
    std::memcpy(&frame.head, packet.data(), sizeof(frame.head));
    const FramePacket_t& head = frame.head;
    const uint64_t total = head.dataSize + head.metadataSize;
    // Frames with no data are refused, and total is bounded by MAX_FRAME_BYTES before the
    // allocation below.
    if (head.frameType < NDI_SDK_FRAME_VIDEO || head.frameType > NDI_SDK_FRAME_METADATA || total > MAX_FRAME_BYTES ||
        head.dataSize == 0)
    {
        return false;
    }
    // One extra byte for the NUL written after the data of metadata frames.
    std::unique_ptr<uint8_t[]> wire(new uint8_t[total + 1]);
    uint64_t filled = 0;
    while (filled < total)
    {
        got = ReceivePacket(fd, packet.data(), packet.size(), SEND_TIMEOUT_MS);
        // A data packet must carry at least one byte after its kind.
        if (got <= static_cast<ssize_t>(sizeof(kind)))
        {
            return false;
        }
        std::memcpy(&kind, packet.data(), sizeof(kind));
        const uint64_t chunk = static_cast<uint64_t>(got) - sizeof(kind);
        // A chunk that would pass total is refused, so wire cannot overflow and the loop ends
        // exactly at total.
        if (kind != PACKET_DATA || chunk > total - filled)
        {
            return false;
        }
        std::memcpy(wire.get() + filled, packet.data() + sizeof(kind), chunk);
        filled += chunk;
    }
    // Per-frame metadata follows the data in the same stream, at bytes dataSize up to total.
    if (head.metadataSize != 0)
    {
        frame.metadata.reset(new char[head.metadataSize + 1]);
        std::memcpy(frame.metadata.get(), wire.get() + head.dataSize, head.metadataSize);
        frame.metadata[head.metadataSize] = '\0';
    }
    frame.size = head.dataSize;
    // For frames without a known layout, strideOrSize is the data size clipped to INT32_MAX.
    frame.strideOrSize = static_cast<int32_t>(std::min<uint64_t>(head.dataSize, INT32_MAX));
    if (head.frameType == NDI_SDK_FRAME_VIDEO)
    {
        if (HasVideoLayout(head.fourcc))
        {
            // The stride must describe exactly the bytes sent. VideoDataSize gives 0 for an
            // impossible description, which never equals the nonzero dataSize.
            if (VideoDataSize(head.fourcc, head.strideOrSize, head.height) != head.dataSize)
            {
                return false;
            }
            frame.strideOrSize = head.strideOrSize;
        }
    }
    else if (head.frameType == NDI_SDK_FRAME_AUDIO && head.fourcc == NDI_SDK_FOURCC_FLTP)
    {
        // Example: 2 channels of 480 samples give a plane of 1920 bytes, so dataSize must be 3840.
        // Each plane is copied to offset c * stride in a zeroed buffer, and any padding stays
        // zero.
        const int32_t channels = head.height;
        const int32_t samples = head.frameRateN;
        const uint64_t plane = static_cast<uint64_t>(samples > 0 ? samples : 0) * 4;
        if (channels <= 0 || plane == 0 || plane * static_cast<uint64_t>(channels) != head.dataSize)
        {
            return false;
        }
        const int32_t stride = ReceiverChannelStride(samples);
        frame.size = static_cast<uint64_t>(stride) * static_cast<uint64_t>(channels);
        // stride * channels can exceed what was sent, so it is bounded again.
        if (frame.size > MAX_FRAME_BYTES)
        {
            return false;
        }
        frame.data.reset(new uint8_t[frame.size]());
        for (int32_t c = 0; c < channels; ++c)
        {
            std::memcpy(frame.data.get() + static_cast<uint64_t>(c) * static_cast<uint64_t>(stride),
                        wire.get() + static_cast<uint64_t>(c) * plane, plane);
        }
        frame.strideOrSize = stride;
        return true;
    }
    wire[head.dataSize] = 0; // metadata texts end in a NUL for the caller
    frame.data = std::move(wire);
    return true;
}

// settings is required. One connection attempt is made here; the receiver is returned even when no
// sender answers, and capture and get_no_connections try again later.
extern "C" NdiSdkRecv* NDIlib_recv_create_v4(const NdiSdkRecvSettings_t* settings)
{
    if (!RequireLibrary("NDIlib_recv_create_v4") || settings == nullptr)
    {
        return nullptr;
    }
    Settings_t environment = ReadSettings();
    if (environment.recvCreateNull)
    {
        return nullptr;
    }
    std::string reason;
    if (!PrepareDirectory(environment.directory, reason))
    {
        Log("receiver not created: the directory %s %s", environment.directory.c_str(), reason.c_str());
        return nullptr;
    }
    NdiSdkRecv* receiver = new NdiSdkRecv;
    receiver->settings = environment;
    receiver->sourceName = settings->source.name != nullptr ? settings->source.name : "";
    receiver->sourceUrl = settings->source.url != nullptr ? settings->source.url : "";
    receiver->receiverName = settings->name != nullptr ? settings->name : "";
    receiver->colorFormat = settings->colorFormat;
    receiver->bandwidth = settings->bandwidth;
    {
        std::lock_guard<std::mutex> lock(receiver->readLock);
        receiver->TryConnect();
    }
    AddLiveObject();
    return receiver;
}

extern "C" void NDIlib_recv_destroy(NdiSdkRecv* receiver)
{
    if (receiver == nullptr)
    {
        return;
    }
    {
        // Takes readLock first, so a capture in progress finishes before the connection is closed.
        std::lock_guard<std::mutex> lock(receiver->readLock);
        receiver->Drop();
    }
    RemoveLiveObject();
    delete receiver;
}

// The tally is stored even without a connection, and TryConnect sends it on the next one. The send
// does not wait and its result is ignored; the call returns true whenever the arguments are valid
// and the library is live.
extern "C" bool NDIlib_recv_set_tally(NdiSdkRecv* receiver, const NdiSdkTally_t* tally)
{
    if (receiver == nullptr || tally == nullptr || !RequireLibrary("NDIlib_recv_set_tally"))
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(receiver->stateLock);
    receiver->tally = *tally;
    if (receiver->fd >= 0)
    {
        TallyPacket_t packet{};
        packet.kind = PACKET_TALLY;
        packet.onProgram = tally->onProgram ? 1 : 0;
        packet.onPreview = tally->onPreview ? 1 : 0;
        SendPacket(receiver->fd, &packet, sizeof(packet), nullptr, 0, false);
    }
    return true;
}

extern "C" int NDIlib_recv_get_no_connections(NdiSdkRecv* receiver)
{
    if (receiver == nullptr || !RequireLibrary("NDIlib_recv_get_no_connections"))
    {
        return 0;
    }
    // May try to connect, within the retry throttle; returns 1 while connected, otherwise 0.
    std::lock_guard<std::mutex> lock(receiver->readLock);
    if (receiver->fd < 0)
    {
        receiver->TryConnect();
    }
    return receiver->fd >= 0 ? 1 : 0;
}

extern "C" NdiSdkFrameType_e NDIlib_recv_capture_v3(NdiSdkRecv* receiver, NdiSdkVideoFrame_t* video,
                                                    NdiSdkAudioFrame_t* audio, NdiSdkMetadataFrame_t* metadata,
                                                    uint32_t timeoutMs)
{
    if (receiver == nullptr || !RequireLibrary("NDIlib_recv_capture_v3"))
    {
        return NDI_SDK_FRAME_ERROR;
    }
    std::lock_guard<std::mutex> lock(receiver->readLock);
    // remaining is computed again on each turn. Once the deadline has passed it is 0, so ReadFrame
    // only checks for data already waiting.
    const uint64_t deadline = NowMs() + timeoutMs;
    for (;;)
    {
        const uint64_t now = NowMs();
        const int remaining = now < deadline ? static_cast<int>(deadline - now) : 0;
        if (receiver->fd < 0)
        {
            receiver->TryConnect();
            if (receiver->fd < 0)
            {
                if (remaining == 0)
                {
                    return NDI_SDK_FRAME_NONE;
                }
                // Sleeps no longer than the retry interval, so the next TryConnect is not held
                // back.
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::min<int>(remaining, static_cast<int>(CONNECT_RETRY_MS))));
                continue;
            }
        }
        Frame_t frame;
        bool gotNothing = false;
        if (!receiver->ReadFrame(frame, remaining, gotNothing))
        {
            // The sender went away or sent something this receiver does not understand.
            receiver->Drop();
            // The next turn reconnects at once, because the earlier successful connect cleared
            // failedBefore.
            continue;
        }
        if (gotNothing)
        {
            return NDI_SDK_FRAME_NONE;
        }
        const FramePacket_t& head = frame.head;
        // A frame type the caller gave no destination for is read and thrown away, and the loop
        // waits for another within the same deadline.
        if ((head.frameType == NDI_SDK_FRAME_VIDEO && video == nullptr) ||
            (head.frameType == NDI_SDK_FRAME_AUDIO && audio == nullptr) ||
            (head.frameType == NDI_SDK_FRAME_METADATA && metadata == nullptr))
        {
            continue;
        }
        ++receiver->framesDelivered;
        // When dropConnectionAfter is set, the connection is closed once after that many frames.
        // The current frame is still returned, and the next capture reconnects.
        if (receiver->settings.dropConnectionAfter != 0 && !receiver->dropDone &&
            receiver->framesDelivered >= receiver->settings.dropConnectionAfter)
        {
            receiver->dropDone = true;
            receiver->Drop();
        }
        // Applies only when the setting is on, to video or audio frames with a compressed FourCC
        // and at least NDI_SDK_COMPRESSED_HEADER_SIZE bytes of data.
        if (receiver->settings.oversizeCompressedHeader && IsCompressedFourcc(head.fourcc) &&
            frame.size >= NDI_SDK_COMPRESSED_HEADER_SIZE && head.frameType != NDI_SDK_FRAME_METADATA)
        {
            NdiSdkWriteLe(frame.data.get() + 36, frame.size, 4); // the payload alone claims every byte
        }
        switch (head.frameType)
        {
        case NDI_SDK_FRAME_VIDEO:
            *video = NdiSdkVideoFrame_t{};
            video->width = head.width;
            video->height = head.height;
            video->fourcc = head.fourcc;
            video->frameRateN = head.frameRateN;
            video->frameRateD = head.frameRateD;
            video->pictureAspectRatio = head.pictureAspectRatio;
            video->frameFormatType = head.frameFormatType;
            video->timecode = head.timecode;
            video->timestamp = head.timestamp;
            video->strideOrSize = frame.strideOrSize;
            // Ownership passes to the caller, who frees it with NDIlib_recv_free_video_v2.
            video->data = frame.data.release();
            video->metadata = frame.metadata.release();
            return NDI_SDK_FRAME_VIDEO;
        case NDI_SDK_FRAME_AUDIO:
            *audio = NdiSdkAudioFrame_t{};
            audio->sampleRate = head.width;
            audio->channels = head.height;
            audio->samples = head.frameRateN;
            audio->fourcc = head.fourcc;
            audio->timecode = head.timecode;
            audio->timestamp = head.timestamp;
            audio->channelStrideOrSize = frame.strideOrSize;
            audio->data = frame.data.release();
            audio->metadata = frame.metadata.release();
            return NDI_SDK_FRAME_AUDIO;
        default:
            *metadata = NdiSdkMetadataFrame_t{};
            // The length excludes the NUL that ReadFrame appended.
            metadata->length = frame.strideOrSize;
            metadata->timecode = head.timecode;
            metadata->data = reinterpret_cast<char*>(frame.data.release());
            return NDI_SDK_FRAME_METADATA;
        }
    }
}

// Frees with delete[], matching the new[] in ReadFrame. The receiver argument is not used, and a
// null frame is ignored.
extern "C" void NDIlib_recv_free_video_v2(NdiSdkRecv*, const NdiSdkVideoFrame_t* video)
{
    if (video != nullptr)
    {
        delete[] video->data;
        delete[] video->metadata;
    }
}

extern "C" void NDIlib_recv_free_audio_v3(NdiSdkRecv*, const NdiSdkAudioFrame_t* audio)
{
    if (audio != nullptr)
    {
        delete[] audio->data;
        delete[] audio->metadata;
    }
}

extern "C" void NDIlib_recv_free_metadata(NdiSdkRecv*, const NdiSdkMetadataFrame_t* metadata)
{
    if (metadata != nullptr)
    {
        delete[] metadata->data;
    }
}
