#ifndef ZIXI_OUT_HANDLE_H
#define ZIXI_OUT_HANDLE_H

// One feeder stream of the Zixi output: turns the output's configuration and one remote into
// the feeder SDK's stream configuration, opens the stream, sends frames with a 90 kHz time
// stamp, reads the statistics and closes the stream. Also the translations between the
// framework's Zixi enumerations and the SDK's codes.
//
// No lock of its own: the output calls it under its lock, except OpenStream, which its worker
// thread runs with that lock released. So OpenStream never touches the open stream: the new
// stream stays private to the opening thread until the owner, holding its lock again, calls
// AdoptOpenedStream. Until then Write and GetStatus see no stream, and no SDK call is ever made
// without one.

#include "QorZixi.h"

#include "ZuSlice.h"

#include "zixi/feeder.h"

#include <cstdint>
#include <string>

class ZixiQuietLog;

class ZixiOutHandle
{
public:
    // Open failures go through `openLog` when given (repeats quiet), else always printed.
    explicit ZixiOutHandle(ZixiQuietLog* openLog = nullptr);
    // Closes what is still open (the owner normally closes first).
    ~ZixiOutHandle();
    ZixiOutHandle(const ZixiOutHandle&) = delete;
    ZixiOutHandle& operator=(const ZixiOutHandle&) = delete;

    // Opens the stream to remote `remoteIndex` (0-based) of the configuration; 0 when open.
    Qor::ZixiConnectionError_e OpenStream(const Qor::ZixiOutputConfig_t& config, uint64_t remoteIndex);
    // Makes the stream the last OpenStream opened the handle's stream; false when there is none.
    bool AdoptOpenedStream();
    bool HasStream() const { return m_Stream != nullptr; }

    static void SetInterfaceBonding(const Qor::ZixiOutputConfig_t& config, zixi_stream_config& sdkConfig);

    // The SDK's result unchanged; ZIXI_ERROR_NOT_CONNECTED without a stream (no SDK call).
    int Write(const Zu::CSlice<unsigned char>& frame);
    // The stream's statistics; all zero without a stream or when they cannot be read.
    Qor::ZixiOutputStatus_t GetStatus(bool reset);
    void CloseStream();

    static uint32_t Translate(Qor::ZixiCryptoMode_e mode);
    static Qor::ZixiConnectionState_e Translate(ZIXI_STATUS status);
    static Qor::ZixiConnectionError_e Translate(int result);
    static uint64_t Second2MilliSecond(int seconds);
    // The monotonic clock in microseconds as the low 32 bits of a 90 kHz time stamp.
    static uint32_t Stamp90k(uint64_t microseconds);

    // A new array holding `text` (and its terminator when asked); null for an empty text.
    static char* StrDup(const std::string& text, bool terminate);
    // Frees every array made for the configuration; the password and key are wiped first. What
    // is still the value `prepared` holds (the configuration as zixi_prepare_configuration left
    // it, such as the interface list of a bonding mode that keeps the SDK's) is the SDK's and is
    // left alone.
    static void CleanMemory(zixi_stream_config& sdkConfig, const zixi_stream_config& prepared);

private:
    void* m_Stream;
    void* m_Opened;
    ZixiQuietLog* m_OpenLog;
};

#endif
