#ifndef NDI_SDK_INTERNAL_H
#define NDI_SDK_INTERNAL_H

// What the parts of the stand-in share: the settings read from the environment, the library
// count, logging, clocks, the directory and its announcement files, the socket packets and the
// frame layouts.

#include "NdiSdk.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace NdiStandin
{
// ---- settings and faults ---------------------------------------------------------------------
struct Settings_t
{
    std::string directory;
    bool poison = false;
    bool findCreateNull = false;
    bool recvCreateNull = false;
    bool sendCreateNull = false;
    uint64_t dropConnectionAfter = 0; // 0: never
    bool oversizeCompressedHeader = false;
};

Settings_t ReadSettings();

// ---- library count ---------------------------------------------------------------------------
// True while NDIlib_initialize outnumbers NDIlib_destroy; otherwise reports `call` once and is
// false.
bool RequireLibrary(const char* call);
void AddLiveObject();
void RemoveLiveObject();

// One line on standard output, "ndi-standin: " in front.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The real-time clock in 100 ns units.
int64_t Now100ns();
uint64_t NowMs(); // monotonic

// ---- directory -------------------------------------------------------------------------------
// The directory exists (made 0700 when missing), is a real directory of the calling user, and
// nobody else may write into it. False with a reason otherwise.
bool PrepareDirectory(const std::string& directory, std::string& reason);

struct Announcement_t
{
    std::string id; // "<pid>-<number>"
    std::string name;
    std::string groups;
    std::string url;
    pid_t pid = 0;
};

const char* const URL_SCHEME = "ndi-standin://";
bool IsValidId(const std::string& id);
std::string SocketPath(const std::string& directory, const std::string& id);
std::string AnnouncementPath(const std::string& directory, const std::string& id);
// The id of a stand-in URL, or empty.
std::string IdOfUrl(const char* url);
bool WriteAnnouncement(const std::string& directory, const Announcement_t& announcement);
// Every readable announcement in the directory, ordered by id.
std::vector<Announcement_t> ReadAnnouncements(const std::string& directory);
// Control characters become blanks: one announcement line per field.
std::string Printable(const char* text, size_t maxLength);

// Groups as a set of lower-case names; empty text is "public".
std::vector<std::string> ParseGroups(const char* groups);
bool GroupsMeet(const std::vector<std::string>& a, const std::vector<std::string>& b);

// A connection to the sender socket of `id`; -1 when nothing answers.
int ConnectToSender(const std::string& directory, const std::string& id, bool nonBlocking);

// ---- packets ---------------------------------------------------------------------------------
enum PacketKind_e : uint32_t
{
    PACKET_HELLO = 0x4E53A001,
    PACKET_TALLY = 0x4E53A002,
    PACKET_FRAME = 0x4E53A003,
    PACKET_DATA = 0x4E53A004,
    // The sender's answer to a hello: from here on it sends this receiver every frame.
    PACKET_WELCOME = 0x4E53A005
};

const uint32_t PROTOCOL_VERSION = 1;
// Bytes of frame data per data packet: well below the default socket buffer, so one packet
// always fits.
const size_t DATA_CHUNK = 60 * 1024;
// The largest frame a receiver accepts.
const uint64_t MAX_FRAME_BYTES = 512ull * 1024 * 1024;
const size_t MAX_NAME = 256;
// A receiver that does not take a packet within this time is dropped by the sender.
const int SEND_TIMEOUT_MS = 2000;
// A sender that does not answer a hello within this time is not connected to.
const int WELCOME_TIMEOUT_MS = 1000;

struct HelloPacket_t
{
    uint32_t kind;
    uint32_t version;
    int32_t colorFormat;
    int32_t bandwidth;
    char name[MAX_NAME];
};

struct TallyPacket_t
{
    uint32_t kind;
    uint8_t onProgram;
    uint8_t onPreview;
    uint8_t reserved[2];
};

struct FramePacket_t
{
    uint32_t kind;
    uint32_t frameType;    // NDI_SDK_FRAME_VIDEO, _AUDIO or _METADATA
    uint64_t dataSize;     // bytes of frame data that follow in data packets
    uint32_t metadataSize; // bytes of per-frame metadata after the data (NUL not included)
    uint32_t fourcc;
    int32_t width;         // video; audio: sample rate
    int32_t height;        // video; audio: channels
    int32_t frameRateN;    // video; audio: samples
    int32_t frameRateD;
    float pictureAspectRatio;
    int32_t frameFormatType;
    int32_t strideOrSize;  // as the sender described it
    int32_t reserved;
    int64_t timecode;
    int64_t timestamp;
};

// Sends one packet made of `head` and `body`; false when the peer is gone or stuck.
bool SendPacket(int fd, const void* head, size_t headSize, const void* body, size_t bodySize, bool wait);

// ---- layouts ---------------------------------------------------------------------------------
// Bytes of an uncompressed video frame with this FourCC, stride and height; the stride field
// itself for FourCCs without a known layout. 0 when the description is impossible.
uint64_t VideoDataSize(uint32_t fourcc, int32_t strideOrSize, int32_t height);
// The FourCC has a plane layout (the stride field is a stride, not a size).
bool HasVideoLayout(uint32_t fourcc);
bool IsCompressedFourcc(uint32_t fourcc);
// The channel stride receivers are handed for FLTp audio of `samples` samples.
int32_t ReceiverChannelStride(int32_t samples);
} // namespace NdiStandin

#endif
