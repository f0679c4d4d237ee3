// libqor-pcap reached the way the server reaches it: the loader by key, then the registry.
// This program does not link the plug-in's classes.

#include "PcapTestSupport.h"

#include "QorNetInput.h"
#include "QorNetOutput.h"
#include "QorPlugin.h"
#include "QorPluginFactory.h"

#include "TestSupport/TestNet.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

using namespace PcapTest;

namespace
{
// An interface no plug-in implements.
class NotImplementedIf
{
public:
    virtual ~NotImplementedIf() = default;
};

TEST(PcapPlugin, OutputIsReachedByKeyThroughLoaderAndRegistry)
{
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("pcap"));
    auto& registry = Qor::PluginFactory<Qor::NetOutputIf>::Instance();
    Qor::IPluginRegistrar<Qor::NetOutputIf>* registrar = registry.Find("pcap");
    ASSERT_NE(registrar, nullptr);

    // Declared before the output, so it outlives it even when an assertion ends the test early.
    StateLog states;
    std::unique_ptr<Qor::NetOutputIf> output(registry.Create("pcap"));
    ASSERT_NE(output, nullptr);
    const Qor::NetOutputIf& outputObject = *output;
    EXPECT_STREQ(typeid(outputObject).name(), "15PcapNetOutputIf");
    // A loaded machine may wake the transmit thread late: lateness is not the subject here.
    output->SetTimeout(10000000);
    std::unique_ptr<Qor::NetOutputIf> second(registry.Create("pcap"));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second.get(), output.get());
    second.reset();

    // Loading again runs nothing twice: the same registrar stays.
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("pcap"));
    EXPECT_EQ(registry.Find("pcap"), registrar);

    // The object works: a frame crosses the veth.
    TestSupport::VethPair veth("10.77.42");
    ASSERT_TRUE(veth.Ok());
    PeerCapture capture(veth.NsB(), veth.IfB());
    ASSERT_TRUE(capture.Ok());
    output->SubscribeConfigState(Zu::MakeFunctor<&StateLog::On>(&states));
    TestSupport::VethPair::RunIn(veth.NsA(), [&] { output->ConfigureIf(veth.IfA()); });
    EXPECT_EQ(states.States().back(), Qor::NetOutputIf::CONFIG_STATE_CONFIGURED);
    const Bytes bytes = FrameBytes(42, 1000);
    output->SendFrame(MakeFrame(bytes, Now()));
    ASSERT_TRUE(capture.WaitFor(1));
    EXPECT_EQ(capture.Frames()[0], bytes);
    output.reset();
    EXPECT_EQ(states.States().back(), Qor::NetOutputIf::CONFIG_STATE_GOING_AWAY);
}

// One key, three interfaces: each registry holds its own entry for "pcap".
TEST(PcapPlugin, InputAndFileAreRegisteredUnderTheSameKey)
{
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("pcap"));
    std::unique_ptr<Qor::NetInputIf> input(Qor::PluginFactory<Qor::NetInputIf>::Instance().Create("pcap"));
    ASSERT_NE(input, nullptr);
    const Qor::NetInputIf& inputObject = *input;
    EXPECT_STREQ(typeid(inputObject).name(), "14PcapNetInputIf");
    // With nothing configured there is nothing to count.
    EXPECT_EQ(input->GetCounters().m_Packets, 0u);

    auto& files = Qor::PluginFactory<Qor::NetFile>::Instance();
    std::unique_ptr<Qor::NetFile> writer(files.Create("pcap"));
    ASSERT_NE(writer, nullptr);
    const Qor::NetFile& writerObject = *writer;
    EXPECT_STREQ(typeid(writerObject).name(), "11PcapNetFile");
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("plugin.pcap");
    ASSERT_TRUE(writer->ConfigureFile(path, Qor::NetFile::NET_FILE_MODE_WRITE, 0));
    const Bytes bytes = FrameBytes(7, 300);
    writer->Write(MakeFrame(bytes, 1500000));
    writer.reset();

    std::unique_ptr<Qor::NetFile> reader(files.Create("pcap"));
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(reader->ConfigureFile(path, Qor::NetFile::NET_FILE_MODE_READ, 0));
    Qor::EthFrame frame(Zu::CSlice<unsigned char>(Qor::EthFrame::MAX_FRAME_SIZE + Qor::EthFrame::HEADER_SIZE), 0);
    ASSERT_TRUE(reader->Read(frame));
    EXPECT_EQ(Bytes(frame.GetBytes(), frame.GetBytes() + frame.GetDataLength()), bytes);
    EXPECT_EQ(frame.GetTimestamp(), 1500000u);
}

TEST(PcapPlugin, KeyForAnInterfaceThePluginLacksIsNotFound)
{
    ASSERT_TRUE(Qor::Plugin::Instance().Initialize("pcap"));
    testing::internal::CaptureStdout();
    NotImplementedIf* object = Qor::PluginFactory<NotImplementedIf>::Instance().Create("pcap");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(printed, "No plugin found for pcap\n");
}
} // namespace
