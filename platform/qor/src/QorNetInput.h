#ifndef QOR_NET_INPUT_H
#define QOR_NET_INPUT_H

// Interfaces for frame capture and capture files. The packet-capture plug-in implements them
// and registers them under its key; the framework itself only declares them.
//
// EthFrame timestamps here are capture or file times in microseconds.

#include "QorEthFrame.h"

#include "ZuDelegate.h"
#include "ZuIpAddress.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Qor
{
// A source of Ethernet frames with a subscriber list. Implementations deliver with
// DeliverFrame on their capture thread; subscribers are called under the list's lock, so
// after Unsubscribe returns the removed subscriber is not running.
class NetInput
{
public:
    NetInput() = default;
    virtual ~NetInput()
    {
        std::lock_guard<std::recursive_mutex> lock(m_FrameLock);
        m_FrameDelegate.Clear();
    }

    NetInput(const NetInput&) = delete;
    NetInput& operator=(const NetInput&) = delete;

    virtual void Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
    {
        std::lock_guard<std::recursive_mutex> lock(m_FrameLock);
        m_FrameDelegate.Subscribe(functor);
    }

    virtual void Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor)
    {
        std::lock_guard<std::recursive_mutex> lock(m_FrameLock);
        m_FrameDelegate.Unsubscribe(functor);
    }

protected:
    void DeliverFrame(const EthFrame& frame)
    {
        std::lock_guard<std::recursive_mutex> lock(m_FrameLock);
        m_FrameDelegate(frame);
    }

private:
    std::recursive_mutex m_FrameLock;
    Zu::CDelegate<void(const EthFrame&)> m_FrameDelegate;
};

// Live capture on one interface, optionally only frames to one destination address and port.
class NetInputIf : public NetInput
{
public:
    struct Counters_t
    {
        uint64_t m_Packets = 0;
        uint64_t m_Bytes = 0;
        uint64_t m_Drops = 0;
    };

    ~NetInputIf() override = default;

    virtual void Start() = 0;
    virtual void Stop() = 0;
    void Subscribe(const Zu::CFunctor<void(const EthFrame&)>& functor) override
    {
        NetInput::Subscribe(functor);
    }
    void Unsubscribe(const Zu::CFunctor<void(const EthFrame&)>& functor) override
    {
        NetInput::Unsubscribe(functor);
    }
    // Address 0.0.0.0 and port 0 mean no filter on them. True when the interface exists and
    // the filter is valid.
    virtual bool Configure(const std::string& interfaceName, const Zu::CIpAddress& destination,
                           unsigned int port) = 0;
    virtual Counters_t GetCounters() = 0;
    virtual void ResetCounters() = 0;
};

// Ethernet frames read from or written to a capture file, one per call.
class NetFile
{
public:
    enum NetFileMode_e
    {
        NET_FILE_MODE_READ = 1,
        NET_FILE_MODE_WRITE = 2,
    };

    virtual ~NetFile() = default;

    // `durationMs` 0 measures the file's duration by reading it through.
    virtual bool ConfigureFile(const std::string& path, NetFileMode_e mode, unsigned long durationMs) = 0;
    // Bytes counted so far by the duration scan.
    virtual uint64_t GetParseProgress() = 0;
    virtual void StopParsingFile() = 0;
    virtual unsigned long GetDuration() = 0; // ms
    virtual unsigned long GetPosition() = 0; // ms from the first frame
    virtual void SeekBegin(unsigned long ms) = 0;
    // Fills the frame in place; its buffer must hold MAX_FRAME_SIZE bytes (plus an Ethernet
    // header for files of bare IP packets).
    virtual bool Read(EthFrame& frame) = 0;
    virtual void Write(const EthFrame& frame) = 0;
};
} // namespace Qor

#endif
