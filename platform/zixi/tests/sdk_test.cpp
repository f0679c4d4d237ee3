// The stand-in SDK and broker as the plug-ins meet them: result codes, counted initialisation,
// frames and statistics from real counters, fault injection, and secrets kept out of the logs.

#include "ZixiTestSupport.h"

#include "zixi/client.h"
#include "zixi/feeder.h"

#include "TestSupport/StdoutCapture.h"
#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace ZixiTest;

// Users read these records by byte offset.
static_assert(offsetof(ZIXI_CONNECTION_STATS, reconnections) == 0 && offsetof(ZIXI_CONNECTION_STATS, connected_seconds) == 8,
              "connection record");
// A field added or moved before rtt_ms fails compilation here. That includes the gap between bytes
// at 8 and dropped at 24, and the four-byte step from jitter_ms to rtt_ms.
static_assert(offsetof(ZIXI_NETWORK_STATS, packets) == 0 && offsetof(ZIXI_NETWORK_STATS, bytes) == 8 &&
                  offsetof(ZIXI_NETWORK_STATS, dropped) == 24 && offsetof(ZIXI_NETWORK_STATS, jitter_ms) == 56 &&
                  offsetof(ZIXI_NETWORK_STATS, rtt_ms) == 60,
              "network record");
// This order (arq, fec, their recoveries, then not_recovered) differs from the STATS order in
// Counters_t, which begins with dropped and not-recovered.
static_assert(offsetof(ZIXI_ERROR_CORRECTION_STATS, arq_packets) == 0 &&
                  offsetof(ZIXI_ERROR_CORRECTION_STATS, fec_packets) == 8 &&
                  offsetof(ZIXI_ERROR_CORRECTION_STATS, arq_recovered) == 16 &&
                  offsetof(ZIXI_ERROR_CORRECTION_STATS, fec_recovered) == 24 &&
                  offsetof(ZIXI_ERROR_CORRECTION_STATS, not_recovered) == 32 &&
                  offsetof(ZIXI_ERROR_CORRECTION_STATS, arq_duplicates) == 40 &&
                  offsetof(ZIXI_ERROR_CORRECTION_STATS, arq_requests) == 48,
              "error-correction record");

namespace
{
// Defaults meet a default Feeder: stream cam1 on CLIENT_PORT 2077 with password "pw", so a default
// Client reaches a default Feeder's stream.
struct ClientSettings
{
    std::string m_Url = "zixi://127.0.0.1:2077/cam1";
    std::string m_Password = "pw";
    uint32_t m_Decryption = ZIXI_NO_ENCRYPTION;
    std::string m_Key;
};

// A client connection handle holding its own zixi_init.
class Client
{
public:
    // Each Client takes one zixi_init of its own, so the SDK stays initialised while any Client
    // lives, and its destructor gives that count back. The connect result is only stored; a
    // refused connect still leaves a handle that tests query for last error and status.
    explicit Client(const ClientSettings& settings = ClientSettings())
    {
        zixi_init();
        zixi_init_connection_handle(&m_Handle);
        zixi_configure_id(m_Handle, "receiver", settings.m_Password.c_str());
        // Decryption is set only when asked for, so default clients never call
        // zixi_configure_decryption.
        if (settings.m_Decryption != ZIXI_NO_ENCRYPTION)
        {
            zixi_configure_decryption(m_Handle, settings.m_Decryption, settings.m_Key.c_str());
        }
        ZIXI_CALLBACKS callbacks{};
        callbacks.zixi_status_changed = &Client::OnStatus;
        callbacks.user_data = this;
        m_Result = zixi_connect_url(m_Handle, settings.m_Url.c_str(), true, false, false, true, callbacks);
    }
    ~Client()
    {
        zixi_delete_connection_handle(m_Handle);
        zixi_destroy();
    }
    int Result() const { return m_Result; }
    void* Handle() const { return m_Handle; }
    int LastStatus() const { return m_LastStatus.load(); }

    // The next frame; waits for one up to 10 s. The read's result otherwise.
    int Read(std::string& bytes, bool* discontinuity = nullptr)
    {
        // 2048 bytes holds the largest frame these tests send to a Client, 7 * 188 = 1316 bytes.
        char buffer[2048];
        uint32_t length = 0;
        bool lost = false;
        bool ended = false;
        uint32_t queued = 0;
        int result = ZIXI_ERROR_NOT_READY;
        // Polls zixi_read until it answers anything but NOT_READY. If WaitUntil gives up first,
        // result keeps that last NOT_READY.
        WaitUntil([&] {
            result = zixi_read(m_Handle, buffer, sizeof(buffer), &length, &lost, &ended, false, &queued);
            return result != ZIXI_ERROR_NOT_READY;
        });
        // bytes takes the length the last read reported, 0 if no read set it.
        bytes.assign(buffer, length);
        if (discontinuity != nullptr)
        {
            *discontinuity = lost;
        }
        return result;
    }

    ZIXI_NETWORK_STATS Network()
    {
        ZIXI_NETWORK_STATS network{};
        zixi_query_statistics(m_Handle, nullptr, &network, nullptr);
        return network;
    }

private:
    // The status callback may arrive on a thread other than the test's; m_LastStatus is atomic so
    // tests can poll it.
    static void OnStatus(void*, ZIXI_STATUS status, void* user)
    {
        static_cast<Client*>(user)->m_LastStatus = status;
    }

    void* m_Handle = nullptr;
    int m_Result = ZIXI_ERROR_FAILED;
    // -1 means the status callback never ran, which the connect test checks for URLs refused
    // before any attempt.
    std::atomic<int> m_LastStatus{-1};
};

class ZixiSdk : public ::testing::Test
{
protected:
    // Every test of this fixture gets a fresh in-process broker on the fixed ports, destroyed with
    // the fixture.
    void SetUp() override { ASSERT_TRUE(m_Broker.Start()); }
    TestBroker m_Broker;
};

// Cases run in order against one broker and one live feeder on cam1 with password "right".
// "refused as told" injects a single refusal; the next case, same URL and password, then
// succeeding shows the count of 1 was used up.
TEST_F(ZixiSdk, ConnectResultsFollowStreamPasswordAndBroker)
{
    FeederSettings feeder;
    feeder.m_Password = "right";
    Feeder live(feeder);
    ASSERT_EQ(live.Result(), ZIXI_ERROR_OK);

    struct Case
    {
        const char* m_Name;
        std::string m_Url;
        std::string m_Password;
        const char* m_Injection; // control command sent first, or null
        int m_Expected;
    };
    // cam9 has no feeder, so the broker answers NOT_FOUND only after the fixture's discovery time,
    // 300 ms by TestBroker's default.
    const std::vector<Case> cases = {
        {"right password", "zixi://127.0.0.1:2077/cam1", "right", nullptr, ZIXI_ERROR_OK},
        {"wrong password", "zixi://127.0.0.1:2077/cam1", "wrong", nullptr, ZIXI_ERROR_AUTHORIZATION_FAILED},
        {"no password", "zixi://127.0.0.1:2077/cam1", "", nullptr, ZIXI_ERROR_AUTHORIZATION_FAILED},
        {"unknown stream, after the discovery time", "zixi://127.0.0.1:2077/cam9", "right", nullptr,
         ZIXI_ERROR_NOT_FOUND},
        {"nothing listens", "zixi://127.0.0.1:2111/cam1", "right", nullptr, ZIXI_ERROR_NETWORK_ERROR},
        {"host does not resolve", "zixi://no-such-host.invalid:2077/cam1", "right", nullptr,
         ZIXI_ERROR_HOST_NOT_RESOLVED},
        {"no port", "zixi://127.0.0.1/cam1", "right", nullptr, ZIXI_ERROR_INVALID_PARAMETER},
        {"port out of range", "zixi://127.0.0.1:70000/cam1", "right", nullptr, ZIXI_ERROR_INVALID_PARAMETER},
        {"other scheme", "srt://127.0.0.1:2077/cam1", "right", nullptr, ZIXI_ERROR_INVALID_PARAMETER},
        {"refused as told", "zixi://127.0.0.1:2077/cam1", "right", "refuse-connect 1 -9", -9},
        {"only the told number is refused", "zixi://127.0.0.1:2077/cam1", "right", nullptr, ZIXI_ERROR_OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        if (c.m_Injection != nullptr)
        {
            ASSERT_EQ(TestBroker::Control(c.m_Injection), "OK");
        }
        ClientSettings settings;
        settings.m_Url = c.m_Url;
        settings.m_Password = c.m_Password;
        Client client(settings);
        EXPECT_EQ(client.Result(), c.m_Expected);
        // Malformed URLs fail during parsing, before a connection is tried, so neither the
        // handle's last error nor the status callback changes.
        if (c.m_Expected == ZIXI_ERROR_INVALID_PARAMETER)
        {
            // Refused before any attempt: no connection error, no status change.
            EXPECT_EQ(zixi_get_last_error(client.Handle()), ZIXI_ERROR_OK);
            EXPECT_EQ(client.LastStatus(), -1);
            continue;
        }
        // For every other case the handle's last error equals the connect result; the last status
        // is CONNECTED on success and DISCONNECTED otherwise.
        EXPECT_EQ(zixi_get_last_error(client.Handle()), c.m_Expected);
        EXPECT_EQ(client.LastStatus(), c.m_Expected == ZIXI_ERROR_OK ? ZIXI_CONNECTED : ZIXI_DISCONNECTED);
    }
}

// cam1 stays held by the feeder with password "one" throughout. "two" against that live stream is
// refused. The injection refuses only the next open, of cam2, so the following plain open of cam2
// succeeds.
TEST_F(ZixiSdk, OpenResultsFollowBrokerAndLiveStream)
{
    FeederSettings first;
    first.m_Password = "one";
    Feeder live(first);
    ASSERT_EQ(live.Result(), ZIXI_ERROR_OK);

    struct Case
    {
        const char* m_Name;
        FeederSettings m_Settings;
        const char* m_Injection;
        int m_Expected;
    };
    FeederSettings closed;
    closed.m_Port = CLOSED_PORT;
    FeederSettings noHost;
    noHost.m_Host = "";
    FeederSettings wrong;
    wrong.m_Password = "two";
    FeederSettings other;
    other.m_Stream = "cam2";
    const std::vector<Case> cases = {
        {"nothing listens", closed, nullptr, ZIXI_ERROR_NETWORK_ERROR},
        {"empty host", noHost, nullptr, ZIXI_ERROR_HOST_NOT_RESOLVED},
        {"wrong password for a live stream", wrong, nullptr, ZIXI_ERROR_AUTHORIZATION_FAILED},
        {"refused as told", other, "refuse-open 1 -2", ZIXI_ERROR_NOT_FOUND},
        {"a new stream", other, nullptr, ZIXI_ERROR_OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        if (c.m_Injection != nullptr)
        {
            ASSERT_EQ(TestBroker::Control(c.m_Injection), "OK");
        }
        Feeder feeder(c.m_Settings);
        EXPECT_EQ(feeder.Result(), c.m_Expected);
        // A handle is kept exactly when the open succeeded.
        EXPECT_EQ(feeder.Handle() != nullptr, c.m_Expected == ZIXI_ERROR_OK);
    }
    // The live stream kept its feeder through the refused takeover.
    EXPECT_EQ(TestBroker::Info("cam1", "feeder"), "1");
}

// Both clients connect with the result OK, since the key check shows only when data flows. Only
// the matching key reads the 188-byte frame; the other's read fails and ends its connection.
TEST_F(ZixiSdk, KeyMismatchFailsTheReadWithDecryptionError)
{
    FeederSettings feeder;
    feeder.m_Encryption = ZIXI_AES_128;
    feeder.m_Key = "feeder-key";
    Feeder live(feeder);
    ASSERT_EQ(live.Result(), ZIXI_ERROR_OK);

    ClientSettings matching;
    matching.m_Decryption = ZIXI_AES_128;
    matching.m_Key = "feeder-key";
    Client good(matching);
    ClientSettings mismatching = matching;
    mismatching.m_Key = "other-key";
    Client bad(mismatching);
    ASSERT_EQ(good.Result(), ZIXI_ERROR_OK);
    ASSERT_EQ(bad.Result(), ZIXI_ERROR_OK); // the mismatch shows once data would flow

    ASSERT_EQ(live.Send(std::string(188, 'G')), ZIXI_ERROR_OK);
    std::string bytes;
    EXPECT_EQ(good.Read(bytes), ZIXI_ERROR_OK);
    EXPECT_EQ(bytes, std::string(188, 'G'));
    EXPECT_EQ(bad.Read(bytes), ZIXI_ERROR_DECRYPTION_FAILED);
    EXPECT_EQ(zixi_get_last_error(bad.Handle()), ZIXI_ERROR_DECRYPTION_FAILED);
    // The failed read ends the connection; the callback's DISCONNECTED is polled because it may
    // come later.
    EXPECT_TRUE(WaitUntil([&] { return bad.LastStatus() == ZIXI_DISCONNECTED; }));
    // A handle whose connection failed must be disconnected before it connects again.
    ZIXI_CALLBACKS none{};
    EXPECT_EQ(zixi_connect_url(bad.Handle(), "zixi://127.0.0.1:2077/cam1", true, false, false, false, none),
              ZIXI_ERROR_NOT_CONNECTED);
    // A handle still connected is refused differently from a failed one.
    EXPECT_EQ(zixi_connect_url(good.Handle(), "zixi://127.0.0.1:2077/cam1", true, false, false, false, none),
              ZIXI_ERROR_ALREADY_CONNECTED);
}

// Fifty frames of 1 to 7 times 188 bytes, each filled with its own letter, are all sent before any
// read, so the client side must queue them. For example, i = 9 gives 3 * 188 = 564 bytes of 'j'.
// The SDK counters on both ends and the broker's info must agree on count and byte total. 65537
// bytes is one above the wire's MAX_DATA of 65536.
TEST_F(ZixiSdk, FramesArriveWholeInOrderAndAreCounted)
{
    Feeder feeder;
    ASSERT_EQ(feeder.Result(), ZIXI_ERROR_OK);
    Client client;
    ASSERT_EQ(client.Result(), ZIXI_ERROR_OK);
    uint64_t bytes = 0;
    for (int i = 0; i < 50; ++i)
    {
        const std::string frame((i % 7 + 1) * 188, static_cast<char>('a' + i % 26));
        bytes += frame.size();
        ASSERT_EQ(feeder.Send(frame, static_cast<uint32_t>(i * 3003)), ZIXI_ERROR_OK);
    }
    for (int i = 0; i < 50; ++i)
    {
        std::string frame;
        ASSERT_EQ(client.Read(frame), ZIXI_ERROR_OK) << i;
        ASSERT_EQ(frame, std::string((i % 7 + 1) * 188, static_cast<char>('a' + i % 26))) << i;
    }
    EXPECT_EQ(feeder.Network().packets, 50u);
    EXPECT_EQ(feeder.Network().bytes, bytes);
    EXPECT_EQ(client.Network().packets, 50u);
    EXPECT_EQ(client.Network().bytes, bytes);
    EXPECT_EQ(client.Network().dropped, 0u);
    EXPECT_EQ(TestBroker::Info("cam1", "frames"), "50");
    EXPECT_EQ(TestBroker::Info("cam1", "bytes"), std::to_string(bytes));

    // Frames above what the SDK takes are refused, not cut.
    EXPECT_EQ(feeder.Send(std::string(65537, 'x')), ZIXI_ERROR_FAILED);
}

// 4196 frames are sent before any read; the client queue keeps 4096, so the 100 oldest go. Fill
// byte i % 251 tells neighbouring frames apart: the first kept frame, i = 100, holds byte 100.
TEST_F(ZixiSdk, AFullClientQueueDropsTheOldestAndSaysSo)
{
    Feeder feeder;
    Client client;
    ASSERT_EQ(client.Result(), ZIXI_ERROR_OK);
    const int total = 4096 + 100;
    for (int i = 0; i < total; ++i)
    {
        ASSERT_EQ(feeder.Send(std::string(188, static_cast<char>(i % 251))), ZIXI_ERROR_OK);
    }
    // packets counts every frame that reached the client, dropped ones included, so waiting for
    // 4196 means the drops are done.
    ASSERT_TRUE(WaitUntil([&] { return client.Network().packets == static_cast<uint64_t>(total); }));
    EXPECT_EQ(client.Network().dropped, 100u);
    EXPECT_EQ(client.Network().queued, 4096u);
    std::string frame;
    bool discontinuity = false;
    // The discontinuity flag is set on the first read after the drop only; the second read clears
    // it.
    ASSERT_EQ(client.Read(frame, &discontinuity), ZIXI_ERROR_OK);
    EXPECT_TRUE(discontinuity);
    EXPECT_EQ(frame, std::string(188, static_cast<char>(100 % 251))); // the first 100 went
    ASSERT_EQ(client.Read(frame, &discontinuity), ZIXI_ERROR_OK);
    EXPECT_FALSE(discontinuity);
}

// The control port sets all eight broker counters for cam1, and both peers must see them through
// their own statistics calls.
TEST_F(ZixiSdk, InjectedCountersReachFeederAndClient)
{
    Feeder feeder;
    Client client;
    ASSERT_EQ(client.Result(), ZIXI_ERROR_OK);
    EXPECT_EQ(TestBroker::Control("counters cam1 dropped=5 not-recovered=4 fec=30 fec-recovered=3 arq=20 "
                                  "arq-recovered=2 arq-duplicates=1 arq-requests=7"),
              "OK");
    // A misspelt counter or an unknown stream is answered with an ERR line.
    EXPECT_EQ(TestBroker::Control("counters cam1 bogus=1"), "ERR bad counter: bogus=1");
    EXPECT_EQ(TestBroker::Control("counters nosuch dropped=1"), "ERR no such stream");
    zixi_error_correction_stats feederStats{};
    // The feeder side reads through zixi_get_stats with lower-case record types, the client side
    // through zixi_query_statistics. Each waits for arq_requests to reach 7 before the other
    // fields are checked.
    ASSERT_TRUE(WaitUntil([&] {
        zixi_get_stats(feeder.Handle(), nullptr, nullptr, &feederStats);
        return feederStats.arq_requests == 7;
    }));
    EXPECT_EQ(feederStats.not_recovered, 4u);
    EXPECT_EQ(feederStats.fec_packets, 30u);
    EXPECT_EQ(feeder.Network().dropped, 5u);
    ZIXI_ERROR_CORRECTION_STATS clientStats{};
    ASSERT_TRUE(WaitUntil([&] {
        zixi_query_statistics(client.Handle(), nullptr, nullptr, &clientStats);
        return clientStats.arq_requests == 7;
    }));
    EXPECT_EQ(clientStats.arq_packets, 20u);
    EXPECT_EQ(clientStats.arq_recovered, 2u);
    EXPECT_EQ(clientStats.fec_recovered, 3u);
    EXPECT_EQ(clientStats.arq_duplicates, 1u);
    EXPECT_EQ(client.Network().dropped, 5u);
}

// zixi_send_frame is called directly because Feeder::Send retries NOT_READY away. The injection
// answers the next three sends NOT_READY and the fourth goes through.
TEST_F(ZixiSdk, NotReadyInjectionAnswersExactlyTheNextSends)
{
    Feeder feeder;
    ASSERT_EQ(feeder.Result(), ZIXI_ERROR_OK);
    // Answered once the feeder has taken it, so the very next sends see it.
    ASSERT_EQ(TestBroker::Control("not-ready cam1 3"), "OK");
    const std::string frame(188, 'n');
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(zixi_send_frame(feeder.Handle(), frame.data(), 188, 0), ZIXI_ERROR_NOT_READY) << i;
    }
    EXPECT_EQ(zixi_send_frame(feeder.Handle(), frame.data(), 188, 0), ZIXI_ERROR_OK);
    // not_ready counts the three refused sends.
    EXPECT_EQ(feeder.Network().not_ready, 3u);
    EXPECT_EQ(TestBroker::Control("not-ready cam9 3"), "ERR no such stream");
}

// "drop cam1" ends the stream at the broker; both ends must notice. The feeder polls its
// connection status, and the client's pending read fails.
TEST_F(ZixiSdk, DroppedStreamEndsFeederAndClient)
{
    Feeder feeder;
    Client client;
    ASSERT_EQ(client.Result(), ZIXI_ERROR_OK);
    ASSERT_EQ(TestBroker::Control("drop cam1"), "OK");
    zixi_connection_stats connection{};
    ASSERT_TRUE(WaitUntil([&] {
        zixi_get_stats(feeder.Handle(), &connection, nullptr, nullptr);
        return connection.status == ZIXI_DISCONNECTED;
    }));
    EXPECT_EQ(zixi_send_frame(feeder.Handle(), "x", 1, 0), ZIXI_ERROR_NOT_CONNECTED);
    std::string frame;
    EXPECT_EQ(client.Read(frame), ZIXI_ERROR_NOT_CONNECTED);
    EXPECT_TRUE(WaitUntil([&] { return client.LastStatus() == ZIXI_DISCONNECTED; }));
    // Once the broker has let go of the feeder, its info carries no feeder value.
    EXPECT_EQ(TestBroker::Info("cam1", "feeder"), "");
}

// A plain TEST with no broker. It needs the SDK count at zero on entry, which holds because each
// Client gives back its zixi_init.
TEST(ZixiSdkInit, InitialisationIsCountedAndAnUnmatchedDestroyRefused)
{
    void* handle = nullptr;
    EXPECT_EQ(zixi_init_connection_handle(&handle), ZIXI_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(zixi_destroy(), ZIXI_ERROR_NOT_INITIALIZED);

    ASSERT_EQ(zixi_init(), ZIXI_ERROR_OK);
    ASSERT_EQ(zixi_init(), ZIXI_ERROR_OK);
    ASSERT_EQ(zixi_init_connection_handle(&handle), ZIXI_ERROR_OK);
    // Two inits and one destroy leave a count of 1, so the handle still works.
    EXPECT_EQ(zixi_destroy(), ZIXI_ERROR_OK);
    EXPECT_EQ(zixi_configure_id(handle, "id", "pw"), ZIXI_ERROR_OK); // one holder left
    EXPECT_EQ(zixi_destroy(), ZIXI_ERROR_OK);
    EXPECT_EQ(zixi_configure_id(handle, "id", "pw"), ZIXI_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(zixi_destroy(), ZIXI_ERROR_NOT_INITIALIZED);
    // A handle can still be deleted after the count reached zero.
    EXPECT_EQ(zixi_delete_connection_handle(handle), ZIXI_ERROR_OK);

    // With the variable set, zixi_init fails and counts nothing. It is unset before the next init
    // so later inits succeed.
    setenv("ZIXI_STANDIN_INIT_ERROR", "-1", 1);
    EXPECT_EQ(zixi_init(), ZIXI_ERROR_FAILED);
    unsetenv("ZIXI_STANDIN_INIT_ERROR");
    EXPECT_EQ(zixi_init_connection_handle(&handle), ZIXI_ERROR_NOT_INITIALIZED); // the failure counted nothing

    // Set-up values the SDK cannot take are refused.
    ASSERT_EQ(zixi_init(), ZIXI_ERROR_OK);
    ASSERT_EQ(zixi_init_connection_handle(&handle), ZIXI_ERROR_OK);
    EXPECT_EQ(zixi_configure_local_nic(handle, "not-an-address", 0), ZIXI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zixi_configure_local_nic(handle, "0.0.0.0", 0), ZIXI_ERROR_OK);
    // Encryption needs a non-empty key, and no encryption refuses any key.
    EXPECT_EQ(zixi_configure_decryption(handle, ZIXI_AES_256, ""), ZIXI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zixi_configure_decryption(handle, ZIXI_NO_ENCRYPTION, "k"), ZIXI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zixi_delete_connection_handle(handle), ZIXI_ERROR_OK);
    EXPECT_EQ(zixi_destroy(), ZIXI_ERROR_OK);
}

// Secrets are searched in everything the client logged and in the broker's info answer. The
// refusal message must appear, which shows the log was captured at all.
TEST_F(ZixiSdk, PasswordsAndKeysNeverReachALogOrTheControlPort)
{
    TestSupport::StdoutCapture capture;
    // The client log callback prints each line to stdout, where StdoutCapture collects it.
    zixi_client_configure_logging(0, [](void*, int, const char* line) { printf("client: %s\n", line); }, nullptr);
    FeederSettings feeder;
    feeder.m_Password = "Pw-Secret-42";
    feeder.m_Encryption = ZIXI_AES_256;
    feeder.m_Key = "Key-Secret-17";
    Feeder live(feeder);
    ASSERT_EQ(live.Result(), ZIXI_ERROR_OK);
    FeederSettings intruder = feeder;
    intruder.m_Password = "Pw-Wrong-99";
    Feeder refused(intruder);
    EXPECT_EQ(refused.Result(), ZIXI_ERROR_AUTHORIZATION_FAILED);
    ClientSettings client;
    client.m_Password = "Pw-Secret-42";
    client.m_Decryption = ZIXI_AES_256;
    client.m_Key = "Key-Wrong-23";
    Client mismatched(client);
    client.m_Password = "Pw-Wrong-99";
    Client wrong(client);
    EXPECT_EQ(wrong.Result(), ZIXI_ERROR_AUTHORIZATION_FAILED);
    const std::string info = TestBroker::Control("info cam1");
    // The stream reports encrypted=1 without showing the key.
    EXPECT_NE(info.find("encrypted=1"), std::string::npos) << info;
    // The callback is cleared before the captured text is read.
    zixi_client_configure_logging(3, nullptr, nullptr);
    const std::string text = capture.Text() + info;
    EXPECT_NE(text.find("refused: wrong password"), std::string::npos) << text;
    for (const char* secret : {"Pw-Secret-42", "Pw-Wrong-99", "Key-Secret-17", "Key-Wrong-23"})
    {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

// Runs the broker as its own program on the same fixed ports; a plain TEST, so no in-process
// broker holds them.
TEST(ZixiBrokerProgram, ServesOnTheGivenPortsAndStopsOnSigterm)
{
    const char* binaryDir = std::getenv("QOR_BINARY_DIR");
    ASSERT_NE(binaryDir, nullptr);
    const std::string program = std::string(binaryDir) + "/bin/zixi-broker";
    std::string output;
    // Bad arguments exit with status 2: a port above 65535, a bind that is not an address, and a
    // feeder port equal to the default client port 2077.
    EXPECT_EQ(TestSupport::Run({program, "--feeder-port", "70000"}, &output), 2);
    EXPECT_EQ(TestSupport::Run({program, "--bind", "not-an-address"}, &output), 2);
    EXPECT_EQ(TestSupport::Run({program, "--feeder-port", "2077"}, &output), 2); // same as the client port

    // A discovery time of 5000 ms lets the reader's connect, possibly made before the feeder opens
    // cam1, wait for the stream rather than get NOT_FOUND.
    TestSupport::Process broker({program, "--feeder-port", "2088", "--client-port", "2077", "--control-port", "2099",
                                 "--discovery-timeout-ms", "5000"});
    // An answer on the control port shows the broker program is serving.
    ASSERT_TRUE(WaitUntil([] { return TestBroker::Control("info none") == "ERR no such stream"; }));
    int clientResult = ZIXI_ERROR_FAILED;
    std::string frame;
    std::thread reader([&] {
        Client client;
        clientResult = client.Result();
        if (clientResult == ZIXI_ERROR_OK)
        {
            client.Read(frame);
        }
    });
    Feeder feeder;
    ASSERT_EQ(feeder.Result(), ZIXI_ERROR_OK);
    // The one frame is sent only after the client is on the stream.
    ASSERT_TRUE(WaitUntil([] { return TestBroker::Info("cam1", "clients") == "1"; }));
    EXPECT_EQ(feeder.Send("frame-through-the-program"), ZIXI_ERROR_OK);
    reader.join();
    EXPECT_EQ(clientResult, ZIXI_ERROR_OK);
    EXPECT_EQ(frame, "frame-through-the-program");
    // Stop returns the wait status; SIGTERM must end the program normally with exit code 0.
    const int status = broker.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
} // namespace
