#pragma once
// Bonded SRT over two network paths between two namespaces, against libsrt's own group-capable
// live program: the paths, a bonded caller's configuration and the fixture that streams an
// ffmpeg-made transport stream through the plug-in's output to the peer.

#include "HaivisionSrtModule.h"

#include "QorSharedScheduler.h"

#include "SrtTestSupport.h"

#include <gtest/gtest.h>

#include <net/if_arp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>

namespace SrtTest
{
// Namespaces A and B joined by two veth pairs: 10.77.61.0/24 (link 1) and 10.77.62.0/24 (link 2).
class TwoPaths
{
public:
    TwoPaths()
        : m_First("10.77.61")
    {
        const std::string tag = m_First.IfA().substr(2);
        m_SecondA = "wa" + tag;
        m_SecondB = "wb" + tag;
        m_Ok = m_First.Ok() &&
               TestSupport::Run({"ip", "link", "add", m_SecondA, "netns", m_First.NsA(), "type", "veth", "peer", "name",
                                 m_SecondB, "netns", m_First.NsB()}) == 0 &&
               TestSupport::VethPair::ExecIn(m_First.NsA(), {"ip", "addr", "add", "10.77.62.1/24", "dev", m_SecondA}) == 0 &&
               TestSupport::VethPair::ExecIn(m_First.NsB(), {"ip", "addr", "add", "10.77.62.2/24", "dev", m_SecondB}) == 0 &&
               TestSupport::VethPair::ExecIn(m_First.NsA(), {"ip", "link", "set", m_SecondA, "up"}) == 0 &&
               TestSupport::VethPair::ExecIn(m_First.NsB(), {"ip", "link", "set", m_SecondB, "up"}) == 0;
    }

    bool Ok() const
    {
        return m_Ok;
    }
    const std::string& NsA() const
    {
        return m_First.NsA();
    }
    const std::string& NsB() const
    {
        return m_First.NsB();
    }

    // Every packet on path `link` (1 or 2) is lost from now on, both ways, while the link stays
    // up (a cable cut further on): each side sends its frames to a hardware address no one has,
    // and the far side drops them as another host's. Done in this process, the cut takes no
    // time: a source that stopped while programs ran for it (a second or more on a busy
    // machine) would throttle the sender, since with SRTO_MAXBW 0 libsrt paces to the input rate
    // it measured over the last second, and a short stream would end before the next measure.
    bool Cut(int link)
    {
        bool ok = true;
        for (const Side& side : Sides(link))
        {
            ok = Misdirect(side, true) && ok;
        }
        return ok;
    }

    // Path 2 also leads from A to B's address on path 1 (10.77.61.2), for what A sends from
    // its own address on path 2: one receiver reached over two uplinks.
    bool ShareRemote()
    {
        return TestSupport::VethPair::ExecIn(NsA(), {"ip", "rule", "add", "from", "10.77.62.1", "table", "162"}) == 0 &&
               TestSupport::VethPair::ExecIn(NsA(), {"ip", "route", "add", "10.77.61.2", "dev", m_SecondA, "table", "162"}) == 0;
    }

    // Every path works again.
    void Mend()
    {
        for (int link : {1, 2})
        {
            for (const Side& side : Sides(link))
            {
                Misdirect(side, false);
            }
        }
    }

private:
    struct Side
    {
        std::string ns;
        std::string dev;
        std::string peer;
    };

    std::vector<Side> Sides(int link) const
    {
        const std::string subnet = link == 1 ? "10.77.61." : "10.77.62.";
        return {{NsA(), link == 1 ? m_First.IfA() : m_SecondA, subnet + "2"},
                {NsB(), link == 1 ? m_First.IfB() : m_SecondB, subnet + "1"}};
    }

    // Sets (or removes) a permanent neighbour entry for the side's peer on its device.
    static bool Misdirect(const Side& side, bool on)
    {
        bool ok = false;
        TestSupport::VethPair::RunIn(side.ns, [&] {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            arpreq request{};
            sockaddr_in address{};
            address.sin_family = AF_INET;
            inet_pton(AF_INET, side.peer.c_str(), &address.sin_addr);
            std::memcpy(&request.arp_pa, &address, sizeof(address));
            request.arp_ha.sa_family = ARPHRD_ETHER;
            const unsigned char nowhere[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
            std::memcpy(request.arp_ha.sa_data, nowhere, sizeof(nowhere));
            request.arp_flags = ATF_PERM | ATF_COM;
            std::strncpy(request.arp_dev, side.dev.c_str(), sizeof(request.arp_dev) - 1);
            ok = fd >= 0 && ioctl(fd, on ? SIOCSARP : SIOCDARP, &request) == 0;
            if (fd >= 0)
            {
                close(fd);
            }
        });
        return ok;
    }

    TestSupport::VethPair m_First;
    std::string m_SecondA;
    std::string m_SecondB;
    bool m_Ok = false;
};

// The plug-in's output, with a look at its group's members (what libsrt sends on).
class BondedOutput : public HaivisionSrtTsOutput
{
public:
    // The members and the link of each (0: none).
    std::vector<std::pair<SRT_SOCKGROUPDATA, unsigned long>> Members()
    {
        std::vector<std::pair<SRT_SOCKGROUPDATA, unsigned long>> members;
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<SRT_SOCKGROUPDATA> data;
        if (m_Socket && m_Socket->IsGroup() && m_Socket->GetGroupData(data))
        {
            const std::vector<unsigned long> links = m_Socket->MemberLinks(data.data(), data.size());
            for (size_t i = 0; i < data.size(); ++i)
            {
                members.push_back({data[i], links[i]});
            }
        }
        return members;
    }
};

Qor::SrtOutputConfig_t BondedCaller(Qor::SrtBondingMode_e mode, uint16_t port)
{
    Qor::SrtOutputConfig_t config;
    config.callMode = Qor::SRT_CALL_MODE_CALLER;
    config.bondingMode = mode;
    config.discoveryTimeout = 2000;
    // A latency that outlasts a sanitizer build waiting for a core: nothing arrives too late
    // to be played, so a loss can only be the group's.
    config.latency = 1000;
    config.links[1] = Link("10.77.61.1", 0, "10.77.61.2", port, 10);
    config.links[2] = Link("10.77.62.1", 0, "10.77.62.2", port, 5);
    config.links[1].nic.clear();
    config.links[2].nic.clear();
    return config;
}

class SrtBonding : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Paths.Ok());
        char dir[] = "/tmp/qor-srt-bond-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_Dir = dir;
        const std::string file = m_Dir + "/source.ts";
        ASSERT_EQ(0, TestSupport::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "mpeg2video", "-b:v", "600k",
                                       "-f", "mpegts", file}));
        m_Source = ReadFile(file);
        ASSERT_EQ(0u, m_Source.size() % 188);
        m_Port = FreeUdpPort();
        m_Udp = FreeUdpPort();
        // The receiver side lives in B: a UDP sink there, and the bonding listener.
        TestSupport::VethPair::RunIn(m_Paths.NsB(), [this] { m_Sink = std::make_unique<UdpSink>(m_Udp); });
        ASSERT_TRUE(m_Sink->Ok());
        StartPeer("");
        // The output, its worker and the shared scheduler (which re-adds broken links) in A.
        TestSupport::VethPair::RunIn(m_Paths.NsA(), [this] {
            Qor::SharedScheduler::Instance();
            m_Output = std::make_unique<BondedOutput>();
            m_Output->SetTimings(FastTimings());
        });
    }

    // The bonding listener in B, on every address of B or on `address` alone.
    void StartPeer(const std::string& address)
    {
        m_Peer.Stop(SIGKILL);
        m_Peer.Start({"ip", "netns", "exec", m_Paths.NsB(), BondingPeer(), "-ll", "fatal",
                      "srt://" + address + ":" + std::to_string(m_Port) + "?mode=listener&groupconnect=1&latency=1000",
                      "udp://127.0.0.1:" + std::to_string(m_Udp)});
    }

    void TearDown() override
    {
        m_Output.reset();
        m_Peer.Stop(SIGKILL);
        m_Sink.reset();
        TestSupport::Run({"rm", "-rf", m_Dir});
    }

    // The output's status, and whether it has both links connected.
    bool BothLinksConnected(Qor::SrtOutputStatus_t& status)
    {
        m_Output->GetStatus(status);
        return status.links.size() == 2 && status.links[1].connectionState == Qor::SRT_CONNECTION_STATE_CONNECTED &&
               status.links[2].connectionState == Qor::SRT_CONNECTION_STATE_CONNECTED;
    }

    // What a failed wait needs to tell a lost stream from a broken group or a peer that ended:
    // the output's and each link's state and counters, how much reached the sink, and whether
    // the peer is still running (its wait status when it ended).
    std::string Describe()
    {
        Qor::SrtOutputStatus_t status;
        m_Output->GetStatus(status);
        std::ostringstream text;
        text << "sink " << m_Sink->Size() << " of " << m_Source.size() << " bytes; output state "
             << status.connectionState << " error " << status.connectionError << " reconnections "
             << status.reconnections << " sent " << status.sentPackets << " lost " << status.lostPackets;
        for (const auto& link : status.links)
        {
            text << "; link " << link.first << " state " << link.second.connectionState << " sent "
                 << link.second.sentPackets << " resent " << link.second.resentPackets << " lost "
                 << link.second.lostPackets;
        }
        const int ended = m_Peer.Wait(0);
        text << "; peer " << (ended == -1 ? std::string("running") : "ended with status " + std::to_string(ended));
        return text.str();
    }

    void Configure(const Qor::SrtOutputConfig_t& config)
    {
        TestSupport::VethPair::RunIn(m_Paths.NsA(), [&] { m_Output->Configure(config); });
    }

    // The source at about its own rate (1316 bytes every 15 ms), calling `at` after each message.
    void Stream(const std::function<void(size_t)>& at)
    {
        for (size_t offset = 0; offset < m_Source.size(); offset += 188)
        {
            m_Output->SendPacket(Qor::TsPacket(Zu::CSlice<unsigned char>::CopyOf(m_Source.data() + offset, 188)));
            if ((offset / 188) % 7 == 6)
            {
                at(offset / 1316);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        }
        // The last part payload is completed with null packets.
        const size_t rest = 7 - (m_Source.size() / 188) % 7;
        for (size_t i = 0; rest != 7 && i < rest; ++i)
        {
            Zu::CSlice<unsigned char> null = MakeTsPacket(0x1FFF, 0, 0);
            m_Output->SendPacket(Qor::TsPacket(null));
        }
    }

    TwoPaths m_Paths;
    HaivisionSrtModule m_Module;
    std::string m_Dir;
    Bytes m_Source;
    uint16_t m_Port = 0;
    uint16_t m_Udp = 0;
    std::unique_ptr<UdpSink> m_Sink;
    TestSupport::Process m_Peer;
    std::unique_ptr<BondedOutput> m_Output;
};

} // namespace SrtTest
