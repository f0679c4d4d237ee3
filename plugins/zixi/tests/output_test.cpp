// The Zixi output and its feeder handle: the interface bonding table, the translations, the
// NOT_READY retry sequence, remote rotation, reopening, frame sizes and counters, against the
// stand-in broker with short intervals.

#include "ZixiPluginTestSupport.h"

#include "ZixiOutHandle.h"
#include "ZixiOutZixiTsOutput.h"

#include "TestSupport/EndsWithin.h"
#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace ZixiTest;

namespace
{
// Builds one bonding entry from an address, a bandwidth limit and a backup flag.
Qor::ZixiInterfaceBondingConfig_t Interface(const char* address, uint32_t limit, bool backup)
{
    Qor::ZixiInterfaceBondingConfig_t entry;
    entry.m_IpAddress = std::string(address);
    entry.m_BandwidthLimit = limit;
    entry.m_Backup = backup;
    return entry;
}

// What the SDK configuration holds after SetInterfaceBonding, as text: "bonding=<0|1> count=<n>
// [address/backup/limit ...]", or "list=null" where no array was handed over.
std::string Describe(const zixi_stream_config& config)
{
    // The flag and the count always come first, so a case with no array still shows the count that
    // was set.
    std::string text = std::string("bonding=") + (config.enforce_bonding ? "1" : "0") +
                       " count=" + std::to_string(config.num_local_nics);
    if (config.local_nics == nullptr)
    {
        return text + " list=null";
    }
    // Each entry prints as address/backup/limit, and a null address prints as "null", so every
    // field SetInterfaceBonding wrote shows up in the text.
    for (uint32_t i = 0; i < config.num_local_nics; ++i)
    {
        text += std::string(" ") + (config.local_nics[i].address != nullptr ? config.local_nics[i].address : "null") +
                "/" + (config.local_nics[i].backup ? "1" : "0") + "/" +
                std::to_string(config.local_nics[i].bandwidth_limit);
    }
    return text;
}

// Covers each mode with no interfaces and with two. Mode 0 keeps only the first entry, without its
// backup flag. Mode 1 hands over no list unless it is explicit, and then addresses only. Mode 2
// takes the first entry whole. Mode 3 takes every entry whole, and with none gives an empty array
// instead of null. An unknown mode leaves the prepared configuration as it was.
TEST(ZixiOutHandle, InterfaceBondingTable)
{
    const std::vector<Qor::ZixiInterfaceBondingConfig_t> none;
    const std::vector<Qor::ZixiInterfaceBondingConfig_t> two = {Interface("10.1.0.1", 5000, true),
                                                                Interface("10.2.0.1", 7000, false)};
    struct Case
    {
        const char* m_Name;
        uint32_t m_Mode;
        bool m_Explicit;
        const std::vector<Qor::ZixiInterfaceBondingConfig_t>* m_Interfaces;
        std::string m_Expected;
    };
    const std::vector<Case> cases = {
        {"disabled, none", 0, false, &none, "bonding=0 count=0 list=null"},
        {"disabled, two: the first, no backup flag", 0, false, &two, "bonding=0 count=1 10.1.0.1/0/5000"},
        {"all, chosen by the SDK", 1, false, &two, "bonding=1 count=0 list=null"},
        {"all, explicit, none", 1, true, &none, "bonding=1 count=0 list=null"},
        {"all, explicit: addresses only", 1, true, &two, "bonding=1 count=2 10.1.0.1/0/0 10.2.0.1/0/0"},
        {"one, none: as prepared", 2, false, &none, "bonding=1 count=0 list=null"},
        {"one, two: the first with everything", 2, false, &two, "bonding=1 count=1 10.1.0.1/1/5000"},
        {"any, none: an empty array", 3, false, &none, "bonding=1 count=0"},
        {"any, two: all with everything", 3, false, &two, "bonding=1 count=2 10.1.0.1/1/5000 10.2.0.1/0/7000"},
        {"unknown mode: as prepared", 9, false, &two, "bonding=0 count=0 list=null"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        Qor::ZixiOutputConfig_t config;
        config.m_BondingMode = static_cast<Qor::ZixiBondingMode_e>(c.m_Mode);
        config.m_ExplicitInterfaceList = c.m_Explicit;
        config.m_Interfaces = *c.m_Interfaces;
        // The configuration is zeroed and prepared, and a copy of the prepared state is kept, so
        // CleanMemory can tell what SetInterfaceBonding allocated and free only that.
        zixi_stream_config sdk{};
        zixi_prepare_configuration(&sdk, nullptr, nullptr);
        const zixi_stream_config prepared = sdk;
        ZixiOutHandle::SetInterfaceBonding(config, sdk);
        EXPECT_EQ(Describe(sdk), c.m_Expected);
        // Cleaning after each case means an allocation made by one mode cannot carry over into the
        // next case.
        ZixiOutHandle::CleanMemory(sdk, prepared);
    }
}

// An SDK may prepare an interface list of its own (the stand-in does when told to). The modes
// that keep the prepared value hand that list over, and the open frees only what the plug-in
// made: freeing the SDK's list is caught by the allocator (the process aborts) and leaking the
// plug-in's by AddressSanitizer.
TEST(ZixiOutHandle, OpenFreesOnlyWhatThePlugInMadeWhenTheSdkPreparesInterfaces)
{
    TestBroker broker;
    ASSERT_TRUE(broker.Start());
    // This makes zixi_prepare_configuration return a one-entry list of its own, which the
    // assertion below confirms before any case runs.
    setenv("ZIXI_STANDIN_PREPARED_NICS", "1", 1);
    const std::vector<Qor::ZixiInterfaceBondingConfig_t> none;
    const std::vector<Qor::ZixiInterfaceBondingConfig_t> one = {Interface("127.0.0.1", 5000, true)};
    struct Case
    {
        const char* m_Name;
        uint32_t m_Mode;
        const std::vector<Qor::ZixiInterfaceBondingConfig_t>* m_Interfaces;
        // What the broker was told: the prepared list, or the plug-in's own.
        std::string m_Told;
    };
    const std::vector<Case> cases = {
        {"disabled, none: no list", 0, &none, ""},
        {"disabled, one: the plug-in's", 0, &one, "127.0.0.1/0/5000"},
        {"all, chosen by the SDK: no list", 1, &none, ""},
        {"one, none: as prepared", 2, &none, "127.0.0.1/0/0"},
        {"one, one: the plug-in's", 2, &one, "127.0.0.1/1/5000"},
        {"any, one: the plug-in's", 3, &one, "127.0.0.1/1/5000"},
        {"unknown mode: as prepared", 9, &one, "127.0.0.1/0/0"},
    };
    {
        zixi_stream_config sdk{};
        zixi_prepare_configuration(&sdk, nullptr, nullptr);
        ASSERT_EQ(Describe(sdk), "bonding=0 count=1 127.0.0.1/0/0") << "the stand-in prepares a list of its own";
    }
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        Qor::ZixiOutputConfig_t config = OutputConfig({FEEDER_PORT});
        config.m_BondingMode = static_cast<Qor::ZixiBondingMode_e>(c.m_Mode);
        config.m_Interfaces = *c.m_Interfaces;
        ZixiOutHandle handle;
        // Opens on the first and only remote of the configuration, index 0.
        ASSERT_EQ(handle.OpenStream(config, 0), Qor::ZIXI_CONNECTION_ERROR_NONE);
        ASSERT_TRUE(handle.AdoptOpenedStream());
        EXPECT_EQ(TestBroker::Info("cam1", "interfaces"), c.m_Told);
        handle.CloseStream();
        // Each case waits until the broker no longer sees a feeder, so the next open starts with
        // cam1 free.
        ASSERT_TRUE(WaitUntil([] { return TestBroker::Info("cam1", "feeder") != "1"; }));
    }
    // The prepared list is as the SDK made it, after every open.
    zixi_stream_config sdk{};
    // Preparing again after all the opens gives the same list, so no open changed or freed the
    // list the SDK prepared.
    zixi_prepare_configuration(&sdk, nullptr, nullptr);
    EXPECT_EQ(Describe(sdk), "bonding=0 count=1 127.0.0.1/0/0");
    unsetenv("ZIXI_STANDIN_PREPARED_NICS");
}

// Crypto mode 5 falls back to no encryption. Statuses 3 and 4 map like 0 and 1, and 7 gives 0.
// Among connect results, the positive 5 and -1 both give 4, like several other negative results.
// Second2MilliSecond multiplies by 1000.
TEST(ZixiOutHandle, TranslationTables)
{
    const std::vector<std::pair<uint32_t, uint32_t>> crypto = {{0, ZIXI_NO_ENCRYPTION}, {1, ZIXI_AES_128},
                                                               {2, ZIXI_AES_192},       {3, ZIXI_AES_256},
                                                               {4, ZIXI_AES_AUTO},      {5, ZIXI_NO_ENCRYPTION}};
    for (const auto& [mode, expected] : crypto)
    {
        EXPECT_EQ(ZixiOutHandle::Translate(static_cast<Qor::ZixiCryptoMode_e>(mode)), expected) << mode;
    }
    const std::vector<std::pair<int, uint32_t>> states = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 1}, {7, 0}};
    for (const auto& [status, expected] : states)
    {
        EXPECT_EQ(ZixiOutHandle::Translate(static_cast<ZIXI_STATUS>(status)), expected) << status;
    }
    const std::vector<std::pair<int, uint32_t>> results = {{0, 0}, {-2, 1}, {-15, 2}, {-7, 3},
                                                           {-4, 4}, {-19, 4}, {5, 4}, {-1, 4}};
    for (const auto& [result, expected] : results)
    {
        EXPECT_EQ(ZixiOutHandle::Translate(result), expected) << result;
    }
    EXPECT_EQ(ZixiOutHandle::Second2MilliSecond(7), 7000u);
}

TEST(ZixiOutHandle, TimeStampsAre90kHzModulo32Bits)
{
    // One start lies just before the 32-bit 90 kHz stamp wraps, and the last is a year in
    // microseconds. One second later the stamp must be 90000 ticks ahead once both are cut to 32
    // bits, wrap or not.
    const std::vector<uint64_t> starts = {0, 1234567, 47721858833ULL /* just before the 32-bit wrap */,
                                          1000000ULL * 86400 * 365};
    for (uint64_t start : starts)
    {
        EXPECT_EQ(static_cast<uint32_t>(ZixiOutHandle::Stamp90k(start + 1000000) - ZixiOutHandle::Stamp90k(start)),
                  90000u)
            << start;
    }
    // The input is in microseconds: 1,000,000 µs gives 90000 ticks.
    EXPECT_EQ(ZixiOutHandle::Stamp90k(1000000), 90000u);
    // With the flag set, an empty string gives a null pointer instead of an empty copy.
    EXPECT_EQ(ZixiOutHandle::StrDup("", true), nullptr);
}

class ZixiOutput : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Broker.Start()); }

    // Checks come every 50 ms instead of every 1000 ms, so opening, reopening and rotating to
    // another remote all happen within the WaitUntil timeouts.
    static ZixiOutZixiTsOutput::Intervals_t Fast()
    {
        ZixiOutZixiTsOutput::Intervals_t intervals;
        intervals.m_CheckIntervalMs = 50;
        intervals.m_RetryIntervalMs = 2;
        return intervals;
    }

    static bool Connected(ZixiOutZixiTsOutput& output)
    {
        return WaitUntil([&] { return output.GetStatus(false).m_ConnectionState == Qor::ZIXI_CONNECTION_STATE_CONNECTED; });
    }

    // Packets go in one at a time, so they are framed as they would be on the packet thread: with
    // the default of 7, seven calls make one frame. The markers wrap within an unsigned char.
    static void SendFrames(ZixiOutZixiTsOutput& output, int packets, unsigned char marker = 1)
    {
        for (int i = 0; i < packets; ++i)
        {
            output.SendPacket(MakePacket(0x100, static_cast<unsigned char>(marker + i)));
        }
    }

    // The leading "0" makes an empty answer from the broker parse as 0 instead of making stoull
    // throw.
    static uint64_t Frames() { return std::stoull("0" + TestBroker::Info("cam1", "frames")); }
    static uint64_t Bytes() { return std::stoull("0" + TestBroker::Info("cam1", "bytes")); }

    TestBroker m_Broker;
};

// 21 packets make three frames, and each finds no handle. Only the first failure of the run
// prints, nothing counts as sent, and the status is invalid on remote 1.
TEST_F(ZixiOutput, BeforeConfigureFramesAreDroppedAndTheStatusIsIdle)
{
    TestSupport::StdoutCapture capture;
    ZixiOutZixiTsOutput output(Fast());
    SendFrames(output, 21);
    EXPECT_EQ(capture.Count("DoSendPacket Null handle"), 1u); // a run of failures prints once
    const Qor::ZixiOutputStatus_t status = output.GetStatus(false);
    EXPECT_EQ(status.m_ConnectionState, Qor::ZIXI_CONNECTION_STATE_INVALID);
    EXPECT_EQ(status.m_CurrentRemoteIndex, 1u);
    EXPECT_EQ(status.m_Reconnections, 0u);
    EXPECT_EQ(status.m_SentPackets, 0u);
}

// The broker answers NOT_READY to the next four sends, so the first frame uses all four tries,
// counting down from retries(3) to retries(0), and is dropped. With five more refusals, the next
// frame uses four of them and is dropped without a line, and the one after needs one retry and
// goes out. The summary counts 2 dropped frames (the first and the second) and 1 sent after
// retries. The frame after that goes out at once, so 2 are sent in all.
TEST_F(ZixiOutput, NotReadyFrameIsTriedFourTimesThenDropped)
{
    ZixiOutZixiTsOutput output(Fast());
    output.Configure(OutputConfig({FEEDER_PORT}));
    ASSERT_TRUE(Connected(output));
    TestSupport::StdoutCapture capture;

    ASSERT_EQ(TestBroker::Control("not-ready cam1 4"), "OK");
    SendFrames(output, 7);
    const std::string text = capture.Text();
    size_t at = 0;
    // Each search starts where the previous line was found, so the lines must appear in this
    // order.
    for (const char* line : {"DoSendPacket ZIXI_ERROR_NOT_READY retries(3)", "DoSendPacket ZIXI_ERROR_NOT_READY retries(2)",
                             "DoSendPacket ZIXI_ERROR_NOT_READY retries(1)", "DoSendPacket ZIXI_ERROR_NOT_READY retries(0)",
                             "DoSendPacket Ignore one packet"})
    {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(output.GetStatus(false).m_SentPackets, 0u);

    // The run goes on quietly, and the first frame that goes out sums it up.
    ASSERT_EQ(TestBroker::Control("not-ready cam1 5"), "OK");
    SendFrames(output, 7);
    SendFrames(output, 7);
    EXPECT_EQ(capture.Count("retries(3)"), 1u);
    EXPECT_EQ(capture.Count("Ignore one packet"), 1u);
    SendFrames(output, 7);
    EXPECT_EQ(capture.Count("DoSendPacket 2 frames dropped, 1 sent after retries"), 1u) << capture.Text();
    EXPECT_EQ(output.GetStatus(false).m_SentPackets, 2u);
    ASSERT_TRUE(WaitUntil([] { return Frames() == 2; }));
}

// refuse-open makes the broker refuse its next n opens. Each failed open counts one reconnection
// and moves to the next remote. Two refusals on two remotes go 1, 2 and back to 1; three go 1, 2,
// 1 and end on 2.
TEST_F(ZixiOutput, RemotesAreTriedInTurn)
{
    struct Case
    {
        const char* m_Name;
        std::vector<uint16_t> m_Ports;
        int m_Refusals; // opens the broker refuses first
        uint64_t m_Index;
        uint64_t m_Reconnections;
    };
    const std::vector<Case> cases = {
        {"first remote answers", {FEEDER_PORT, CLOSED_PORT}, 0, 1, 0},
        {"first unreachable: the second", {CLOSED_PORT, FEEDER_PORT}, 0, 2, 1},
        {"first and second refuse: the first again", {FEEDER_PORT, FEEDER_PORT}, 2, 1, 2},
        {"three refusals: the second again", {FEEDER_PORT, FEEDER_PORT}, 3, 2, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        if (c.m_Refusals > 0)
        {
            ASSERT_EQ(TestBroker::Control("refuse-open " + std::to_string(c.m_Refusals) + " -7"), "OK");
        }
        ZixiOutZixiTsOutput output(Fast());
        output.Configure(OutputConfig(c.m_Ports));
        ASSERT_TRUE(Connected(output));
        const Qor::ZixiOutputStatus_t status = output.GetStatus(false);
        EXPECT_EQ(status.m_CurrentRemoteIndex, c.m_Index);
        EXPECT_EQ(status.m_Reconnections, c.m_Reconnections);
        EXPECT_EQ(status.m_ConnectionError, Qor::ZIXI_CONNECTION_ERROR_NONE);
    }
}

// Every open to the broker is refused and the second remote is closed, so after four reconnections
// each remote has failed at least twice, yet each error prints only once. A frame sent while no
// stream is open uses its tries as NOT_CONNECTED and is never handed to the SDK, so no
// "DoSendPacket ERROR" line appears.
TEST_F(ZixiOutput, RefusedOpensShowTheirError)
{
    ASSERT_EQ(TestBroker::Control("refuse-open 1000 -7"), "OK");
    TestSupport::StdoutCapture capture;
    ZixiOutZixiTsOutput output(Fast());
    output.Configure(OutputConfig({FEEDER_PORT, CLOSED_PORT}));
    ASSERT_TRUE(WaitUntil([&] { return output.GetStatus(false).m_Reconnections >= 4; }));
    EXPECT_EQ(capture.Count("zixi_open_stream ERROR - -7"), 1u);
    EXPECT_EQ(capture.Count("zixi_open_stream ERROR - -15"), 1u);
    // No stream: the frame is not handed to the SDK at all.
    SendFrames(output, 7);
    EXPECT_EQ(capture.Count("DoSendPacket ZIXI_ERROR_NOT_CONNECTED retries(3)"), 1u);
    EXPECT_EQ(capture.Count("DoSendPacket Ignore one packet"), 1u);
    EXPECT_EQ(capture.Count("DoSendPacket ERROR"), 0u);
    const Qor::ZixiOutputStatus_t status = output.GetStatus(false);
    EXPECT_EQ(status.m_ConnectionState, Qor::ZIXI_CONNECTION_STATE_CONNECTING);
    // Either error can be the last one, depending on which remote the worker tried most recently.
    EXPECT_TRUE(status.m_ConnectionError == Qor::ZIXI_CONNECTION_ERROR_PASSWORD ||
                status.m_ConnectionError == Qor::ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS)
        << status.m_ConnectionError;
}

// With no remotes, each open fails on the index check and counts a reconnection. The message
// prints only once, the error is DISCONNECTED, and the index stays 1.
TEST_F(ZixiOutput, EmptyRemoteListFailsOnceASecondAndSaysSoOnce)
{
    TestSupport::StdoutCapture capture;
    ZixiOutZixiTsOutput output(Fast());
    output.Configure(OutputConfig({}));
    ASSERT_TRUE(WaitUntil([&] { return output.GetStatus(false).m_Reconnections >= 3; }));
    const Qor::ZixiOutputStatus_t status = output.GetStatus(false);
    EXPECT_EQ(status.m_ConnectionError, Qor::ZIXI_CONNECTION_ERROR_DISCONNECTED);
    EXPECT_EQ(status.m_CurrentRemoteIndex, 1u);
    EXPECT_EQ(capture.Count("OpenStream remote index out of range 0"), 1u);
}

// The first remote is closed, so the output connects on the second after one reconnection. After
// the drop it reopens on the same remote and counts one more reconnection.
TEST_F(ZixiOutput, LostStreamIsReopenedOnTheSameRemote)
{
    ZixiOutZixiTsOutput output(Fast());
    output.Configure(OutputConfig({CLOSED_PORT, FEEDER_PORT}));
    ASSERT_TRUE(Connected(output));
    ASSERT_EQ(output.GetStatus(false).m_Reconnections, 1u);
    ASSERT_EQ(TestBroker::Control("drop cam1"), "OK");
    // Waiting until the broker sees a feeder again means the reopened stream is in place before
    // the status is read.
    ASSERT_TRUE(WaitUntil([] { return TestBroker::Info("cam1", "feeder") == "1"; }));
    ASSERT_TRUE(Connected(output));
    const Qor::ZixiOutputStatus_t status = output.GetStatus(false);
    EXPECT_EQ(status.m_CurrentRemoteIndex, 2u);
    EXPECT_EQ(status.m_Reconnections, 2u); // one for the lost stream, none for a detour to the first remote

    // A new configuration starts again at the first remote with no reconnections.
    output.Configure(OutputConfig({FEEDER_PORT, CLOSED_PORT}));
    ASSERT_TRUE(Connected(output));
    EXPECT_EQ(output.GetStatus(false).m_CurrentRemoteIndex, 1u);
    EXPECT_EQ(output.GetStatus(false).m_Reconnections, 0u);
}

// Packets, frame-size changes and stream reopening on three threads at once (the ThreadSanitizer
// run checks that the stitcher and the stream being opened are never shared unguarded).
// Each close is followed at once by the next (Configure, Configure, destruction), before the
// worker thread has woken from the one before: every one of them returns.
TEST_F(ZixiOutput, ClosesInQuickSuccessionAllReturn)
{
    // Fails with the message if the whole loop takes longer than 15 seconds, so a close that
    // blocks for good shows up as a failure instead of a hang.
    TestSupport::EndsWithin("a close of the output never returned", [&] {
        for (int round = 0; round < 50; ++round)
        {
            // Each round closes three times in a row: two Configures and then the destructor, each
            // before the worker has woken from the close before it.
            ZixiOutZixiTsOutput output(Fast());
            output.Configure(OutputConfig({FEEDER_PORT}));
            output.Configure(OutputConfig({FEEDER_PORT}));
        }
    }, std::chrono::seconds(15));
}

// A sender, a resizer that switches between 5 and 7 packets per frame, and the main thread
// dropping the stream three times all run at once. In each round the reconnection count must rise,
// the output must connect again and frames must reach the broker. At the end, the broker's byte
// count must be a whole number of 188-byte packets, so no frame was cut by a size change or a
// reopen.
TEST_F(ZixiOutput, SendingWhileFramesChangeAndStreamsReopen)
{
    ZixiOutZixiTsOutput output(Fast());
    output.Configure(OutputConfig({FEEDER_PORT}));
    ASSERT_TRUE(Connected(output));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (unsigned i = 0; !done.load(); ++i)
        {
            output.SendPacket(MakePacket(0x100, static_cast<unsigned char>(i)));
            // Every 64 packets the sender sleeps 1 ms, so the other threads still get to run.
            if (i % 64 == 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    std::thread resizer([&] {
        for (unsigned i = 0; !done.load(); ++i)
        {
            output.SetTpPerPacket(i % 2 == 0 ? 5 : 7);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (int round = 0; round < 3; ++round)
    {
        const uint64_t reconnections = output.GetStatus(false).m_Reconnections;
        ASSERT_EQ(TestBroker::Control("drop cam1"), "OK");
        ASSERT_TRUE(WaitUntil([&] { return output.GetStatus(false).m_Reconnections > reconnections; }));
        ASSERT_TRUE(Connected(output));
        ASSERT_TRUE(WaitUntil([] { return Frames() > 10; })) << round; // frames flow on the new stream
    }
    done = true;
    sender.join();
    resizer.join();
    const uint64_t bytes = Bytes();
    EXPECT_EQ(bytes % Qor::TsPacket::SIZE, 0u);
}

// Three packets are pending when the size changes to 5, so they are dropped with a message. Five
// packets then make one frame of 5 × 188 = 940 bytes. Setting the same size does nothing. Changing
// to 2 with nothing pending produces an empty frame, which is ignored and not counted as a drop.
// Sizes 8 and 0 are refused and 2 stays, so four packets make two frames of 376 bytes: 940 + 752
// in all.
TEST_F(ZixiOutput, FrameSizeChangesAndRefusals)
{
    TestSupport::StdoutCapture capture;
    ZixiOutZixiTsOutput output(Fast());
    output.Configure(OutputConfig({FEEDER_PORT}));
    ASSERT_TRUE(Connected(output));

    SendFrames(output, 3);
    output.SetTpPerPacket(5);
    EXPECT_EQ(capture.Count("ZixiOutZixiTsOutput::SendBuffer: Dropping 3 packets to change from 7 to 5"), 1u);
    SendFrames(output, 5);
    ASSERT_TRUE(WaitUntil([] { return Frames() == 1; }));
    EXPECT_EQ(Bytes(), 940u);

    output.SetTpPerPacket(5); // the same: nothing
    output.SetTpPerPacket(2); // nothing pending: an empty frame, not sent
    EXPECT_EQ(capture.Count("DoSendPacket Ignore empty packet"), 1u);
    EXPECT_EQ(capture.Count("Dropping"), 1u);

    // Outside 1 to 7 the frame would not fit the buffer, or take no packet: refused, 2 kept.
    output.SetTpPerPacket(8);
    output.SetTpPerPacket(0);
    EXPECT_EQ(capture.Count("SetTpPerPacket: 8 packets per frame refused (1 to 7), keeping 2"), 1u);
    EXPECT_EQ(capture.Count("SetTpPerPacket: 0 packets per frame refused (1 to 7), keeping 2"), 1u);
    SendFrames(output, 4);
    ASSERT_TRUE(WaitUntil([] { return Frames() == 3; }));
    EXPECT_EQ(Bytes(), 940u + 2 * 376u);
}

// Three frames of 7 × 188 = 1316 bytes are counted. A reset read returns them and makes them the
// baseline, so the next read shows 0 and two more frames show 2. Broker counters set afterwards
// read as set until a reset makes them the new baseline.
TEST_F(ZixiOutput, CountersAreReportedAgainstTheResetBaseline)
{
    ZixiOutZixiTsOutput output(Fast());
    output.Configure(OutputConfig({FEEDER_PORT}));
    ASSERT_TRUE(Connected(output));
    SendFrames(output, 7 * 3);
    Qor::ZixiOutputStatus_t status = output.GetStatus(true);
    EXPECT_EQ(status.m_SentPackets, 3u);
    EXPECT_EQ(status.m_SentBytes, 3u * 1316);
    status = output.GetStatus(false);
    EXPECT_EQ(status.m_SentPackets, 0u);
    EXPECT_EQ(status.m_SentBytes, 0u);
    SendFrames(output, 7 * 2);
    EXPECT_EQ(output.GetStatus(false).m_SentPackets, 2u);

    ASSERT_EQ(TestBroker::Control("counters cam1 arq-requests=9 not-recovered=2"), "OK");
    ASSERT_TRUE(WaitUntil([&] { return output.GetStatus(false).m_ArqRequests == 9; }));
    EXPECT_EQ(output.GetStatus(true).m_NotRecoveredPackets, 2u);
    EXPECT_EQ(output.GetStatus(false).m_ArqRequests, 0u);

    // A new stream counts from zero again: below the baseline, the raw value is reported.
    ASSERT_EQ(TestBroker::Control("drop cam1"), "OK");
    // The configuration is unchanged, so the count goes on from the last Configure and the drop
    // makes it exactly 1.
    ASSERT_TRUE(WaitUntil([&] { return output.GetStatus(false).m_Reconnections == 1; }));
    ASSERT_TRUE(Connected(output));
    SendFrames(output, 7);
    status = output.GetStatus(false);
    EXPECT_EQ(status.m_SentPackets, 1u);
    EXPECT_EQ(status.m_CurrentRemoteIndex, 1u);
}
} // namespace
