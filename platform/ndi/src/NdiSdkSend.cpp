// Senders: a listening socket and an announcement file in the directory, a service thread that
// takes connections and reads what receivers tell (hello, tally), and frames written to every
// receiver that wants them on the caller's thread.

#include "NdiSdkInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace NdiStandin;

namespace
{
// Each sender binds a Unix seqpacket socket named after its id, writes an announcement, and starts
// a thread running ServiceLoop. That thread accepts connections, marks one ready once a matching
// hello has been answered with a welcome, records tally, and closes connections flagged dead. The
// send calls run on the caller's thread under sendLock and pass a frame head and its data pieces
// to Transmit, which writes to ready connections under connectionLock. Asynchronous video is only
// held as pending and goes out on the next asynchronous call or on destroy, so the caller's
// buffers are read then. The counter gives each sender of a process a distinct id, starting at 1.
std::atomic<uint64_t> s_NextSender{1};

// One contiguous span of caller memory to send; nothing here frees it.
struct Piece_t
{
    const uint8_t* data;
    uint64_t size;
};

// Every field is read and written only under the sender's connectionLock, or after the service
// thread has been joined.
struct Connection_t
{
    int fd = -1;
    bool ready = false; // hello received
    bool dead = false;  // to be closed by the service thread
    // Replaced by the value in the receiver's hello; frames only go to ready connections, so this
    // default is never used to pick frames.
    int32_t bandwidth = NDI_SDK_RECV_BANDWIDTH_HIGHEST;
    NdiSdkTally_t tally{false, false};
};

// Metadata-only receivers get only metadata frames, audio-only receivers get everything but video,
// and any other value, including one not known here, gets every frame type.
bool Wants(int32_t bandwidth, uint32_t frameType)
{
    if (bandwidth == NDI_SDK_RECV_BANDWIDTH_METADATA_ONLY)
    {
        return frameType == NDI_SDK_FRAME_METADATA;
    }
    if (bandwidth == NDI_SDK_RECV_BANDWIDTH_AUDIO_ONLY)
    {
        return frameType != NDI_SDK_FRAME_VIDEO;
    }
    return true;
}

int64_t Timecode(int64_t given)
{
    // The synthesize sentinel becomes the current time in 100 ns units; any other value passes
    // through unchanged.
    return given == NDI_SDK_TIMECODE_SYNTHESIZE ? Now100ns() : given;
}

// The pieces of a scatter list; false for a negative size or a frame too large to carry.
bool ScatterPieces(const NdiSdkScatter_t* scatter, std::vector<Piece_t>& pieces)
{
    uint64_t total = 0;
    // The list ends at the first null piece pointer, so sizes needs an entry for every piece
    // before it; zero-size pieces are kept.
    for (size_t i = 0; scatter->pieces[i] != nullptr; ++i)
    {
        if (scatter->sizes[i] < 0)
        {
            return false;
        }
        pieces.push_back({scatter->pieces[i], static_cast<uint64_t>(scatter->sizes[i])});
        total += static_cast<uint64_t>(scatter->sizes[i]);
        // Checked after each addition; each size fits in an int32, so the running total cannot
        // wrap before it passes the limit. On failure the pieces already pushed stay in the vector
        // and callers drop it.
        if (total > MAX_FRAME_BYTES)
        {
            return false;
        }
    }
    return true;
}
} // namespace

struct NdiSdkSend
{
    // Read from the environment at creation; the directory here is reused by destroy to find the
    // files to remove.
    Settings_t settings;
    // "<pid>-<counter>", for example "4321-2" for the second sender of process 4321; it names both
    // the socket and the announcement.
    std::string id;
    std::string name;
    std::string groups;
    std::string url;
    // Points into name and url, so those strings must not change while the sender lives.
    NdiSdkSource_t source{nullptr, nullptr};
    int listenFd = -1;
    // Self-pipe: writing to the end at index 1 makes the service thread's poll return.
    int wake[2] = {-1, -1};
    std::thread service;
    std::atomic<bool> stopping{false};

    // Guards connections and every field of each connection. Send calls take it inside sendLock,
    // and the service thread never takes sendLock, so the order is always sendLock then
    // connectionLock.
    std::mutex connectionLock;
    // Notified when a connection becomes ready or a ready one is removed;
    // NDIlib_send_get_no_connections waits on it.
    std::condition_variable connectionChange;
    std::vector<Connection_t> connections;

    // Serialises the send calls; guards the pending asynchronous frame.
    std::mutex sendLock;
    bool hasPending = false;
    // A copy of the frame description only; its data pointer still refers to the caller's buffer.
    NdiSdkVideoFrame_t pending{};
    // The caller's scatter itself, not a copy, so its arrays and pieces are read when the frame is
    // flushed.
    const NdiSdkScatter_t* pendingScatter = nullptr;
    // Makes the dropped-frame log appear at most once per sender.
    bool layoutReported = false;

    void Wake()
    {
        const char byte = 1;
        // The pipe is non-blocking; if it is full the write fails, which is harmless because poll
        // already has bytes to wake on.
        ssize_t ignored = write(wake[1], &byte, 1);
        (void)ignored;
    }

    void ServiceLoop();
    void Transmit(const FramePacket_t& head, const std::vector<Piece_t>& pieces, const char* metadata);
    void FlushPending();
};

void NdiSdkSend::ServiceLoop()
{
    // Rebuilt on every pass because connections come and go: index 0 is the wake pipe, index 1 the
    // listening socket, and each later index is one connection.
    std::vector<pollfd> fds;
    // One byte more than any expected packet would do; a seqpacket message too long for it arrives
    // truncated to the buffer size, fails every exact-size test below, and closes the connection.
    uint8_t buffer[sizeof(HelloPacket_t) + 64];
    while (!stopping.load())
    {
        fds.clear();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(connectionLock);
            for (const Connection_t& connection : connections)
            {
                fds.push_back({connection.fd, POLLIN, 0});
            }
        }
        // Waits without a timeout; only Wake, a new connection or receiver traffic ends it. Any
        // error other than EINTR ends the thread.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        {
            break;
        }
        if (fds[0].revents != 0)
        {
            // Drains every byte so the next poll does not return at once for the same wake.
            while (read(wake[0], buffer, sizeof(buffer)) > 0)
            {
            }
        }
        // Held to the end of the pass, so Transmit cannot write while connections are read,
        // answered or erased.
        std::lock_guard<std::mutex> lock(connectionLock);
        bool changed = false;
        if ((fds[1].revents & POLLIN) != 0)
        {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
            {
                // Splits the millisecond timeout into seconds and microseconds, e.g. 2500 ms gives
                // {2, 500000}; blocking writes to a stalled receiver then fail instead of hanging.
                timeval timeout{SEND_TIMEOUT_MS / 1000, (SEND_TIMEOUT_MS % 1000) * 1000};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
                const int bufferSize = 1 << 20;
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
                Connection_t connection;
                connection.fd = fd;
                // Not ready yet, and its descriptor is only polled from the next pass on.
                connections.push_back(connection);
            }
        }
        for (size_t i = 2; i < fds.size(); ++i)
        {
            if (fds[i].revents == 0)
            {
                continue;
            }
            // Matched by descriptor rather than by position in fds.
            auto it = std::find_if(connections.begin(), connections.end(),
                                   [&](const Connection_t& c) { return c.fd == fds[i].fd; });
            if (it == connections.end())
            {
                continue;
            }
            // Reads every queued message until the socket would block; each recv returns exactly
            // one seqpacket message.
            for (;;)
            {
                const ssize_t got = recv(it->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                {
                    break;
                }
                // Zero means the receiver closed its end; any other error also drops the
                // connection.
                if (got <= 0)
                {
                    it->dead = true;
                    break;
                }
                uint32_t kind = 0;
                // A message shorter than four bytes leaves kind at 0.
                if (static_cast<size_t>(got) >= sizeof(kind))
                {
                    std::memcpy(&kind, buffer, sizeof(kind));
                }
                // A hello must be exactly the packet's size. A second hello on a ready connection
                // sends another welcome and replaces the bandwidth.
                if (kind == PACKET_HELLO && static_cast<size_t>(got) == sizeof(HelloPacket_t))
                {
                    HelloPacket_t hello;
                    std::memcpy(&hello, buffer, sizeof(hello));
                    if (hello.version != PROTOCOL_VERSION)
                    {
                        it->dead = true;
                        break;
                    }
                    it->bandwidth = hello.bandwidth;
                    // Frames are sent under this lock only to ready receivers: the welcome is
                    // the first packet a receiver gets.
                    const uint32_t welcome = PACKET_WELCOME;
                    // Blocking send, limited by the send timeout set at accept.
                    if (!SendPacket(it->fd, &welcome, sizeof(welcome), nullptr, 0, false))
                    {
                        it->dead = true;
                        break;
                    }
                    // Only now may Transmit send frames to this connection.
                    it->ready = true;
                    changed = true;
                }
                else if (kind == PACKET_TALLY && static_cast<size_t>(got) == sizeof(TallyPacket_t))
                {
                    TallyPacket_t tally;
                    std::memcpy(&tally, buffer, sizeof(tally));
                    // Any non-zero byte counts as true.
                    it->tally.onProgram = tally.onProgram != 0;
                    it->tally.onPreview = tally.onPreview != 0;
                }
                else
                {
                    it->dead = true; // not a receiver of this protocol
                    break;
                }
            }
        }
        // The only place connection descriptors are closed while the sender runs.
        for (auto it = connections.begin(); it != connections.end();)
        {
            if (it->dead)
            {
                // Only a ready connection was counted by NDIlib_send_get_no_connections, so only
                // its loss needs a notify.
                changed = changed || it->ready;
                close(it->fd);
                it = connections.erase(it);
            }
            else
            {
                ++it;
            }
        }
        if (changed)
        {
            connectionChange.notify_all();
        }
    }
}

// Runs with sendLock held by the caller and then takes connectionLock, so the service thread
// cannot accept or read while a frame is being written.
void NdiSdkSend::Transmit(const FramePacket_t& head, const std::vector<Piece_t>& pieces, const char* metadata)
{
    std::lock_guard<std::mutex> lock(connectionLock);
    bool lost = false;
    for (Connection_t& connection : connections)
    {
        if (!connection.ready || connection.dead || !Wants(connection.bandwidth, head.frameType))
        {
            continue;
        }
        const uint32_t dataKind = PACKET_DATA;
        // Each frame goes out as the head, then the data packets for every piece in order, then
        // the metadata packets. Each data packet is the four-byte data kind followed by at most
        // DATA_CHUNK bytes; a piece of 2.5 chunks makes three packets.
        bool ok = SendPacket(connection.fd, &head, sizeof(head), nullptr, 0, true);
        for (size_t p = 0; ok && p < pieces.size(); ++p)
        {
            for (uint64_t offset = 0; ok && offset < pieces[p].size; offset += DATA_CHUNK)
            {
                const size_t chunk = static_cast<size_t>(std::min<uint64_t>(DATA_CHUNK, pieces[p].size - offset));
                ok = SendPacket(connection.fd, &dataKind, sizeof(dataKind), pieces[p].data + offset, chunk, true);
            }
        }
        // metadata must hold at least metadataSize bytes; when metadataSize is 0 this loop does
        // not run, so a null metadata is never read.
        for (uint64_t offset = 0; ok && offset < head.metadataSize; offset += DATA_CHUNK)
        {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(DATA_CHUNK, head.metadataSize - offset));
            ok = SendPacket(connection.fd, &dataKind, sizeof(dataKind), metadata + offset, chunk, true);
        }
        // A failed receiver is dropped but the frame still goes to the others.
        if (!ok)
        {
            // Only the service thread closes descriptors; shutting down makes its poll see the end.
            connection.dead = true;
            shutdown(connection.fd, SHUT_RDWR);
            lost = true;
        }
    }
    // Wakes the service thread so it removes the dead connections.
    if (lost)
    {
        Wake();
    }
}

// Must be called with sendLock held.
void NdiSdkSend::FlushPending()
{
    if (!hasPending)
    {
        return;
    }
    // Cleared before the checks, so an invalid frame is dropped rather than tried again.
    hasPending = false;
    std::vector<Piece_t> pieces;
    uint64_t total = 0;
    bool valid = true;
    if (pendingScatter != nullptr)
    {
        valid = ScatterPieces(pendingScatter, pieces);
        for (const Piece_t& piece : pieces)
        {
            total += piece.size;
        }
    }
    else
    {
        // Without a scatter list the whole frame is one piece whose size VideoDataSize gives from
        // the FourCC, stride or size, and height.
        total = VideoDataSize(pending.fourcc, pending.strideOrSize, pending.height);
        valid = pending.data != nullptr && total != 0 && total <= MAX_FRAME_BYTES;
        pieces.push_back({pending.data, total});
    }
    if (!valid)
    {
        if (!layoutReported)
        {
            layoutReported = true;
            Log("sender %s: a video frame whose data cannot be sent was dropped (FourCC 0x%08X)", name.c_str(),
                pending.fourcc);
        }
        return;
    }
    FramePacket_t head{};
    head.kind = PACKET_FRAME;
    head.frameType = NDI_SDK_FRAME_VIDEO;
    head.dataSize = total;
    // The metadata length excludes its terminator, unlike NDIlib_send_send_metadata, which counts
    // it.
    head.metadataSize = pending.metadata != nullptr ? static_cast<uint32_t>(std::strlen(pending.metadata)) : 0;
    head.fourcc = pending.fourcc;
    head.width = pending.width;
    head.height = pending.height;
    head.frameRateN = pending.frameRateN;
    head.frameRateD = pending.frameRateD;
    head.pictureAspectRatio = pending.pictureAspectRatio;
    head.frameFormatType = pending.frameFormatType;
    head.strideOrSize = pending.strideOrSize;
    head.timecode = Timecode(pending.timecode);
    head.timestamp = Now100ns();
    Transmit(head, pieces, pending.metadata);
    if (settings.poison)
    {
        // The caller may reuse these buffers from now on; whoever still relies on them reads this.
        for (const Piece_t& piece : pieces)
        {
            std::memset(const_cast<uint8_t*>(piece.data), 0xDD, piece.size);
        }
    }
}

extern "C" NdiSdkSend* NDIlib_send_create_v2(const NdiSdkSendSettings_t* settings)
{
    // A sender needs a non-empty name.
    if (!RequireLibrary("NDIlib_send_create_v2") || settings == nullptr || settings->name == nullptr ||
        settings->name[0] == '\0')
    {
        return nullptr;
    }
    Settings_t environment = ReadSettings();
    // An environment setting makes creation fail on purpose.
    if (environment.sendCreateNull)
    {
        return nullptr;
    }
    std::string reason;
    if (!PrepareDirectory(environment.directory, reason))
    {
        Log("sender not created: the directory %s %s", environment.directory.c_str(), reason.c_str());
        return nullptr;
    }
    std::unique_ptr<NdiSdkSend> sender(new NdiSdkSend);
    sender->settings = environment;
    sender->id = std::to_string(getpid()) + "-" + std::to_string(s_NextSender.fetch_add(1));
    sender->name = Printable(settings->name, MAX_NAME - 1);
    // Groups default to "public" when none or an empty string is given.
    sender->groups = Printable(settings->groups != nullptr && settings->groups[0] != '\0' ? settings->groups : "public",
                               MAX_NAME - 1);
    sender->url = std::string(URL_SCHEME) + sender->id;
    sender->source.name = sender->name.c_str();
    sender->source.url = sender->url.c_str();

    const std::string path = SocketPath(environment.directory, sender->id);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminator, hence the >= test.
    if (path.size() >= sizeof(address.sun_path))
    {
        Log("sender not created: the directory path %s is too long for a socket", environment.directory.c_str());
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Seqpacket keeps message boundaries, which ServiceLoop relies on to read one packet per recv.
    sender->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sender->listenFd < 0)
    {
        return nullptr;
    }
    unlink(path.c_str()); // left by an earlier process of the same id
    // The pipe is non-blocking so that neither Wake nor the drain in ServiceLoop can block.
    if (bind(sender->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(sender->listenFd, 64) != 0 || pipe2(sender->wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        Log("sender not created: %s", std::strerror(errno));
        close(sender->listenFd);
        unlink(path.c_str());
        return nullptr;
    }
    Announcement_t announcement;
    announcement.id = sender->id;
    announcement.name = sender->name;
    announcement.groups = sender->groups;
    announcement.url = sender->url;
    announcement.pid = getpid();
    if (!WriteAnnouncement(environment.directory, announcement))
    {
        Log("sender not created: cannot write its announcement in %s", environment.directory.c_str());
        close(sender->listenFd);
        close(sender->wake[0]);
        close(sender->wake[1]);
        unlink(path.c_str());
        return nullptr;
    }
    // The thread gets a raw pointer while unique_ptr still owns the sender; ownership passes to
    // the caller only once the thread exists.
    NdiSdkSend* raw = sender.get();
    try
    {
        sender->service = std::thread([raw] { raw->ServiceLoop(); });
    }
    catch (const std::exception&)
    {
        // A throw would leave the library through its C interface into the caller's thread.
        Log("sender not created: no thread could be made");
        // The announcement was already written, so it is removed along with the socket.
        unlink(AnnouncementPath(environment.directory, sender->id).c_str());
        close(sender->listenFd);
        close(sender->wake[0]);
        close(sender->wake[1]);
        unlink(path.c_str());
        return nullptr;
    }
    // Balanced by RemoveLiveObject in NDIlib_send_destroy.
    AddLiveObject();
    return sender.release();
}

extern "C" void NDIlib_send_destroy(NdiSdkSend* sender)
{
    if (sender == nullptr)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sender->sendLock);
        // A pending frame is sent only while the library is still initialised; otherwise it is
        // dropped.
        if (NdiStandin_GetInitCount() > 0)
        {
            sender->FlushPending();
        }
    }
    // The announcement goes first, so the directory stops listing the sender before its socket
    // closes.
    unlink(AnnouncementPath(sender->settings.directory, sender->id).c_str());
    // Set before the wake, so the loop sees it as soon as poll returns.
    sender->stopping.store(true);
    sender->Wake();
    // After the join no other thread touches connections, so they are closed without the lock.
    sender->service.join();
    for (Connection_t& connection : sender->connections)
    {
        close(connection.fd);
    }
    close(sender->listenFd);
    close(sender->wake[0]);
    close(sender->wake[1]);
    unlink(SocketPath(sender->settings.directory, sender->id).c_str());
    RemoveLiveObject();
    delete sender;
}

extern "C" void NDIlib_send_send_video_async_v2(NdiSdkSend* sender, const NdiSdkVideoFrame_t* video)
{
    if (sender == nullptr || !RequireLibrary("NDIlib_send_send_video_async_v2"))
    {
        return;
    }
    std::lock_guard<std::mutex> lock(sender->sendLock);
    // Each call first sends the frame held from the previous call; a null frame only flushes.
    sender->FlushPending();
    if (video != nullptr)
    {
        sender->pending = *video;
        sender->pendingScatter = nullptr;
        sender->hasPending = true;
    }
}

extern "C" void NDIlib_send_send_video_scatter_async(NdiSdkSend* sender, const NdiSdkVideoFrame_t* video,
                                                     const NdiSdkScatter_t* scatter)
{
    if (sender == nullptr || !RequireLibrary("NDIlib_send_send_video_scatter_async"))
    {
        return;
    }
    std::lock_guard<std::mutex> lock(sender->sendLock);
    sender->FlushPending();
    // A call with any of these null just flushes the earlier frame and leaves nothing pending.
    if (video != nullptr && scatter != nullptr && scatter->pieces != nullptr && scatter->sizes != nullptr)
    {
        sender->pending = *video;
        sender->pendingScatter = scatter;
        sender->hasPending = true;
    }
}

namespace
{
// Audio reuses the video fields of the head: width carries the sample rate, height the channel
// count and frameRateN the samples per channel.
FramePacket_t AudioHead(const NdiSdkAudioFrame_t* audio, uint64_t dataSize, int32_t strideOrSize)
{
    FramePacket_t head{};
    head.kind = PACKET_FRAME;
    head.frameType = NDI_SDK_FRAME_AUDIO;
    head.dataSize = dataSize;
    head.metadataSize = audio->metadata != nullptr ? static_cast<uint32_t>(std::strlen(audio->metadata)) : 0;
    head.fourcc = audio->fourcc;
    head.width = audio->sampleRate;
    head.height = audio->channels;
    head.frameRateN = audio->samples;
    head.strideOrSize = strideOrSize;
    head.timecode = Timecode(audio->timecode);
    head.timestamp = Now100ns();
    return head;
}
} // namespace

extern "C" void NDIlib_send_send_audio_v3(NdiSdkSend* sender, const NdiSdkAudioFrame_t* audio)
{
    if (sender == nullptr || audio == nullptr || audio->data == nullptr || !RequireLibrary("NDIlib_send_send_audio_v3"))
    {
        return;
    }
    std::vector<Piece_t> pieces;
    uint64_t total = 0;
    int32_t strideOrSize = audio->channelStrideOrSize;
    if (audio->fourcc == NDI_SDK_FOURCC_FLTP)
    {
        // Four bytes per float sample, computed in 64 bits. With 480 samples a plane is 1920
        // bytes; two channels at stride 2048 become two pieces of 1920, a total of 3840, and 1920
        // goes out as the stride.
        const int64_t plane = static_cast<int64_t>(audio->samples) * 4;
        if (audio->channels <= 0 || audio->samples <= 0 || audio->channelStrideOrSize < plane ||
            static_cast<uint64_t>(plane) * static_cast<uint64_t>(audio->channels) > MAX_FRAME_BYTES)
        {
            return;
        }
        // Planes go compact; each receiver lays them out with its own stride.
        for (int32_t c = 0; c < audio->channels; ++c)
        {
            pieces.push_back({audio->data + static_cast<int64_t>(c) * audio->channelStrideOrSize,
                              static_cast<uint64_t>(plane)});
            total += static_cast<uint64_t>(plane);
        }
        strideOrSize = static_cast<int32_t>(plane);
    }
    else
    {
        // Other formats are one buffer whose size is channelStrideOrSize.
        if (audio->channelStrideOrSize <= 0)
        {
            return;
        }
        total = static_cast<uint64_t>(audio->channelStrideOrSize);
        pieces.push_back({audio->data, total});
    }
    // The lock is taken only after the pieces are built, so rejected frames never wait for it.
    std::lock_guard<std::mutex> lock(sender->sendLock);
    sender->Transmit(AudioHead(audio, total, strideOrSize), pieces, audio->metadata);
}

extern "C" void NDIlib_send_send_audio_scatter(NdiSdkSend* sender, const NdiSdkAudioFrame_t* audio,
                                               const NdiSdkScatter_t* scatter)
{
    if (sender == nullptr || audio == nullptr || scatter == nullptr || scatter->pieces == nullptr ||
        scatter->sizes == nullptr || !RequireLibrary("NDIlib_send_send_audio_scatter"))
    {
        return;
    }
    std::vector<Piece_t> pieces;
    if (!ScatterPieces(scatter, pieces))
    {
        return;
    }
    uint64_t total = 0;
    for (const Piece_t& piece : pieces)
    {
        total += piece.size;
    }
    std::lock_guard<std::mutex> lock(sender->sendLock);
    // The caller's stride is passed on unchanged, since scatter pieces are sent as given.
    sender->Transmit(AudioHead(audio, total, audio->channelStrideOrSize), pieces, audio->metadata);
}

extern "C" void NDIlib_send_send_metadata(NdiSdkSend* sender, const NdiSdkMetadataFrame_t* metadata)
{
    if (sender == nullptr || metadata == nullptr || metadata->data == nullptr ||
        !RequireLibrary("NDIlib_send_send_metadata"))
    {
        return;
    }
    const uint64_t length =
        metadata->length > 0 ? static_cast<uint64_t>(metadata->length) : std::strlen(metadata->data) + 1;
    if (length > MAX_FRAME_BYTES)
    {
        return;
    }
    FramePacket_t head{};
    head.kind = PACKET_FRAME;
    head.frameType = NDI_SDK_FRAME_METADATA;
    head.dataSize = length;
    head.timecode = Timecode(metadata->timecode);
    head.timestamp = Now100ns();
    std::lock_guard<std::mutex> lock(sender->sendLock);
    // The text goes out as the frame's data, with no separate metadata part.
    sender->Transmit(head, {{reinterpret_cast<const uint8_t*>(metadata->data), length}}, nullptr);
}

extern "C" int NDIlib_send_get_no_connections(NdiSdkSend* sender, uint32_t timeoutMs)
{
    if (sender == nullptr || !RequireLibrary("NDIlib_send_get_no_connections"))
    {
        return 0;
    }
    std::unique_lock<std::mutex> lock(sender->connectionLock);
    auto count = [sender] {
        return static_cast<int>(std::count_if(sender->connections.begin(), sender->connections.end(),
                                              [](const Connection_t& c) { return c.ready && !c.dead; }));
    };
    // Returns as soon as a ready connection exists; a timeout of 0 only checks once. The result is
    // a count of ready, live connections, not a yes or no.
    sender->connectionChange.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count() > 0; });
    return count();
}

extern "C" const NdiSdkSource_t* NDIlib_send_get_source_name(NdiSdkSend* sender)
{
    // Points into the sender, so it stays valid only until NDIlib_send_destroy.
    return sender != nullptr ? &sender->source : nullptr;
}
