// A RIST source record over the real plug-in on loopback, fed by the plug-in's own RIST output:
// configured while its interface link is down it builds no input, and starts when the link
// comes up; packets reach the routes' subscribers whole and in order; status, TS status and
// the connection alarm follow; a link list change rebuilds the rows and a disabled source
// publishes its last status as disabled.

#include "EndpointTestSupport.h"
#include "RistReceiveDb.h"
#include "VideoLanRistModule.h"
#include "VideoLanRistWorkerSync.h"

#include "TestSupport/TestNet.h"
#include "TestSupport/TestRedis.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
class PacketSink
{
public:
    void OnPacket(const Qor::TsPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const unsigned char* bytes = packet.GetBytes();
        uint32_t index = 0;
        for (int i = 0; i < 4; ++i)
        {
            index = (index << 8) | bytes[4 + i];
        }
        m_Indexes.push_back(index);
    }
    std::vector<uint32_t> Indexes()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Indexes;
    }

private:
    std::mutex m_Mutex;
    std::vector<uint32_t> m_Indexes;
};

Qor::TsPacket Packet(uint32_t index)
{
    Zu::CSlice<unsigned char> data(Qor::TsPacket::SIZE);
    unsigned char* bytes = data.GetData();
    bytes[0] = 0x47;
    bytes[1] = 0x01;
    bytes[2] = 0x00;
    bytes[3] = static_cast<unsigned char>(0x10 | (index & 0x0F));
    for (int i = 0; i < 4; ++i)
    {
        bytes[4 + i] = static_cast<unsigned char>(index >> (24 - 8 * i));
    }
    for (int i = 8; i < 188; ++i)
    {
        bytes[i] = static_cast<unsigned char>(index + i);
    }
    return Qor::TsPacket(data);
}

class RistReceiveDbTest : public testing::Test
{
protected:
    void SetUp() override
    {
        VideoLanRistTiming_t timing;
        timing.checkInterval = 200;
        VideoLanRistTiming_t::Set(timing);
        TestSupport::RedisCli({"FLUSHALL"});
        m_pParts.reset(new EndpointTest::ServerParts());
        m_pParts->m_Context.ristModule = std::make_shared<VideoLanRistModule>();
        m_Port = static_cast<uint16_t>(TestSupport::FreePort(SOCK_DGRAM) & ~1u);
    }
    void TearDown() override
    {
        m_pOutput.reset();
        m_pParts->StopStreamReader();
        m_pParts.reset();
    }

    QorProto::RistSource Source(bool active, uint16_t port) const
    {
        QorProto::RistSource source;
        source.set_label("loop");
        source.set_active(active);
        source.set_routeactive(true);
        source.set_groupactive(true);
        source.set_profilemode(QorProto::RIST_PROFILE_MODE_SIMPLE);
        source.set_latency(200);
        QorProto::RistSourceLink* link = source.add_links();
        link->set_networkinterfaceid("if-lo");
        link->set_destinationaddress("127.0.0.1");
        link->set_destinationport(port);
        link->set_streammode(QorProto::IP_STREAM_MODE_UNICAST);
        return source;
    }

    void StartOutput(uint16_t port)
    {
        m_pOutput.reset(m_pParts->m_Context.ristModule->CreateRistTsOutput());
        Qor::RistOutputConfig_t config;
        config.latency = 200;
        config.sessionTimeout = 1000;
        config.keepaliveInterval = 100;
        config.logLevel = Qor::RIST_LOG_LEVEL_DISABLE;
        Qor::RistOutputInterfaceConfig_t link;
        link.destinationAddress = Zu::CIpAddress("127.0.0.1");
        link.destinationPort = port;
        link.localPort = 0;
        config.interfaces[1] = link;
        m_pOutput->Configure(config);
    }

    bool OutputConnected()
    {
        Qor::RistOutputStatus_t status;
        status.linksStatus[1];
        m_pOutput->GetStatus(status);
        return status.connectionState == Qor::RIST_CONNECTION_CONNECTED;
    }

    // Sends packets until the sink has `count` more than it had, about 5 Mbit/s.
    void SendUntil(PacketSink& sink, size_t count)
    {
        const size_t start = sink.Indexes().size();
        ASSERT_TRUE(EndpointTest::WaitFor(
            [&] {
                for (int i = 0; i < 70; ++i)
                {
                    m_pOutput->SendPacket(Packet(m_Next++));
                }
                return sink.Indexes().size() >= start + count;
            },
            20000))
            << "received " << sink.Indexes().size() - start;
    }

    template<class Event>
    Event Last(const std::string& stream)
    {
        const std::vector<Event> events = m_pParts->Read<Event>(stream);
        return events.empty() ? Event() : events.back();
    }

    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    std::unique_ptr<Qor::RistTsOutput> m_pOutput;
    uint16_t m_Port = 0;
    uint32_t m_Next = 0;
};

TEST_F(RistReceiveDbTest, StartsWhenItsLinkComesUpAndDeliversInOrder)
{
    m_pParts->SetInterface("if-lo", "lo", "127.0.0.1", 8, false);
    RistReceiveDb db("src", m_pParts->m_Context, "Route");
    PacketSink sink;
    db.SubscribeSendPacket(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
    db.Set(Source(true, m_Port));
    EXPECT_FALSE(db.GetWorker().HasInput()) << "the link's interface is down";
    EXPECT_TRUE(m_pParts->AlarmTransitions("RIST Receive Connection", "src").empty());

    m_pParts->SetLink("if-lo", true);
    ASSERT_TRUE(db.GetWorker().HasInput()) << "the link came up: the source starts";
    // No sender yet: the first status raises the connection alarm.
    ASSERT_TRUE(EndpointTest::WaitFor(
        [&] { return m_pParts->AlarmTransitions("RIST Receive Connection", "src") == std::vector<int>{2}; }));
    StartOutput(m_Port);
    ASSERT_TRUE(EndpointTest::WaitFor([&] { return OutputConnected(); }, 15000));
    SendUntil(sink, 3000);
    const std::vector<uint32_t> indexes = sink.Indexes();
    for (size_t i = 1; i < indexes.size(); ++i)
    {
        ASSERT_EQ(indexes[i - 1] + 1, indexes[i]) << "at " << i;
    }
    ASSERT_TRUE(EndpointTest::WaitFor([&] {
        const auto status = Last<QorProto::RistSourceStatusEvent>("RistSourceStatusStream").payload();
        return status.connectionstate() == QorProto::RIST_CONNECTION_STATE_CONNECTED && status.links_size() == 1 &&
               db.GetTsSync();
    }));
    EXPECT_EQ(std::vector<int>({2, 1}), m_pParts->AlarmTransitions("RIST Receive Connection", "src"));
    EXPECT_EQ(7u, db.GetPacketsPerFrame());
    // The TS status reports the stream's rate while it flows (the sending above may have ended
    // before the last status period did: a busy machine stretches it, and that status counts
    // less).
    EXPECT_TRUE(EndpointTest::WaitFor([&] {
        for (int i = 0; i < 70; ++i)
        {
            m_pOutput->SendPacket(Packet(m_Next++));
        }
        const auto statuses = m_pParts->TsStatuses("RistSourceTsStatusStream", "src");
        return !statuses.empty() && statuses.back().bitrate() > 500000u;
    })) << "no TS status reported the flowing stream's rate";
    const auto stats = Last<QorProto::RistSourceStatsEvent>("RistSourceStatsStream").payload();
    EXPECT_GT(stats.receivedpackets(), 0u);
    ASSERT_EQ(1, stats.links_size());

    // The interface goes down: the input stops; up again, it runs again.
    m_pParts->SetLink("if-lo", false);
    EXPECT_FALSE(db.GetWorker().HasInput());
    m_pParts->SetLink("if-lo", true);
    EXPECT_TRUE(db.GetWorker().HasInput());

    // Disabled: the last status says so, and the TS status has no sync.
    db.Set(Source(false, m_Port));
    EXPECT_FALSE(db.GetWorker().HasInput());
    EXPECT_EQ(QorProto::RIST_CONNECTION_STATE_DISABLED,
              Last<QorProto::RistSourceStatusEvent>("RistSourceStatusStream").payload().connectionstate());
    EXPECT_FALSE(db.GetTsSync());
    db.UnsubscribeSendPacket(Zu::MakeFunctor<&PacketSink::OnPacket>(&sink));
}

// An interface that is not known when the source is configured: the link gets no row; when
// its records arrive the link is built and the source starts.
TEST_F(RistReceiveDbTest, UnknownInterfaceIsBuiltWhenItArrives)
{
    RistReceiveDb db("src", m_pParts->m_Context, "Route");
    db.Set(Source(true, m_Port));
    EXPECT_TRUE(db.GetLinkRows().empty());
    EXPECT_FALSE(db.GetWorker().HasInput());
    m_pParts->SetInterface("if-lo", "lo", "127.0.0.1", 8, true);
    EXPECT_EQ(std::set<unsigned long>{1}, db.GetLinkRows());
    EXPECT_TRUE(db.GetWorker().HasInput());
    EXPECT_EQ("lo", db.GetWorker().GetConfig().interfaces.at(1).nic);
}

// Where a link listens: the address the record names, else (unicast) the interface's own; a
// multicast link without a readable group gets no row. None listens on every address.
TEST_F(RistReceiveDbTest, LinkAddressFromTheRecordOrTheInterface)
{
    m_pParts->SetInterface("if-lo", "lo", "127.0.0.1", 8, true);
    const struct
    {
        const char* address;
        QorProto::IpStreamMode mode;
        const char* listen; // empty: no row
        bool logged;
    } cases[] = {
        {"127.0.0.1", QorProto::IP_STREAM_MODE_UNICAST, "127.0.0.1", false},
        {"", QorProto::IP_STREAM_MODE_UNICAST, "127.0.0.1", false},
        {"127.0.0", QorProto::IP_STREAM_MODE_UNICAST, "127.0.0.1", true},
        {"239.1.1.1", QorProto::IP_STREAM_MODE_MULTICAST, "239.1.1.1", false},
        {"239.1", QorProto::IP_STREAM_MODE_MULTICAST, "", true},
        {"", QorProto::IP_STREAM_MODE_MULTICAST, "", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.address) + (c.mode == QorProto::IP_STREAM_MODE_UNICAST ? " unicast" : " multicast"));
        EndpointTest::StdoutCapture capture;
        RistReceiveDb db("src", m_pParts->m_Context, "Route");
        QorProto::RistSource source = Source(true, m_Port);
        source.mutable_links(0)->set_destinationaddress(c.address);
        source.mutable_links(0)->set_streammode(c.mode);
        db.Set(source);
        const bool row = *c.listen != '\0';
        EXPECT_EQ(row ? std::set<unsigned long>{1} : std::set<unsigned long>{}, db.GetLinkRows());
        if (row)
        {
            EXPECT_EQ(Zu::CIpAddress(std::string(c.listen)), db.GetWorker().GetConfig().interfaces.at(1).address);
        }
        EXPECT_EQ(c.logged, capture.Text().find("is not an IPv4 address") != std::string::npos) << capture.Text();
    }
}
} // namespace
