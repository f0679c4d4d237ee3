// ARP resolution between two namespaces joined by a veth pair.
#include "QorArp.h"

#include "TestSupport/TestNet.h"

#include <gtest/gtest.h>

namespace {

// The MAC of an interface as `ip link` prints it ("link/ether xx:xx:...").
std::string LinkMac(const std::string& ns, const std::string& interface)
{
    std::string output;
    TestSupport::VethPair::ExecIn(ns, {"ip", "link", "show", interface}, &output);
    const auto at = output.find("link/ether ");
    return at == std::string::npos ? std::string() : output.substr(at + 11, 17);
}

TEST(Arp, ResolvesTheNeighbourAndFailsCleanlyForAnAbsentAddress)
{
    TestSupport::VethPair veth("10.77.51");
    ASSERT_TRUE(veth.Ok());
    const std::string peerMac = LinkMac(veth.NsB(), veth.IfB());
    ASSERT_EQ(peerMac.size(), 17u);

    Zu::CMacAddress found, absent, wrongInterface;
    TestSupport::VethPair::RunIn(veth.NsA(), [&] {
        // Not yet in the neighbour table: an ARP request answers it.
        ASSERT_FALSE(Qor::ArpLookupNeighbourTable(Zu::CIpAddress(veth.AddrB()), veth.IfA()).IsValid());
        found = Qor::ArpMacAddressFromIpAddress(Zu::CIpAddress(veth.AddrB()), veth.IfA());
        absent = Qor::ArpMacAddressFromIpAddress(Zu::CIpAddress("10.77.51.99"), veth.IfA(), 300);
        wrongInterface = Qor::ArpMacAddressFromIpAddress(Zu::CIpAddress(veth.AddrB()), "no-such-if0");
    });
    ASSERT_TRUE(found.IsValid());
    EXPECT_EQ(found, Zu::CMacAddress(peerMac));
    EXPECT_FALSE(absent.IsValid());
    EXPECT_FALSE(wrongInterface.IsValid());

    // Once the system has the neighbour, the table answers.
    ASSERT_EQ(TestSupport::VethPair::ExecIn(veth.NsA(), {"ping", "-c", "1", "-W", "5", veth.AddrB()}), 0);
    Zu::CMacAddress fromTable;
    TestSupport::VethPair::RunIn(veth.NsA(), [&] {
        fromTable = Qor::ArpLookupNeighbourTable(Zu::CIpAddress(veth.AddrB()), veth.IfA());
    });
    EXPECT_EQ(fromTable, Zu::CMacAddress(peerMac));
}

} // namespace
