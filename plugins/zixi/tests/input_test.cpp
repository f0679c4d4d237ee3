// The Zixi input and its client handle: the URL and connect-result tables, remote rotation, the
// connected probe, decryption errors, delivery and Stop, the counted SDK initialisation, and an
// empty remote list, against the stand-in broker with short intervals.

#include "ZixiPluginTestSupport.h"

#include "ZixiInHandle.h"
#include "ZixiInZixiTsInput.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <sys/resource.h>
#include <thread>

using namespace ZixiTest;

namespace
{
TEST(ZixiInHandle, UrlTable)
{
    struct Case
    {
        const char* m_Host;
        uint16_t m_Port;
        const char* m_Stream;
        const char* m_Url;
    };
    const std::vector<Case> cases = {
        {"10.0.0.5", 2077, "cam1", "zixi://10.0.0.5:2077/cam1"},
        {"example-host", 0, "", "zixi://example-host:0/"},
        {"broker.example", 65535, "a/b c", "zixi://broker.example:65535/a/b c"},
    };
    for (const Case& c : cases)
    {
        Qor::ZixiInputConfig_t config;
        config.m_StreamId = c.m_Stream;
        Qor::ZixiInputRemote_t remote;
        remote.m_Host = c.m_Host;
        remote.m_Port = c.m_Port;
        // The variable is set only around the constructor and cleared at once, so the failing
        // set-up cannot reach the next case or any later test; the last argument 1 overwrites a
        // value left by an earlier run.
        setenv("ZIXI_STANDIN_INIT_ERROR", "-1", 1); // the URL needs no SDK
        ZixiInHandle handle(config);
        unsetenv("ZIXI_STANDIN_INIT_ERROR");
        EXPECT_EQ(handle.GetUrl(remote), c.m_Url);
    }
}

// Both translations are static and need no handle. Zero and the positive 4 both give 0, and
// several negative results share one value: of those that give 4, -4 prints nothing, while -3 and
// -23 print one "Connection error" line each.
TEST(ZixiInHandle, ConnectResultAndCryptoTables)
{
    const std::vector<std::pair<int, uint32_t>> results = {{0, 0},  {4, 0},  {-2, 1}, {-15, 2}, {-19, 2},
                                                           {-7, 3}, {-4, 4}, {-3, 4}, {-23, 4}};
    // The capture starts before the first translation, so the total of 2 shows that no other
    // result in the table prints anything.
    TestSupport::StdoutCapture capture;
    for (const auto& [result, expected] : results)
    {
        EXPECT_EQ(ZixiInHandle::TranslateConnectionError(result), expected) << result;
    }
    EXPECT_EQ(capture.Count("Connection error -3"), 1u);
    EXPECT_EQ(capture.Count("Connection error -23"), 1u);
    EXPECT_EQ(capture.Count("Connection error"), 2u);
    // Modes 0 to 4 map in order to the SDK constants, and a mode outside them, such as 9, falls
    // back to no encryption instead of failing.
    const std::vector<std::pair<uint32_t, uint32_t>> crypto = {{0, ZIXI_NO_ENCRYPTION}, {1, ZIXI_AES_128},
                                                               {2, ZIXI_AES_192},       {3, ZIXI_AES_256},
                                                               {4, ZIXI_AES_AUTO},      {9, ZIXI_NO_ENCRYPTION}};
    for (const auto& [mode, expected] : crypto)
    {
        EXPECT_EQ(ZixiInHandle::TranslateCryptoMode(static_cast<Qor::ZixiCryptoMode_e>(mode)), expected) << mode;
    }
}

// Each test starts its own broker in SetUp and stops there if it cannot, so no test runs against a
// missing broker.
class ZixiInput : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Broker.Start()); }

    // Retries, probes and the wait on an empty remote list come round within tens of milliseconds,
    // so the WaitUntil loops below end quickly.
    static ZixiInZixiTsInput::Intervals_t Fast()
    {
        ZixiInZixiTsInput::Intervals_t intervals;
        intervals.m_RetryIntervalMs = 50;
        intervals.m_ProbeIntervalMs = 50;
        intervals.m_ReadPollMs = 2;
        intervals.m_EmptyRemotesWaitMs = 100;
        return intervals;
    }

    // Polls unreset status reads, so the counters stay as they are; it returns false when
    // WaitUntil gives up, and the callers assert on that.
    static bool Connected(ZixiInZixiTsInput& input)
    {
        return WaitUntil([&] { return input.GetStatus(false).m_ConnectionState == Qor::ZIXI_CONNECTION_STATE_CONNECTED; });
    }

    // The collector is declared before the input, so it outlives it: the input's thread may
    // deliver until the input's end stops it.
    static void Attach(ZixiInZixiTsInput& input, Collector& collector)
    {
        // Both functors hold a pointer to the collector, which is why it must outlive the input.
        input.Subscribe(Zu::MakeFunctor<&Collector::OnPacket>(&collector));
        input.SubscribeTpPerZixiPacket(Zu::MakeFunctor<&Collector::OnTpPerPacket>(&collector));
    }

    TestBroker m_Broker;
};

// Before Configure the status shows an invalid connection on remote index 1, so the index counts
// from one. A decryption set-up that the SDK refuses prints its error once and leaves the
// connection invalid, with no reconnection counted.
TEST_F(ZixiInput, StatusBeforeConfigureAndAfterAFailedSetUp)
{
    ZixiInZixiTsInput input(Fast());
    Qor::ZixiInputStatus_t status = input.GetStatus(false);
    EXPECT_EQ(status.m_ConnectionState, Qor::ZIXI_CONNECTION_STATE_INVALID);
    EXPECT_EQ(status.m_CurrentRemoteIndex, 1u);
    EXPECT_EQ(status.m_Reconnections, 0u);
    EXPECT_EQ(status.m_ConnectionError, Qor::ZIXI_CONNECTION_ERROR_NONE);

    // The capture starts after the first status read, so only what Configure prints is counted.
    TestSupport::StdoutCapture capture;
    Qor::ZixiInputConfig_t config = InputConfig({CLIENT_PORT});
    config.m_DecryptionMode = Qor::ZIXI_CRYPTO_MODE_AES_256; // and no key: the SDK refuses it
    input.Configure(config);
    EXPECT_EQ(capture.Count("zixi_configure_decryption ERROR - -3"), 1u);
    status = input.GetStatus(false);
    EXPECT_EQ(status.m_ConnectionState, Qor::ZIXI_CONNECTION_STATE_INVALID);
    EXPECT_EQ(status.m_Reconnections, 0u);
}

// Three closed ports: every open fails and the input moves on to the next remote each time. The
// loop keeps only changes of the index, so each new value must be the one after the last, wrapping
// from 3 to 1: 2 gives 2 % 3 + 1 = 3, and 3 gives 3 % 3 + 1 = 1.
TEST_F(ZixiInput, RemotesAreTriedInTurnUntilOneServes)
{
    ZixiInZixiTsInput input(Fast());
    input.Configure(InputConfig({CLOSED_PORT, CLOSED_PORT + 1, CLOSED_PORT + 2}));
    std::vector<uint64_t> seen;
    ASSERT_TRUE(WaitUntil([&] {
        const uint64_t index = input.GetStatus(false).m_CurrentRemoteIndex;
        if (seen.empty() || seen.back() != index)
        {
            seen.push_back(index);
        }
        return seen.size() >= 5;
    }));
    // 1, 2, 3, 1, 2, ... (the first look may come after the first failure).
    for (size_t i = 1; i < seen.size(); ++i)
    {
        EXPECT_EQ(seen[i], seen[i - 1] % 3 + 1) << i;
    }
    // With every remote unreachable, the last error the status shows is REMOTE_ADDRESS.
    Qor::ZixiInputStatus_t status = input.GetStatus(false);
    EXPECT_EQ(status.m_ConnectionError, Qor::ZIXI_CONNECTION_ERROR_REMOTE_ADDRESS);
    EXPECT_GE(status.m_Reconnections, 3u); // the handle of the fourth failure is remade after the wait

    // The feeder is created before the new configuration, so the stream already exists when the
    // third remote is reached; the input then stays there, with index 3 and the error cleared.
    Feeder feeder;
    input.Configure(InputConfig({CLOSED_PORT, CLOSED_PORT + 1, CLIENT_PORT}));
    ASSERT_TRUE(Connected(input));
    status = input.GetStatus(false);
    EXPECT_EQ(status.m_CurrentRemoteIndex, 3u);
    EXPECT_EQ(status.m_ConnectionError, Qor::ZIXI_CONNECTION_ERROR_NONE);
}

// Each case uses a fresh collector and input. Waiting for two reconnections lets the error settle
// before it is read, and a frame is sent while the input fails, which must never reach the
// collector.
TEST_F(ZixiInput, ConnectionErrorsShowInTheStatus)
{
    struct Case
    {
        const char* m_Name;
        std::string m_Password;
        std::string m_Stream;
        Qor::ZixiConnectionError_e m_Expected;
    };
    // One feeder serves both cases; it is created before the inputs, so the stream exists for
    // every connection attempt.
    Feeder feeder;
    const std::vector<Case> cases = {
        {"wrong password", "wrong", "cam1", Qor::ZIXI_CONNECTION_ERROR_PASSWORD},
        {"unknown stream", "pw", "cam9", Qor::ZIXI_CONNECTION_ERROR_DISCOVERY_TIMEOUT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        Collector collector;
        ZixiInZixiTsInput input(Fast());
        Attach(input, collector);
        Qor::ZixiInputConfig_t config = InputConfig({CLIENT_PORT}, c.m_Stream);
        config.m_Password = c.m_Password;
        input.Configure(config);
        input.Start();
        ASSERT_TRUE(WaitUntil([&] { return input.GetStatus(false).m_Reconnections >= 2; }));
        // Stop ends delivery before the count is read, so a zero here cannot come from a frame
        // that is still in flight.
        SendPackets(feeder, 7);
        const Qor::ZixiInputStatus_t status = input.GetStatus(false);
        EXPECT_EQ(status.m_ConnectionError, c.m_Expected);
        EXPECT_NE(status.m_ConnectionState, Qor::ZIXI_CONNECTION_STATE_CONNECTED);
        input.Stop();
        EXPECT_EQ(collector.Count(), 0u);
    }
}

// Four frames: 7 packets marked 1 to 7, 5 packets with 100 bytes after them, 5 packets marked 100
// to 104, and an empty one. Only whole frames are delivered, so 7 + 5 = 12 packets arrive.
// TpPerPacket is reported only for the delivered frames: 7, then 5.
TEST_F(ZixiInput, DeliversWholeFramesAsPacketsAndDropsBrokenOnes)
{
    Feeder feeder;
    Collector collector;
    ZixiInZixiTsInput input(Fast());
    Attach(input, collector);
    input.Configure(InputConfig({CLIENT_PORT}));
    input.Start();
    ASSERT_TRUE(Connected(input));
    // Waiting until the broker lists one client means the input is reading before the feeder
    // sends, so no frame goes out before it is there to be read.
    ASSERT_TRUE(WaitUntil([] { return TestBroker::Info("cam1", "clients") == "1"; }));
    // The capture starts after connecting, so the single "data length error" is the broken frame's
    // and nothing earlier.
    TestSupport::StdoutCapture capture;
    SendPackets(feeder, 7, 1);
    SendPackets(feeder, 5, 50, 100); // not a whole number of packets: dropped
    SendPackets(feeder, 5, 100);
    SendPackets(feeder, 0);          // an empty frame delivers nothing
    ASSERT_TRUE(WaitUntil([&] { return collector.Count() == 12; }));
    const std::vector<Bytes> packets = collector.Packets();
    for (size_t i = 0; i < 7; ++i)
    {
        // Byte 4 is the first byte after the 4-byte header, and MakePacket fills it with the
        // marker, so it tells which packet arrived where.
        EXPECT_EQ(packets[i][4], 1 + i) << i;
    }
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(packets[7 + i][4], 100 + i) << i;
    }
    EXPECT_EQ(collector.TpPerPacket(), (std::vector<unsigned long>{7, 5}));
    EXPECT_EQ(capture.Count("zixi_read data length error"), 1u);
    // The empty frame delivers nothing to wait for: its count is what shows it was read.
    ASSERT_TRUE(WaitUntil([&] { return input.GetStatus(false).m_ReceivedPackets == 4u; }));
    const Qor::ZixiInputStatus_t status = input.GetStatus(false);
    EXPECT_EQ(status.m_ReceivedPackets, 4u);
    // Every byte read is counted, including those of the dropped frame: 1316 + (940 + 100) + 940 =
    // 3296.
    EXPECT_EQ(status.m_ReceivedBytes, 7u * 188 + 5 * 188 + 100 + 5 * 188);
    EXPECT_GT(input.GetCalculatedBitrate(true), 0u);
}

// After Stop the input keeps its connection and goes on probing it, but its packet counters read
// 0. When the broker drops the stream, the probe notices. A new feeder brings the stream back, and
// the input connects again with at least one reconnection counted.
TEST_F(ZixiInput, StoppedInputProbesItsConnection)
{
    Feeder feeder;
    ZixiInZixiTsInput input(Fast());
    input.Configure(InputConfig({CLIENT_PORT}));
    input.Start();
    ASSERT_TRUE(Connected(input));
    SendPackets(feeder, 7);
    // One frame is counted first, so the zero read after Stop comes from Stop and not from a frame
    // that never arrived.
    ASSERT_TRUE(WaitUntil([&] { return input.GetStatus(false).m_ReceivedPackets == 1; }));
    input.Stop();
    // Stopped: still connected, the packet counters read 0.
    Qor::ZixiInputStatus_t status = input.GetStatus(false);
    EXPECT_EQ(status.m_ConnectionState, Qor::ZIXI_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(status.m_ReceivedPackets, 0u);
    // The probe finds the connection gone and connects again once the stream is back.
    ASSERT_EQ(TestBroker::Control("drop cam1"), "OK");
    ASSERT_TRUE(WaitUntil([&] { return input.GetStatus(false).m_ConnectionState != Qor::ZIXI_CONNECTION_STATE_CONNECTED; }));
    Feeder again;
    ASSERT_TRUE(Connected(input));
    EXPECT_GE(input.GetStatus(false).m_Reconnections, 1u);
}

// The feeder encrypts with AES-128 and the right key, while the input uses the wrong one, with a
// closed port as its second remote. After three reconnections the index is still 1: a decryption
// error reopens on the same remote instead of moving to the next one. Once it has the right key,
// the same input, configured and started again, becomes secured and delivers.
TEST_F(ZixiInput, WrongKeyStaysOnTheSameRemoteWithDecryptionError)
{
    FeederSettings keyed;
    keyed.m_Encryption = ZIXI_AES_128;
    keyed.m_Key = "right-key";
    Feeder feeder(keyed);
    Collector collector;
    ZixiInZixiTsInput input(Fast());
    Attach(input, collector);
    Qor::ZixiInputConfig_t config = InputConfig({CLIENT_PORT, CLOSED_PORT});
    config.m_DecryptionMode = Qor::ZIXI_CRYPTO_MODE_AES_128;
    config.m_DecryptionKey = "wrong-key";
    input.Configure(config);
    input.Start();
    // The decryption state can only change when data arrives, so each poll sends a fresh
    // one-packet frame.
    ASSERT_TRUE(WaitUntil([&] {
        SendPackets(feeder, 1);
        return input.GetStatus(false).m_DecryptionState == Qor::ZIXI_DECRYPTION_STATE_ERROR;
    }));
    ASSERT_TRUE(WaitUntil([&] {
        SendPackets(feeder, 1);
        return input.GetStatus(false).m_Reconnections >= 3;
    }));
    const Qor::ZixiInputStatus_t status = input.GetStatus(false);
    EXPECT_EQ(status.m_CurrentRemoteIndex, 1u);
    EXPECT_EQ(status.m_DecryptionState, Qor::ZIXI_DECRYPTION_STATE_ERROR);
    input.Stop();
    EXPECT_EQ(collector.Count(), 0u);

    // The right key: secured, and packets flow.
    config.m_DecryptionKey = "right-key";
    input.Configure(config);
    input.Start();
    ASSERT_TRUE(WaitUntil([&] {
        SendPackets(feeder, 1);
        return collector.Count() > 0;
    }));
    EXPECT_EQ(input.GetStatus(false).m_DecryptionState, Qor::ZIXI_DECRYPTION_STATE_SECURED);
}

// The subscriber holds the first delivery open until it is released. Stop runs on a second thread
// and must not return while that delivery is inside OnPacket. Once released, Stop returns, and
// packets sent afterwards reach no subscriber.
TEST_F(ZixiInput, StopReturnsOnlyAfterTheDeliveryInProgress)
{
    struct Blocker
    {
        std::mutex m_Lock;
        std::condition_variable m_Condition;
        bool m_Inside = false;
        bool m_Release = false;
        std::atomic<int> m_Calls{0};
        void OnPacket(const Qor::TsPacket&)
        {
            std::unique_lock<std::mutex> lock(m_Lock);
            ++m_Calls;
            m_Inside = true;
            m_Condition.notify_all();
            // The predicate ignores spurious wake-ups and also covers a release that comes before
            // this wait starts.
            m_Condition.wait(lock, [this] { return m_Release; });
        }
    } blocker;
    Feeder feeder;
    ZixiInZixiTsInput input(Fast());
    input.Subscribe(Zu::MakeFunctor<&Blocker::OnPacket>(&blocker));
    input.Configure(InputConfig({CLIENT_PORT}));
    input.Start();
    ASSERT_TRUE(Connected(input));
    SendPackets(feeder, 1);
    {
        std::unique_lock<std::mutex> lock(blocker.m_Lock);
        // The 10-second bound makes a delivery that never comes fail the assertion instead of
        // hanging the test.
        ASSERT_TRUE(blocker.m_Condition.wait_for(lock, std::chrono::seconds(10), [&] { return blocker.m_Inside; }));
    }
    std::atomic<bool> stopped{false};
    // Stop blocks until OnPacket returns, and only the main thread can release it, so Stop has to
    // run elsewhere.
    std::thread stopper([&] {
        input.Stop();
        stopped = true;
    });
    // Stop is held up by the delivery: give it a moment to prove it waits (a stop that did not
    // wait would be seen here; one that waits can never fail this).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.load());
    {
        std::lock_guard<std::mutex> lock(blocker.m_Lock);
        blocker.m_Release = true;
    }
    blocker.m_Condition.notify_all();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    const int calls = blocker.m_Calls.load();
    SendPackets(feeder, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The count is taken after Stop returned, and the three packets sent afterwards must not raise
    // it during the 50 ms wait.
    EXPECT_EQ(blocker.m_Calls.load(), calls); // nothing after Stop
    input.Unsubscribe(Zu::MakeFunctor<&Blocker::OnPacket>(&blocker));
}

// Two frames are counted. GetStatus(true) returns 2 and makes the present values the new baseline,
// so the next reset read gives 0. One more frame then reads as 7 × 188 = 1316 bytes since that
// reset. Counters the broker sets later come through as set: dropped 3, FEC 11.
TEST_F(ZixiInput, CountersAreReportedAgainstTheResetBaseline)
{
    Feeder feeder;
    ZixiInZixiTsInput input(Fast());
    input.Configure(InputConfig({CLIENT_PORT}));
    input.Start();
    ASSERT_TRUE(Connected(input));
    ASSERT_TRUE(WaitUntil([] { return TestBroker::Info("cam1", "clients") == "1"; }));
    SendPackets(feeder, 7);
    SendPackets(feeder, 7);
    ASSERT_TRUE(WaitUntil([&] { return input.GetStatus(false).m_ReceivedPackets == 2; }));
    EXPECT_EQ(input.GetStatus(true).m_ReceivedPackets, 2u);
    // A reset right after a reset finds nothing new since the baseline, so it reads 0.
    EXPECT_EQ(input.GetStatus(true).m_ReceivedPackets, 0u);
    SendPackets(feeder, 7);
    ASSERT_TRUE(WaitUntil([&] { return input.GetStatus(false).m_ReceivedPackets == 1; }));
    EXPECT_EQ(input.GetStatus(true).m_ReceivedBytes, 1316u);
    // These counters are set after the last reset, and the status is read without a reset, so they
    // appear exactly as the broker set them.
    ASSERT_EQ(TestBroker::Control("counters cam1 dropped=3 fec=11"), "OK");
    ASSERT_TRUE(WaitUntil([&] { return input.GetStatus(false).m_FecPackets == 11; }));
    EXPECT_EQ(input.GetStatus(false).m_DroppedPackets, 3u);
}

// One input's failing SDK set-up must not take the SDK from another that is reading.
TEST_F(ZixiInput, ClientSdkIsInitialisedOncePerProcess)
{
    {
        // The reading input holds the only SDK reference. A second input configured while
        // zixi_init is made to fail still takes a second reference and connects, so initialisation
        // did not run again. When it is destroyed the count falls back to 1, and the first input
        // still receives all 7 packets.
        Feeder feeder;
        Collector collector;
        ZixiInZixiTsInput reading(Fast());
        Attach(reading, collector);
        reading.Configure(InputConfig({CLIENT_PORT}));
        reading.Start();
        ASSERT_TRUE(Connected(reading));
        EXPECT_EQ(ZixiInSdkReference::GetCount(), 1u);
        {
            setenv("ZIXI_STANDIN_INIT_ERROR", "-1", 1); // any further zixi_init would fail
            ZixiInZixiTsInput other(Fast());
            other.Configure(InputConfig({CLIENT_PORT}));
            unsetenv("ZIXI_STANDIN_INIT_ERROR");
            EXPECT_EQ(ZixiInSdkReference::GetCount(), 2u);
            ASSERT_TRUE(Connected(other));
        }
        EXPECT_EQ(ZixiInSdkReference::GetCount(), 1u);
        // Waiting for the broker to list one client again ensures the second input has left before
        // the frame is sent, so only the reading input can take it.
        ASSERT_TRUE(WaitUntil([] { return TestBroker::Info("cam1", "clients") == "1"; }));
        SendPackets(feeder, 7);
        ASSERT_TRUE(WaitUntil([&] { return collector.Count() == 7; }));
    }
    // The last handle gone, the SDK is released; a failing initialisation then leaves the input
    // without a connection and holds nothing.
    EXPECT_EQ(ZixiInSdkReference::GetCount(), 0u);
    // With no reference left, the SDK refuses a new connection handle as not initialised, which
    // shows it was released.
    void* probe = nullptr;
    EXPECT_EQ(zixi_init_connection_handle(&probe), ZIXI_ERROR_NOT_INITIALIZED);
    TestSupport::StdoutCapture capture;
    setenv("ZIXI_STANDIN_INIT_ERROR", "-1", 1);
    // This time initialisation really runs and fails: the error prints once, the connection stays
    // invalid, and the count stays 0, so a failed initialisation holds no reference.
    ZixiInZixiTsInput failing(Fast());
    failing.Configure(InputConfig({CLIENT_PORT}));
    unsetenv("ZIXI_STANDIN_INIT_ERROR");
    EXPECT_EQ(capture.Count("zixi_init ERROR - -1"), 1u);
    EXPECT_EQ(failing.GetStatus(false).m_ConnectionState, Qor::ZIXI_CONNECTION_STATE_INVALID);
    EXPECT_EQ(ZixiInSdkReference::GetCount(), 0u);
}

// With no remotes the input waits between attempts: over 500 ms the whole process must use less
// than 100 ms of CPU. It stays CONNECTING with no reconnection counted, because no remote was ever
// tried.
TEST_F(ZixiInput, EmptyRemoteListWaitsInsteadOfSpinning)
{
    ZixiInZixiTsInput input(Fast());
    input.Configure(InputConfig({}));
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Sums user and system time in microseconds: seconds times 1,000,000 plus the microsecond
    // parts.
    auto micros = [](const rusage& usage) {
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_usec;
    };
    // A spinning thread would burn most of the half second; a waiting one next to nothing.
    EXPECT_LT(micros(after) - micros(before), 100000);
    const Qor::ZixiInputStatus_t status = input.GetStatus(false);
    EXPECT_EQ(status.m_ConnectionState, Qor::ZIXI_CONNECTION_STATE_CONNECTING);
    EXPECT_EQ(status.m_Reconnections, 0u);
}
} // namespace
