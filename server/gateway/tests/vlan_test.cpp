// Outputs of VLAN interfaces that appear on "DeviceNetworkInterfaceStream" at run time.

#include "GatewayTestSupport.h"

#include <gtest/gtest.h>

using namespace GatewayTest;

namespace
{
std::string DeviceEvent(const std::string& id, bool withPayload)
{
    QorProto::DeviceNetworkInterfaceEvent event;
    event.set_id(id);
    if (withPayload)
    {
        event.mutable_payload()->set_gateway("10.0.0.1");
    }
    return event.SerializeAsString();
}

RedisStreamPub::ItemStream Batch(const std::vector<std::string>& values)
{
    RedisStreamPub::ItemStream items;
    int entry = 1;
    for (const std::string& value : values)
    {
        items.emplace_back(std::to_string(entry++) + "-0", RedisClient::Fields{{"", value}});
    }
    return items;
}
} // namespace

TEST(VlanOutputs, AVlanGetsItsOutputEvenAfterARecordThatIsNoVlan)
{
    GatewayHarness harness;
    QorProto::NetworkInterfaceStatusEvent parent;
    parent.set_id("if-parent");
    parent.mutable_payload()->set_name("eth9");
    harness.Network().SetNetworkInterfaceStatus(parent);
    SystemProto::NetworkInterfaceEvent vlan;
    vlan.set_id("if-vlan");
    vlan.mutable_payload()->mutable_vlan()->set_tagid(20);
    vlan.mutable_payload()->mutable_vlan()->set_parentinterfaceid("if-parent");
    harness.Network().SetNetworkInterface(vlan);
    EXPECT_EQ("eth9.20", harness.Manager().GetVlanInterfaceName("if-vlan"));
    EXPECT_EQ("", harness.Manager().GetVlanInterfaceName("if-parent"));

    // "if-other" sorts first and is no VLAN; the VLAN after it in the batch still gets its
    // output.
    harness.Manager().DeviceNetworkInterfaceEvent(
        QorWire::DEVICE_NETWORK_INTERFACE_STREAM,
        Batch({DeviceEvent("if-vlan", true), DeviceEvent("if-other", true)}));
    std::shared_ptr<NetworkAdapterOutput> output = harness.Outputs().Find("eth9.20");
    ASSERT_NE(nullptr, output);
    EXPECT_EQ(1u, harness.Outputs().Size());

    // A second record re-opens the same output.
    harness.Manager().DeviceNetworkInterfaceEvent(QorWire::DEVICE_NETWORK_INTERFACE_STREAM,
                                                  Batch({DeviceEvent("if-vlan", true)}));
    EXPECT_EQ(output, harness.Outputs().Find("eth9.20"));

    // Set then delete in one batch: the delete comes last and deletes.
    harness.Manager().DeviceNetworkInterfaceEvent(
        QorWire::DEVICE_NETWORK_INTERFACE_STREAM,
        Batch({DeviceEvent("if-vlan", true), DeviceEvent("if-vlan", false)}));
    EXPECT_EQ(nullptr, harness.Outputs().Find("eth9.20"));
}
