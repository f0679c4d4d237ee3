// A transport-stream analyser on an MPEG/IP source that a route uses, through qor-server: its
// status records show no error while a clean stream flows, a TS sync loss when the sender stops,
// a continuity error when the sender loses packets, and a CAT error for one section of another
// table on the CAT's PID.

#include "E2eSupport.h"

#include "ts-analyzer-status-event.pb.h"
#include "ts-status-event.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using ServerTest::WaitFor;

const uint16_t STREAM_PID = 0x100;

class AnalyzerTest : public E2e::GatewayTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(HavePcap()) << "the pcap plug-in is missing from " << ServerTest::Env("QOR_PLUGIN_DIR");
        Flush();
        m_pIn.reset(new TestSupport::PeerLink("10.85.1", "i"));
        m_pOut.reset(new TestSupport::PeerLink("10.86.1", "o"));
        ASSERT_TRUE(m_pIn->Ok() && m_pOut->Ok());
        WriteInterface("if-in", *m_pIn);
        WriteInterface("if-out", *m_pOut);
        StartGateway(*m_pOut);
    }

    void TearDown() override
    {
        m_pSender.reset();
        StopGateway();
        m_pOut.reset();
        m_pIn.reset();
    }

    std::vector<QorProto::TsAnalyzerStatus> Statuses()
    {
        return Payloads<QorProto::TsAnalyzerStatusEvent>("TsAnalyzerStatusStream", "tsa");
    }

    // The slots a stream of one PID without tables can raise; every one must stay clear.
    static std::string Raised(const QorProto::TsAnalyzerStatus& status)
    {
        const QorProto::PriorityOneStatus& one = status.priorityone();
        const QorProto::PriorityTwoStatus& two = status.prioritytwo();
        const std::vector<std::pair<const char*, const QorProto::TsAnalyzerError*>> slots = {
            {"tsSyncLoss", &one.tssyncloss()},         {"syncByteError", &one.syncbyteerror()},
            {"patError", &one.paterror()},             {"ccError", &one.ccerror()},
            {"pmtError", &one.pmterror()},             {"pidError", &one.piderror()},
            {"transportError", &two.transporterror()}, {"crcError", &two.crcerror()},
            {"pcrRepetitionError", &two.pcrrepetitionerror()},
            {"pcrDiscontinuityError", &two.pcrdiscontinuityerror()},
            {"pcrAccuracyError", &two.pcraccuracyerror()}, {"ptsError", &two.ptserror()},
            {"catError", &two.caterror()}};
        std::string raised;
        for (const auto& slot : slots)
        {
            if (slot.second->status() || slot.second->errorcount() != 0)
            {
                raised += std::string(slot.first) + " ";
            }
        }
        return raised;
    }

    // The checks default to the sync byte (the stream has no tables, so the table checks are
    // off; the sync byte and continuity checks and the sync loss are what is looked at).
    void StartAnalysedRoute(const std::string& checks = "priorityOne { syncByteErrorCheck: true }");

    // One packet on PID 1 (counter 0, as the first packet of a PID has) carrying one whole
    // section of table id 0x02 with a correct CRC, then six null packets: one datagram.
    static std::string CatDatagram()
    {
        std::string datagram(7 * 188, '\xff');
        unsigned char* packet = reinterpret_cast<unsigned char*>(&datagram[0]);
        const unsigned char head[] = {0x47, 0x40, 0x01, 0x10, 0x00, 0x02, 0xB0, 0x09, 0x00, 0x01, 0xC1, 0x00, 0x00};
        memcpy(packet, head, sizeof(head));
        const uint32_t crc = Crc32(packet + 5, 8);
        for (int i = 0; i < 4; ++i)
        {
            packet[13 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
        }
        for (int i = 1; i < 7; ++i)
        {
            unsigned char* null = packet + 188 * i;
            const unsigned char nullHead[] = {0x47, 0x1F, 0xFF, 0x10};
            memcpy(null, nullHead, sizeof(nullHead));
        }
        return datagram;
    }

    // The CRC of MPEG-2 sections.
    static uint32_t Crc32(const unsigned char* bytes, size_t size)
    {
        uint32_t crc = 0xFFFFFFFF;
        for (size_t i = 0; i < size; ++i)
        {
            crc ^= static_cast<uint32_t>(bytes[i]) << 24;
            for (int bit = 0; bit < 8; ++bit)
            {
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            }
        }
        return crc;
    }

    size_t SourceReports()
    {
        return Payloads<QorProto::TsStatusEvent>("MpegIpSourceTsStatusStream", "cam").size();
    }

    std::unique_ptr<TestSupport::PeerLink> m_pIn;
    std::unique_ptr<TestSupport::PeerLink> m_pOut;
    std::unique_ptr<E2e::Sender> m_pSender;
};

// The route's source with an analyser on it, the analyser's first record published and the
// source in sync.
void AnalyzerTest::StartAnalysedRoute(const std::string& checks)
{
    m_pSender.reset(new E2e::Sender(m_pIn->Ns(), m_pIn->RemoteAddress(), "239.10.5.1", 5000, STREAM_PID));
    m_pSender->Start();
    WriteMpegIpSource("cam", "if-in", "239.10.5.1", 5000);
    WriteMpegIpDestination("dst", "if-out", "239.20.5.1", 6000);
    WriteRoute("ra", "MpegIpSource", "cam", "dst");
    ServerTest::XAdd("TsAnalyzerStream", "QorProto.TsAnalyzerEvent", "ts-analyzer-event.proto",
                     "id: 'tsa' payload { label: 'analyser' active: true "
                     "analyzedId { type: 'MpegIpSource' id: 'cam' } " + checks + " }");

    // The record published at creation, then clean once packets arrive.
    ASSERT_TRUE(WaitFor([&] { return !Statuses().empty(); })) << m_Gateway.Out();
    ASSERT_TRUE(WaitFor([&] {
        const auto statuses = Payloads<QorProto::TsStatusEvent>("MpegIpSourceTsStatusStream", "cam");
        return !statuses.empty() && statuses.back().sync();
    })) << m_Gateway.Out();
}

TEST_F(AnalyzerTest, CleanThenSyncLossAndItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(StartAnalysedRoute());
    // Over several of the analyser's 2-second periods the stream flows without any error; an
    // analyser that got no packets would report a sync loss in that time.
    const size_t reports = SourceReports();
    const size_t before = Statuses().size();
    ASSERT_TRUE(WaitFor([&] { return SourceReports() >= reports + 6; }, 60000));
    std::vector<QorProto::TsAnalyzerStatus> statuses = Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ("", Raised(statuses.back()));
    for (size_t i = before; i < statuses.size(); ++i)
    {
        EXPECT_EQ("", Raised(statuses[i])) << "status " << i;
    }

    // The sender stops: a TS sync loss.
    m_pSender->Stop();
    ASSERT_TRUE(WaitFor([&] {
        const auto now = Statuses();
        return now.back().priorityone().tssyncloss().status();
    })) << m_Gateway.Out();
    statuses = Statuses();
    EXPECT_GE(statuses.back().priorityone().tssyncloss().errorcount(), 1u);
    EXPECT_GT(statuses.back().priorityone().tssyncloss().lasttime().seconds(), 0);
    EXPECT_EQ(0u, statuses.back().priorityone().ccerror().errorcount());

    // It starts again where it left off: the loss clears, no continuity error.
    m_pSender->Start();
    ASSERT_TRUE(WaitFor([&] { return !Statuses().back().priorityone().tssyncloss().status(); }))
        << m_Gateway.Out();
    EXPECT_EQ(0u, Statuses().back().priorityone().ccerror().errorcount());
}

// Three packets lost: a continuity error on the stream's PID, and nothing else.
TEST_F(AnalyzerTest, LostPacketsAreOneContinuityError)
{
    ASSERT_NO_FATAL_FAILURE(StartAnalysedRoute());
    ASSERT_EQ(0u, Statuses().back().priorityone().ccerror().errorcount());
    m_pSender->Skip(3);
    ASSERT_TRUE(WaitFor([&] { return Statuses().back().priorityone().ccerror().errorcount() >= 1; }))
        << m_Gateway.Out();
    const QorProto::TsAnalyzerError cc = Statuses().back().priorityone().ccerror();
    EXPECT_EQ(1u, cc.errorcount());
    EXPECT_EQ(STREAM_PID, cc.pid());
    EXPECT_GT(cc.lasttime().seconds(), 0);
    const QorProto::TsAnalyzerStatus last = Statuses().back();
    EXPECT_FALSE(last.priorityone().syncbyteerror().status());
    EXPECT_EQ(0u, last.priorityone().syncbyteerror().errorcount());
}
} // namespace

// One CAT-PID section of table id 0x02 in a live stream: the CAT error slot reports it. The
// section's only packet has counter 0, which the section assembly once took for a repeat of a
// packet it had never seen.
TEST_F(AnalyzerTest, ASingleSectionOfAnotherTableOnTheCatPidIsACatError)
{
    ASSERT_NO_FATAL_FAILURE(StartAnalysedRoute("priorityTwo { catErrorCheck: true }"));
    // Two of the analyser's periods clean, so it surely takes the source's packets.
    const size_t reports = SourceReports();
    ASSERT_TRUE(WaitFor([&] { return SourceReports() >= reports + 4; }));
    ASSERT_FALSE(Statuses().empty());
    EXPECT_EQ("", Raised(Statuses().back()));

    m_pSender->SendRaw(CatDatagram());
    ASSERT_TRUE(WaitFor([&] { return Statuses().back().prioritytwo().caterror().errorcount() >= 1; }))
        << m_Gateway.Out();
    const QorProto::TsAnalyzerError cat = Statuses().back().prioritytwo().caterror();
    EXPECT_EQ(1u, cat.errorcount());
    EXPECT_EQ(1u, cat.pid());
    EXPECT_EQ("CAT table id(0x02) is not 0x01 on PID 1", cat.errormessage());
    EXPECT_EQ("catError ", Raised(Statuses().back()));
}
