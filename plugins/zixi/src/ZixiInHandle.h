#ifndef ZIXI_IN_HANDLE_H
#define ZIXI_IN_HANDLE_H

// One Zixi client connection of the Zixi input: sets the client SDK up from the input's
// configuration, connects to one remote by URL, reads received frames and the SDK's statistics,
// and disconnects. The input replaces the whole handle after every failed connection or read.
//
// The client SDK is initialised once per process and released when the last handle goes
// (ZixiInSdkReference), so one handle's end never pulls the SDK from under another. A handle
// whose set-up failed makes no SDK call afterwards, and none is ever made without an SDK handle.
// The SDK's status callback writes the decryption state from the SDK's own thread; it is atomic.
//
// Calls come from the owning input under its lock. The SDK may call StatusChangedHandler until
// Disconnect (or the destructor) returns.

#include "ZixiQuietLog.h"

#include "QorZixi.h"

#include "ZuSlice.h"

#include "zixi/client.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Holds one reference on the process's client SDK initialisation.
class ZixiInSdkReference
{
public:
    ZixiInSdkReference();
    ~ZixiInSdkReference();
    ZixiInSdkReference(const ZixiInSdkReference&) = delete;
    ZixiInSdkReference& operator=(const ZixiInSdkReference&) = delete;

    // False when zixi_init failed (printed once per failure run).
    bool IsHeld() const { return m_Held; }

    // Handles holding a reference now, for tests.
    static unsigned GetCount();

private:
    bool m_Held;
};

class ZixiInHandle
{
public:
    explicit ZixiInHandle(const Qor::ZixiInputConfig_t& config, ZixiQuietLog* log = nullptr);
    ~ZixiInHandle();
    ZixiInHandle(const ZixiInHandle&) = delete;
    ZixiInHandle& operator=(const ZixiInHandle&) = delete;

    bool IsConfigured() const { return m_Configured; }
    bool Disconnect();
    Qor::ZixiConnectionError_e Connect(const Qor::ZixiInputRemote_t& remote);
    // 0 data (`length` set), 1 nothing yet, 2 failure.
    int Read(Zu::CSlice<uint8_t>& buffer, unsigned int& length);
    Qor::ZixiInputStatus_t GetStatus(bool reset);
    std::string GetUrl(const Qor::ZixiInputRemote_t& remote) const;

    static uint32_t TranslateCryptoMode(Qor::ZixiCryptoMode_e mode);
    // An unknown result is printed, through `log` when given (repeats quiet).
    static Qor::ZixiConnectionError_e TranslateConnectionError(int result, ZixiQuietLog* log = nullptr);

    static void Logger(void* user, int level, const char* text);
    static void StatusChangedHandler(void* connection, ZIXI_STATUS status, void* user);

private:
    void Print(const char* format, int code);

    Qor::ZixiInputConfig_t m_Config;
    void* m_SdkHandle;
    bool m_Configured;
    std::atomic<Qor::ZixiDecryptionState_e> m_DecryptionState;
    std::unique_ptr<ZixiInSdkReference> m_Sdk;
    ZixiQuietLog* m_Log;
};

#endif
