// The per-interface outputs following the interface records and the machine, with the real
// "pcap" plug-in on veth interfaces of the test's own namespace: only Ethernet interfaces that
// exist get an output, one named before the system created it gets it once it exists, outputs
// go with their records, and each refusal is said once.

#include "InterfaceOutputs.h"

#include "ServerTestSupport.h"

#include "RedisAccess.h"
#include "RedisStreamPub.h"

#include "QorStreams.h"

#include "TestSupport/StdoutCapture.h"
#include "TestSupport/TestProcess.h"
#include "TestSupport/TestRedis.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
class InterfaceOutputsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(access((ServerTest::Env("QOR_PLUGIN_DIR") + "/libqor-pcap.so").c_str(), R_OK), 0)
            << "the pcap plug-in is a dependency of this test";
        TestSupport::RedisCli({"FLUSHALL"});
        AddVeth("qoa", "qob");
        m_pRedis.reset(new RedisAccess("interface-outputs-test"));
        m_pStreamPub.reset(new RedisStreamPub(*m_pRedis, QorWire::QOR_SERVER_REDIS_STREAM_PUB));
        m_pNetwork.reset(new NetworkManager(*m_pRedis, *m_pStreamPub, m_Schedule));
        m_pFollower.reset(new InterfaceOutputs(*m_pRedis, *m_pNetwork, m_Outputs));
    }

    void TearDown() override
    {
        m_pFollower.reset();
        m_Outputs.Clear();
        m_pNetwork.reset();
        m_pStreamPub.reset();
        for (const char* name : {"qoa", "qoa.20", "qoc"})
        {
            TestSupport::Run({"ip", "link", "del", name});
        }
    }

    static void AddVeth(const std::string& name, const std::string& peer)
    {
        TestSupport::Run({"ip", "link", "add", name, "type", "veth", "peer", "name", peer});
        TestSupport::Run({"ip", "link", "set", name, "up"});
        TestSupport::Run({"ip", "link", "set", peer, "up"});
    }

    // A device record and a status record naming `name`.
    void Name(const std::string& id, const std::string& name)
    {
        QorProto::DeviceNetworkInterfaceEvent device;
        device.set_id(id);
        device.mutable_payload()->set_gateway("10.0.0.1");
        m_pNetwork->SetDeviceNetworkInterface(device);
        QorProto::NetworkInterfaceStatusEvent status;
        status.set_id(id);
        status.mutable_payload()->set_name(name);
        m_pNetwork->SetNetworkInterfaceStatus(status);
    }

    // A VLAN interface record with a device record and no status of its own.
    void NameVlan(const std::string& id, const std::string& parentId, unsigned int tag)
    {
        QorProto::DeviceNetworkInterfaceEvent device;
        device.set_id(id);
        device.mutable_payload()->set_gateway("10.0.0.1");
        m_pNetwork->SetDeviceNetworkInterface(device);
        SystemProto::NetworkInterfaceEvent vlan;
        vlan.set_id(id);
        vlan.mutable_payload()->mutable_vlan()->set_tagid(tag);
        vlan.mutable_payload()->mutable_vlan()->set_parentinterfaceid(parentId);
        m_pNetwork->SetNetworkInterface(vlan);
    }

    std::unique_ptr<RedisAccess> m_pRedis;
    Zu::CSchedule m_Schedule;
    std::unique_ptr<RedisStreamPub> m_pStreamPub;
    std::unique_ptr<NetworkManager> m_pNetwork;
    NetworkAdapterOutputMap m_Outputs;
    std::unique_ptr<InterfaceOutputs> m_pFollower;
};
} // namespace

// Names a capture library would open but that are no Ethernet interface of the machine.
TEST_F(InterfaceOutputsTest, OnlyEthernetInterfacesOfTheMachineQualify)
{
    struct Case_t
    {
        const char* name;
        const char* reason;
    };
    const std::vector<Case_t> cases = {
        {"qoa", ""},
        {"any", "no interface of that name exists"},
        {"dbus-system", "no interface of that name exists"},
        {"lo", "it is the loopback interface"},
        {"", "it is not an interface name"},
        {"-i", "it is not an interface name"},
        {"eth0/x", "it is not an interface name"},
        {"a-name-far-too-long", "it is not an interface name"},
    };
    for (const Case_t& c : cases)
    {
        unsigned int index = 0;
        EXPECT_EQ(c.reason, InterfaceOutputs::CheckEthernetInterface(c.name, index)) << c.name;
        if (std::string(c.reason).empty())
        {
            EXPECT_NE(0u, index) << c.name;
        }
    }

    // An output made on such a name does not open it, and does not say it did.
    TestSupport::StdoutCapture log;
    for (const char* name : {"any", "lo", "dbus-system"})
    {
        NetworkAdapterOutput adapter(*m_pRedis, "dev", name);
        ASSERT_TRUE(adapter.GetOutput());
        EXPECT_NE(Qor::NetOutputIf::CONFIG_STATE_CONFIGURED, adapter.GetOutput()->GetConfigState()) << name;
        EXPECT_EQ(1u, log.Count("The network interface " + std::string(name) + " is not opened: "));
    }
    EXPECT_EQ(0u, log.Count("The network interface corresponding to PCAP is"));
    NetworkAdapterOutput good(*m_pRedis, "dev", "qoa");
    EXPECT_EQ(Qor::NetOutputIf::CONFIG_STATE_CONFIGURED, good.GetOutput()->GetConfigState());
    EXPECT_EQ(1u, log.Count("The network interface corresponding to PCAP is qoa"));
}

// Records named at run time, in any order; a VLAN named before the system created it; records
// that go; an interface the system makes anew; names that get nothing, each said once.
TEST_F(InterfaceOutputsTest, OutputsFollowTheRecordsAndTheMachine)
{
    TestSupport::StdoutCapture log;
    m_pFollower->Sync();
    EXPECT_EQ(0u, m_Outputs.Size());

    // The status record before the device record, then the other way round: an output once
    // both are there.
    QorProto::NetworkInterfaceStatusEvent status;
    status.set_id("if-a");
    status.mutable_payload()->set_name("qoa");
    m_pNetwork->SetNetworkInterfaceStatus(status);
    m_pFollower->Sync();
    EXPECT_EQ(0u, m_Outputs.Size());
    Name("if-a", "qoa");
    m_pFollower->Sync();
    std::shared_ptr<NetworkAdapterOutput> a = m_Outputs.Find("qoa");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("if-a", a->GetId());
    m_pFollower->Sync();
    EXPECT_EQ(a, m_Outputs.Find("qoa"));

    // A VLAN of it, before the system has the interface: nothing, said once however often tried.
    NameVlan("if-v", "if-a", 20);
    for (int i = 0; i < 3; ++i)
    {
        m_pFollower->Sync();
    }
    EXPECT_EQ(nullptr, m_Outputs.Find("qoa.20"));
    EXPECT_EQ(1u, log.Count("The network interface qoa.20 of the record ID(if-v) gets no output: no interface of that "
                            "name exists."));
    // The system creates it (a veth under that name stands in for the VLAN interface).
    AddVeth("qoa.20", "qov");
    m_pFollower->Sync();
    ASSERT_NE(nullptr, m_Outputs.Find("qoa.20"));
    EXPECT_EQ(Qor::NetOutputIf::CONFIG_STATE_CONFIGURED, m_Outputs.Find("qoa.20")->GetOutput()->GetConfigState());

    // Loopback and a second id naming the same interface: nothing more, each said once.
    Name("if-lo", "lo");
    Name("if-b", "qoa");
    m_pFollower->Sync();
    m_pFollower->Sync();
    EXPECT_EQ(2u, m_Outputs.Size());
    EXPECT_EQ(1u, log.Count("The network interface lo of the record ID(if-lo) gets no output: it is the loopback "
                            "interface."));
    EXPECT_EQ(1u, log.Count("Unable to create network output qoa"));

    // The interface leaves the machine: its output goes; made anew, it gets an output again.
    TestSupport::Run({"ip", "link", "del", "qoa"});
    m_pFollower->Sync();
    EXPECT_EQ(nullptr, m_Outputs.Find("qoa"));
    AddVeth("qoa", "qob");
    m_pFollower->Sync();
    ASSERT_NE(nullptr, m_Outputs.Find("qoa"));
    EXPECT_EQ(Qor::NetOutputIf::CONFIG_STATE_CONFIGURED, m_Outputs.Find("qoa")->GetOutput()->GetConfigState());

    // The VLAN's records go: so does its output.
    m_pNetwork->DeleteDeviceNetworkInterface("if-v");
    m_pFollower->Sync();
    EXPECT_EQ(nullptr, m_Outputs.Find("qoa.20"));
    EXPECT_EQ(1u, m_Outputs.Size());
    EXPECT_EQ(0u, log.Count("The network interface corresponding to PCAP is lo"));
}
