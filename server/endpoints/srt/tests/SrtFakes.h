#pragma once
// A stand-in SRT module for the rule tests of the SRT and SRT-IPMX workers and records: its
// inputs and outputs record what they are asked (configurations, counts, starts and stops,
// packets) and report the status a test sets, so a test can show a rule without a network.
// The real plug-in serves the tests that carry media.

#include "QorSrt.h"
#include "QorTsPacket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SrtFake
{
// What every fake object shares: its calls and the status it reports.
struct Journal
{
    std::mutex mutex;
    std::vector<std::string> calls;
    int configures = 0;
    int starts = 0;
    int stops = 0;
    std::atomic<int> statusReads{0};
    std::atomic<bool> deleted{false};
    std::vector<unsigned long> counts; // SetTpPerPacket
    Qor::SrtInputConfig_t inputConfig;
    Qor::SrtOutputConfig_t outputConfig;
    Qor::SrtInputStatus_t inputStatus;
    Qor::SrtOutputStatus_t outputStatus;
    std::vector<std::vector<unsigned char>> sent;
    // The sizes of the runs handed over in one call (their packets are in `sent` too).
    std::vector<size_t> runs;
    // How long a status read or a Configure takes (to meet a concurrent call in tests).
    std::chrono::milliseconds statusDelay{0};
    std::chrono::milliseconds configureDelay{0};
    // Set while a status read or a send is inside the object.
    std::atomic<int> inside{0};

    void Call(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(name);
    }
};

typedef std::shared_ptr<Journal> JournalPtr;

// Fails the test process loudly if the object is used after it was deleted.
inline void CheckAlive(const JournalPtr& journal)
{
    if (journal->deleted)
    {
        std::abort();
    }
}

class TsInput : public Qor::SrtTsInput
{
public:
    explicit TsInput(JournalPtr journal)
        : m_Journal(std::move(journal))
    {
    }
    ~TsInput() override
    {
        // Deleted while a status read is inside: the worker let a poll meet a tear-down.
        if (m_Journal->inside.load() != 0)
        {
            std::abort();
        }
        m_Journal->deleted = true;
        m_Journal->Call("delete");
    }
    void Start() override
    {
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->starts;
    }
    void Stop() override
    {
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->stops;
    }
    void Configure(const Qor::SrtInputConfig_t& config) override
    {
        std::this_thread::sleep_for(m_Journal->configureDelay);
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->configures;
        m_Journal->inputConfig = config;
    }
    bool GetStatus(Qor::SrtInputStatus_t& status) override
    {
        ++m_Journal->inside;
        std::this_thread::sleep_for(m_Journal->statusDelay);
        CheckAlive(m_Journal);
        {
            std::lock_guard<std::mutex> lock(m_Journal->mutex);
            ++m_Journal->statusReads;
            const bool reset = status.resetStatistics;
            std::map<unsigned long, bool> linkResets;
            for (const auto& link : status.links)
            {
                linkResets[link.first] = link.second.resetStatistics;
            }
            status = m_Journal->inputStatus;
            status.resetStatistics = reset;
            for (const auto& link : linkResets)
            {
                if (status.links.count(link.first) != 0)
                {
                    status.links[link.first].resetStatistics = link.second;
                }
            }
            if (reset)
            {
                m_Journal->calls.push_back("reset");
            }
            for (const auto& link : linkResets)
            {
                if (link.second)
                {
                    m_Journal->calls.push_back("reset " + std::to_string(link.first));
                }
            }
        }
        --m_Journal->inside;
        return true;
    }
    void SubscribeTpPerSrtPacket(const Zu::CFunctor<void(unsigned long)>& functor) override
    {
        m_TpPerSrt.Subscribe(functor);
    }
    void UnsubscribeTpPerSrtPacket(const Zu::CFunctor<void(unsigned long)>& functor) override
    {
        m_TpPerSrt.Unsubscribe(functor);
    }
    void SubscribeSrtRtpPacket(const Zu::CFunctor<void(const Qor::RtpPacket&)>& functor) override
    {
        m_Rtp.Subscribe(functor);
    }
    void UnsubscribeSrtRtpPacket(const Zu::CFunctor<void(const Qor::RtpPacket&)>& functor) override
    {
        m_Rtp.Unsubscribe(functor);
    }
    void UseInputSmoothing(bool) override
    {
    }
    void SetBufferType(Qor::TsInput::BufferType_e&) override
    {
    }
    void SetDelay(unsigned long) override
    {
    }

    // As the plug-in's receive thread would.
    void Deliver(const Qor::TsPacket& packet)
    {
        SendPacket(packet);
    }
    void DeliverTpPerSrt(unsigned long count)
    {
        m_TpPerSrt(count);
    }
    void DeliverRtp(const Qor::RtpPacket& packet)
    {
        m_Rtp(packet);
    }

private:
    JournalPtr m_Journal;
    Zu::CDelegate<void(unsigned long)> m_TpPerSrt;
    Zu::CDelegate<void(const Qor::RtpPacket&)> m_Rtp;
};

class TsOutput : public Qor::SrtTsOutput
{
public:
    explicit TsOutput(JournalPtr journal)
        : m_Journal(std::move(journal))
    {
    }
    ~TsOutput() override
    {
        if (m_Journal->inside.load() != 0)
        {
            std::abort();
        }
        m_Journal->deleted = true;
        m_Journal->Call("delete");
    }
    void SetBitrate(unsigned long) override
    {
    }
    void Pause(bool) override
    {
    }
    void SendPacket(const Qor::TsPacket& packet) override
    {
        SendMediaPayload(packet.GetData());
    }
    void SendPackets(const Qor::TsPacketSpan& packets) override
    {
        for (const Qor::TsPacket& packet : packets)
        {
            SendMediaPayload(packet.GetData());
        }
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        m_Journal->runs.push_back(packets.size());
    }
    void Configure(const Qor::SrtOutputConfig_t& config) override
    {
        std::this_thread::sleep_for(m_Journal->configureDelay);
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->configures;
        m_Journal->outputConfig = config;
    }
    void SetTpPerPacket(unsigned long count) override
    {
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        m_Journal->counts.push_back(count);
    }
    bool GetStatus(Qor::SrtOutputStatus_t& status) override
    {
        ++m_Journal->inside;
        std::this_thread::sleep_for(m_Journal->statusDelay);
        CheckAlive(m_Journal);
        {
            std::lock_guard<std::mutex> lock(m_Journal->mutex);
            ++m_Journal->statusReads;
            const bool reset = status.resetStatistics;
            status = m_Journal->outputStatus;
            if (reset)
            {
                m_Journal->calls.push_back("reset");
            }
        }
        --m_Journal->inside;
        return true;
    }
    void SendMediaPayload(const Zu::CSlice<unsigned char>& payload) override
    {
        CheckAlive(m_Journal);
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        m_Journal->sent.emplace_back(payload.GetData(), payload.GetData() + payload.GetSize());
    }
    std::string GetLocalAddress() override
    {
        return "0:0";
    }
    std::string GetPeerAddress() override
    {
        return "0:0";
    }

private:
    JournalPtr m_Journal;
};

class RtpInput : public Qor::SrtRtpInput
{
public:
    explicit RtpInput(JournalPtr journal)
        : m_Journal(std::move(journal))
    {
    }
    ~RtpInput() override
    {
        m_Journal->deleted = true;
        m_Journal->Call("delete");
    }
    void Start() override
    {
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->starts;
    }
    void Stop() override
    {
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->stops;
    }
    void Configure(const Qor::SrtInputConfig_t& config) override
    {
        std::this_thread::sleep_for(m_Journal->configureDelay);
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->configures;
        m_Journal->inputConfig = config;
    }
    bool GetStatus(Qor::SrtInputStatus_t& status) override
    {
        CheckAlive(m_Journal);
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->statusReads;
        const bool reset = status.resetStatistics;
        status = m_Journal->inputStatus;
        // A connection reports the stream id it was made with unless the test says otherwise.
        if (status.streamId.empty())
        {
            status.streamId = m_Journal->inputConfig.streamId;
        }
        if (reset)
        {
            m_Journal->calls.push_back("reset");
        }
        return true;
    }
    void Deliver(const Qor::RtpPacket& packet)
    {
        SendPacket(packet);
    }

private:
    JournalPtr m_Journal;
};

class RtpOutput : public Qor::SrtRtpOutput
{
public:
    explicit RtpOutput(JournalPtr journal)
        : m_Journal(std::move(journal))
    {
    }
    ~RtpOutput() override
    {
        m_Journal->deleted = true;
        m_Journal->Call("delete");
    }
    void SetBitrate(unsigned long) override
    {
    }
    void Pause(bool) override
    {
    }
    void SendPacket(const Qor::RtpPacket& packet) override
    {
        CheckAlive(m_Journal);
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        m_Journal->sent.emplace_back(packet.GetData().GetData(), packet.GetData().GetData() + packet.GetData().GetSize());
    }
    void Configure(const Qor::SrtOutputConfig_t& config) override
    {
        std::this_thread::sleep_for(m_Journal->configureDelay);
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->configures;
        m_Journal->outputConfig = config;
    }
    bool GetStatus(Qor::SrtOutputStatus_t& status) override
    {
        CheckAlive(m_Journal);
        std::lock_guard<std::mutex> lock(m_Journal->mutex);
        ++m_Journal->statusReads;
        const bool reset = status.resetStatistics;
        status = m_Journal->outputStatus;
        // A connection reports the stream id it was made with unless the test says otherwise.
        if (status.streamId.empty())
        {
            status.streamId = m_Journal->outputConfig.streamId;
        }
        if (reset)
        {
            m_Journal->calls.push_back("reset");
        }
        return true;
    }

private:
    JournalPtr m_Journal;
};

// Every object it makes gets a journal of its own, kept here in the order of creation.
class Module : public Qor::SrtModule
{
public:
    Qor::SrtTsInput* CreateSrtTsInput() override
    {
        TsInput* input = new TsInput(NewJournal());
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_TsInputs.push_back(input);
        return input;
    }
    Qor::SrtTsOutput* CreateSrtTsOutput() override
    {
        return new TsOutput(NewJournal());
    }
    Qor::SrtRtpInput* CreateSrtRtpInput() override
    {
        RtpInput* input = new RtpInput(NewJournal());
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_RtpInputs.push_back(input);
        return input;
    }
    Qor::SrtRtpOutput* CreateSrtRtpOutput() override
    {
        return new RtpOutput(NewJournal());
    }

    size_t Created() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Journals.size();
    }
    JournalPtr Journal(size_t index) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return index < m_Journals.size() ? m_Journals[index] : JournalPtr();
    }
    JournalPtr Last() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Journals.empty() ? JournalPtr() : m_Journals.back();
    }
    // The latest TS input made (valid while its journal is not deleted).
    TsInput* LastTsInput() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_TsInputs.empty() ? nullptr : m_TsInputs.back();
    }
    std::vector<RtpInput*> RtpInputs() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_RtpInputs;
    }
    // The state each new object reports, changed while objects are being made.
    void SetStates(Qor::SrtConnectionState_e input, Qor::SrtConnectionState_e output)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        inputStatus.connectionState = input;
        outputStatus.connectionState = output;
    }
    // The stream id each new object reports, changed while objects are being made.
    void SetStreamIds(const std::string& streamId)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        inputStatus.streamId = streamId;
        outputStatus.streamId = streamId;
    }
    // Settings each new object's journal starts with (set before any object is made, or
    // through SetStates).
    std::chrono::milliseconds statusDelay{0};
    std::chrono::milliseconds configureDelay{0};
    // A status each new object reports until the test changes its journal's.
    Qor::SrtInputStatus_t inputStatus;
    Qor::SrtOutputStatus_t outputStatus;

private:
    JournalPtr NewJournal()
    {
        JournalPtr journal = std::make_shared<SrtFake::Journal>();
        std::lock_guard<std::mutex> lock(m_Mutex);
        journal->statusDelay = statusDelay;
        journal->configureDelay = configureDelay;
        journal->inputStatus = inputStatus;
        journal->outputStatus = outputStatus;
        m_Journals.push_back(journal);
        return journal;
    }

    mutable std::mutex m_Mutex;
    std::vector<JournalPtr> m_Journals;
    std::vector<TsInput*> m_TsInputs;
    std::vector<RtpInput*> m_RtpInputs;
};

// A 188-byte packet whose bytes follow from its index.
inline Qor::TsPacket Packet(uint32_t index)
{
    Zu::CSlice<unsigned char> data(Qor::TsPacket::SIZE);
    for (uint32_t i = 0; i < Qor::TsPacket::SIZE; ++i)
    {
        data[i] = static_cast<unsigned char>(index + i);
    }
    data[0] = 0x47;
    return Qor::TsPacket(data);
}
} // namespace SrtFake
