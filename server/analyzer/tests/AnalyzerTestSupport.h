#pragma once
// Helpers of the analyser tests: records encoded by protoc from the schema (an encoder
// independent of the code under test) and written with redis-cli, the status entries read back
// and decoded, transport-stream packets made by hand, and a fake route whose source and output
// packet lists stand for a route's endpoints.

#include "TestSupport/WaitUntil.h"
#include "TestSupport/TestProcess.h"
#include "TsAnalyzerAttachment.h"

#include "RedisAccess.h"

#include "QorTsPacket.h"
#include "ZuSlice.h"

#include "ts-analyzer-event.pb.h"
#include "ts-analyzer-status-event.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace AnalyzerTest
{
inline std::string SchemaDir()
{
    const char* source = std::getenv("QOR_SOURCE_DIR");
    return std::string(source != nullptr ? source : "") + "/schema";
}

using TestSupport::RunWithInput;

// A TsAnalyzerEvent given in protobuf text form, encoded by protoc.
inline std::string EncodeEvent(const std::string& text)
{
    std::string bytes;
    const int rc = RunWithInput(
        {"protoc", "--proto_path=" + SchemaDir(), "--encode=QorProto.TsAnalyzerEvent", "ts-analyzer-event.proto"}, text,
        &bytes);
    EXPECT_EQ(0, rc) << "protoc --encode failed on: " << text;
    return bytes;
}

// XADD <stream> * "" <bytes>, the value through redis-cli's standard input.
inline void XAddRaw(const std::string& stream, const std::string& bytes)
{
    std::string id;
    const int rc =
        RunWithInput({"redis-cli", "-h", "127.0.0.1", "-p", "6379", "-x", "XADD", stream, "*", ""}, bytes, &id);
    EXPECT_EQ(0, rc) << "redis-cli XADD " << stream;
}

inline void WriteRecord(const std::string& text)
{
    XAddRaw("TsAnalyzerStream", EncodeEvent(text));
}

// A record of the test's own making, for the tests that call the manager directly.
inline QorProto::TsAnalyzerEvent Event(const std::string& text)
{
    QorProto::TsAnalyzerEvent event;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &event)) << text;
    return event;
}

inline QorProto::TsAnalyzer Record(const std::string& text)
{
    QorProto::TsAnalyzer record;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &record)) << text;
    return record;
}

// Every switch on, active.
inline const char* AllChecks()
{
    return "active: true "
           "priorityOne { syncByteErrorCheck: true patErrorCheck: true pmtErrorCheck: true } "
           "priorityTwo { transportErrorCheck: true crcErrorCheck: true pcrRepetitionErrorCheck: true "
           "pcrDiscontinuityErrorCheck: true pcrAccuracyErrorCheck: true ptsErrorCheck: true catErrorCheck: true }";
}

// The status entries of the stream in order; with an id, only those of that analyser. Every
// entry must have the system's one form: one field, empty name, the event as value.
inline std::vector<QorProto::TsAnalyzerStatusEvent> StatusEntries(RedisAccess& redis, const std::string& id = "")
{
    std::vector<QorProto::TsAnalyzerStatusEvent> events;
    EXPECT_TRUE(redis.WaitForStatusWrites(10000));  // status is written by a thread of its own
    for (const auto& item : redis.GetConnection()->XRange("TsAnalyzerStatusStream"))
    {
        EXPECT_TRUE(item.second.has_value());
        if (!item.second)
        {
            continue;
        }
        EXPECT_EQ(1u, item.second->size());
        EXPECT_EQ("", item.second->front().first);
        QorProto::TsAnalyzerStatusEvent event;
        EXPECT_TRUE(event.ParseFromString(item.second->front().second));
        if (id.empty() || event.id() == id)
        {
            events.push_back(event);
        }
    }
    return events;
}

// The thirteen indicator records of a status, in slot order.
inline std::vector<const QorProto::TsAnalyzerError*> Slots(const QorProto::TsAnalyzerStatusEvent& event)
{
    const QorProto::PriorityOneStatus& one = event.payload().priorityone();
    const QorProto::PriorityTwoStatus& two = event.payload().prioritytwo();
    return {&one.tssyncloss(),         &one.syncbyteerror(),      &one.paterror(),
            &one.ccerror(),            &one.pmterror(),           &one.piderror(),
            &two.transporterror(),     &two.crcerror(),           &two.pcrrepetitionerror(),
            &two.pcrdiscontinuityerror(), &two.pcraccuracyerror(), &two.ptserror(),
            &two.caterror()};
}

inline bool AllZero(const QorProto::TsAnalyzerStatusEvent& event)
{
    for (const QorProto::TsAnalyzerError* slot : Slots(event))
    {
        if (slot->status() || slot->pid() != 0 || slot->errorcount() != 0 || !slot->errormessage().empty() ||
            slot->lasttime().seconds() != 0 || slot->firsttime().seconds() != 0)
        {
            return false;
        }
    }
    return true;
}

// Polls `done` every 20 ms until it holds or `timeoutMs` passed; the last answer.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000)
{
    return TestSupport::WaitUntil(done, static_cast<unsigned>(timeoutMs));
}

// One 188-byte packet with a payload: PID, continuity counter, and optionally the transport
// error indicator or a wrong first byte; the payload is a fixed pattern.
inline Qor::TsPacket Packet(uint16_t pid, uint8_t cc, bool transportError = false, uint8_t syncByte = 0x47)
{
    unsigned char bytes[188];
    std::fill(bytes, bytes + sizeof(bytes), static_cast<unsigned char>(0xA5));
    bytes[0] = syncByte;
    bytes[1] = static_cast<unsigned char>((transportError ? 0x80 : 0x00) | ((pid >> 8) & 0x1F));
    bytes[2] = static_cast<unsigned char>(pid);
    bytes[3] = static_cast<unsigned char>(0x10 | (cc & 0x0F));
    return Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(bytes, sizeof(bytes)));
}

// CRC-32 of MPEG-2 sections, bit by bit.
inline uint32_t Crc32(const unsigned char* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// A PAT packet (PID 0) announcing no program: a whole clean stream when sent often enough.
inline Qor::TsPacket PatPacket(uint8_t cc)
{
    unsigned char bytes[188];
    std::fill(bytes, bytes + sizeof(bytes), static_cast<unsigned char>(0xFF));
    bytes[0] = 0x47;
    bytes[1] = 0x40; // payload unit start, PID 0
    bytes[2] = 0x00;
    bytes[3] = static_cast<unsigned char>(0x10 | (cc & 0x0F));
    bytes[4] = 0x00; // pointer field
    const unsigned char section[] = {0x00, 0xB0, 0x09, 0x00, 0x01, 0xC1, 0x00, 0x00};
    std::copy(section, section + sizeof(section), bytes + 5);
    const uint32_t crc = Crc32(section, sizeof(section));
    bytes[13] = static_cast<unsigned char>(crc >> 24);
    bytes[14] = static_cast<unsigned char>(crc >> 16);
    bytes[15] = static_cast<unsigned char>(crc >> 8);
    bytes[16] = static_cast<unsigned char>(crc);
    return Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(bytes, sizeof(bytes)));
}

// A subscriber list that delivers on the caller's thread; a change waits for a delivery in
// progress, as the route's lists do.
template<typename Functor>
class FakeList
{
public:
    void Subscribe(const Functor& functor)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Functors.push_back(functor);
    }
    void Unsubscribe(const Functor& functor)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = std::find(m_Functors.begin(), m_Functors.end(), functor);
        if (found != m_Functors.end())
        {
            m_Functors.erase(found);
        }
    }
    template<typename... Args>
    void Deliver(Args&&... args)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const Functor& functor : m_Functors)
        {
            functor(args...);
        }
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Functors.size();
    }

private:
    std::mutex m_Mutex;
    std::vector<Functor> m_Functors;
};

// A route with the four analyser entry points of the real one: a packet list per source uid it
// holds (only uids given at construction), and its transport-stream output.
class FakeRoute
{
public:
    typedef TsAnalyzerAttachment::SourcePacketFunctor_t Source_t;
    typedef TsAnalyzerAttachment::OutputPacketFunctor_t Output_t;

    explicit FakeRoute(const std::vector<std::string>& sources)
    {
        for (const std::string& uid : sources)
        {
            m_Sources[uid].reset(new FakeList<Source_t>());
        }
    }

    void SubscribeSourceTsPacket(const std::string& uid, const Source_t& functor)
    {
        auto found = m_Sources.find(uid);
        if (found != m_Sources.end())
        {
            found->second->Subscribe(functor);
        }
    }
    void UnsubscribeSourceTsPacket(const std::string& uid, const Source_t& functor)
    {
        auto found = m_Sources.find(uid);
        if (found != m_Sources.end())
        {
            found->second->Unsubscribe(functor);
        }
    }
    void SubscribeTsPacket(const Output_t& functor)
    {
        m_Output.Subscribe(functor);
    }
    void UnsubscribeTsPacket(const Output_t& functor)
    {
        m_Output.Unsubscribe(functor);
    }

    FakeList<Source_t>& Source(const std::string& uid)
    {
        return *m_Sources.at(uid);
    }
    FakeList<Output_t>& Output()
    {
        return m_Output;
    }

private:
    std::map<std::string, std::unique_ptr<FakeList<Source_t>>> m_Sources;
    FakeList<Output_t> m_Output;
};
} // namespace AnalyzerTest
