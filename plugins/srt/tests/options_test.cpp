// The sockets' option table: what each configuration sets on the libsrt socket, and the exact
// failure line of each refused configuration, which then never connects.

#include "HaivisionSrtSocket.h"

#include "SrtTestSupport.h"

#include "TestSupport/StdoutCapture.h"

#include <gtest/gtest.h>

using namespace SrtTest;

namespace
{
// Reads an int socket option back from libsrt. The value starts at -12345, so an option that
// libsrt does not fill shows up as a mismatch rather than a plausible zero. A failed read is
// recorded by the EXPECT, and the sentinel is still returned.
int IntFlag(int socket, SRT_SOCKOPT option)
{
    int value = -12345;
    int length = sizeof(value);
    EXPECT_NE(SRT_ERROR, srt_getsockflag(socket, option, &value, &length)) << option;
    return value;
}

// Same as IntFlag, for 64-bit options such as SRTO_MAXBW, whose buffer size differs from an int's.
int64_t Int64Flag(int socket, SRT_SOCKOPT option)
{
    int64_t value = -12345;
    int length = sizeof(value);
    EXPECT_NE(SRT_ERROR, srt_getsockflag(socket, option, &value, &length)) << option;
    return value;
}

// The buffer starts zeroed and the call's result is not checked, so a failed read yields an empty
// string instead of a test failure.
std::string TextFlag(int socket, SRT_SOCKOPT option)
{
    char text[600] = {0};
    int length = sizeof(text);
    srt_getsockflag(socket, option, text, &length);
    return std::string(text);
}

// A configuration that libsrt or the plug-in refuses: the line said, no socket made, so no
// connection can ever start from it.
struct Refused
{
    // Shown by SCOPED_TRACE, so a failure names its case.
    const char* name;
    // Applied to both directions' configurations before either socket is built.
    std::function<void(Qor::SrtInputConfig_t&, Qor::SrtOutputConfig_t&)> change;
    bool input; // whether the input direction is refused too
    // Text counted in captured stdout; each socket that refuses prints it once.
    const char* line;
};

// For each case the output socket must stay unmade, fail Connect and report error "other". The
// input socket is made exactly when its direction is not refused, and the line appears once per
// refusing socket.
TEST(SrtOptions, RefusedConfigurationsSayWhyAndMakeNoSocket)
{
    const std::vector<Refused> cases = {
        {"passphrase shorter than 10", [](auto& in, auto& out) {
             in.passphrase = "short";
             out.passphrase = "short";
             out.encryptionMode = Qor::SRT_ENCRYPTION_MODE_AES128;
         }, true, "SRTO_PASSPHRASE configuration fail : "},
        {"overhead 4", [](auto&, auto& out) { out.bandwidthOverhead = 4; }, false, "Invalid bandwidth overhead."},
        {"overhead 101", [](auto&, auto& out) { out.bandwidthOverhead = 101; }, false, "Invalid bandwidth overhead."},
        {"payload 1445", [](auto& in, auto& out) {
             in.maxPayloadSize = 1445;
             out.maxPayloadSize = 1445;
         }, true, "Invalid maximum payload size."},
        {"rendezvous with bonding", [](auto& in, auto& out) {
             // Both directions are switched to rendezvous and bonding together, so each refuses on
             // its own.
             in.callMode = out.callMode = Qor::SRT_CALL_MODE_RENDEZVOUS;
             in.bondingMode = out.bondingMode = Qor::SRT_BONDING_MODE_BROADCAST;
         }, true, "Rendezvous cannot be combined with bonding."},
        {"caller without links", [](auto& in, auto& out) {
             // With no links a caller has no peer, and both directions are callers here.
             in.links.clear();
             out.links.clear();
         }, true, "A caller or rendezvous needs at least one link."},
        {"local address not on this host", [](auto& in, auto& out) {
             // An address not assigned to this host makes the bind fail in both directions.
             in.links[1].localIp = Zu::CIpAddress("10.250.250.250");
             out.links[1].localIp = Zu::CIpAddress("10.250.250.250");
         }, true, "srt_bind error : "},
    };
    for (const Refused& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both start as valid callers to port 9, so the change alone decides whether a socket is
        // refused.
        Qor::SrtInputConfig_t in = CallerInput(9);
        Qor::SrtOutputConfig_t out = CallerOutput(9);
        c.change(in, out);
        // Started before both sockets are built, so one capture counts the lines from each.
        TestSupport::StdoutCapture capture;
        HaivisionSrtOutputSocket output(out);
        EXPECT_FALSE(output.IsMade());
        EXPECT_FALSE(output.Connect());
        EXPECT_EQ(4, output.GetSocketState());
        EXPECT_EQ(Qor::SRT_CONNECTION_ERROR_OTHER, output.GetLastConnectionError());
        HaivisionSrtInputSocket input(in);
        // The overhead cases touch only the output, so the input is still made for them.
        EXPECT_EQ(!c.input, input.IsMade());
        EXPECT_GE(capture.Count(c.line), c.input ? 2u : 1u) << capture.Text();
    }
}

// The overhead bounds 5 and 100 are accepted, next to the refused 4 and 101 above, and are read
// back unchanged as SRTO_OHEADBW.
TEST(SrtOptions, AcceptedLimitsAreMade)
{
    for (uint64_t overhead : {5u, 25u, 100u})
    {
        Qor::SrtOutputConfig_t out = CallerOutput(9);
        out.bandwidthOverhead = overhead;
        HaivisionSrtOutputSocket output(out);
        EXPECT_TRUE(output.IsMade()) << overhead;
        EXPECT_EQ(static_cast<int>(overhead), IntFlag(output.GetSocket(), SRTO_OHEADBW));
    }
    Qor::SrtOutputConfig_t out = CallerOutput(9);
    // The largest accepted payload reads back as 1456, which matches the 1444 row of the sizes
    // table below.
    out.maxPayloadSize = Qor::SrtCommonConfig_t::MAX_PAYLOAD_SIZE;
    HaivisionSrtOutputSocket largest(out);
    ASSERT_TRUE(largest.IsMade());
    EXPECT_EQ(1456, IntFlag(largest.GetSocket(), SRTO_PAYLOADSIZE));
}

// Values read back from libsrt for the configurations that shape the wire.
struct Sizes
{
    // Configured maximum payload. The other fields are the values expected from libsrt.
    uint64_t payload;
    Qor::SrtFecMode_e fec;
    int mss;
    int payloadSize;
    int flowWindow;
};

// In this table the payload size is the payload plus 12 (1316 gives 1328) and the MSS is the
// payload plus 56 (1316 gives 1372). FEC adds 4 more to the MSS (1376). The flow window shrinks as
// the payload grows.
TEST(SrtOptions, PayloadSizesGiveMssPayloadAndFlowWindow)
{
    const std::vector<Sizes> cases = {
        {1316, Qor::SRT_FEC_MODE_DISABLED, 1372, 1328, 78721},
        {1316, Qor::SRT_FEC_MODE_ENABLED, 1376, 1328, 78721},
        {1444, Qor::SRT_FEC_MODE_DISABLED, 1500, 1456, 71820},
        {188, Qor::SRT_FEC_MODE_DISABLED, 244, 200, 514007},
    };
    for (const Sizes& c : cases)
    {
        SCOPED_TRACE(c.payload);
        Qor::SrtInputConfig_t in = CallerInput(9);
        in.maxPayloadSize = c.payload;
        in.fecMode = c.fec;
        HaivisionSrtInputSocket input(in);
        ASSERT_TRUE(input.IsMade());
        EXPECT_EQ(c.mss, IntFlag(input.GetSocket(), SRTO_MSS));
        EXPECT_EQ(c.payloadSize, IntFlag(input.GetSocket(), SRTO_PAYLOADSIZE));
        EXPECT_EQ(c.flowWindow, IntFlag(input.GetSocket(), SRTO_FC));
        // The receive latency is 20 in every case, whatever the payload or FEC.
        EXPECT_EQ(20, IntFlag(input.GetSocket(), SRTO_RCVLATENCY));
    }
}

struct Timeout
{
    Qor::SrtCallMode_e mode;
    uint64_t discovery;
    // Expected SRTO_CONNTIMEO read back from the socket.
    int expected;
};

// A caller takes the discovery timeout as is, and 0 becomes the largest int. A rendezvous gets a
// tenth of it: 3000 becomes 300, and 0 becomes 214748364. A listener keeps libsrt's 3000 even when
// 100 is asked.
TEST(SrtOptions, DiscoveryTimeoutAndStreamIdByCallMode)
{
    const std::vector<Timeout> cases = {
        {Qor::SRT_CALL_MODE_CALLER, 0, 2147483647},
        {Qor::SRT_CALL_MODE_RENDEZVOUS, 0, 214748364},
        {Qor::SRT_CALL_MODE_CALLER, 3000, 3000},
        {Qor::SRT_CALL_MODE_RENDEZVOUS, 3000, 300},
        // A listener sets neither: libsrt's defaults stay.
        {Qor::SRT_CALL_MODE_LISTENER, 100, 3000},
    };
    for (const Timeout& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.discovery));
        Qor::SrtOutputConfig_t out = CallerOutput(9);
        out.callMode = c.mode;
        out.discoveryTimeout = c.discovery;
        out.streamId = "studio-1";
        // Rendezvous and listener sockets bind locally, so they get loopback and a free port to
        // make the bind succeed.
        if (c.mode != Qor::SRT_CALL_MODE_CALLER)
        {
            out.links[1].localIp = Zu::CIpAddress("127.0.0.1");
            out.links[1].localPort = FreeUdpPort();
        }
        HaivisionSrtOutputSocket output(out);
        ASSERT_TRUE(output.IsMade());
        EXPECT_EQ(c.expected, IntFlag(output.GetSocket(), SRTO_CONNTIMEO));
        // The stream id is set for caller and rendezvous only. A listener reads back empty.
        EXPECT_EQ(c.mode == Qor::SRT_CALL_MODE_LISTENER ? "" : "studio-1", TextFlag(output.GetSocket(), SRTO_STREAMID));
    }
}

struct Sender
{
    const char* name;
    std::string passphrase;
    Qor::SrtEncryptionMode_e encryption;
    Qor::SrtFecMode_e fec;
    uint8_t columns;
    // Signed, so that a negative row count can be expressed, as FecFilterText(2, -1) shows below.
    int8_t rows;
    // Expected SRTO_PBKEYLEN: 16 or 32 only when both a passphrase and a mode are given, otherwise
    // 0.
    int keyLength;
    // Expected SRTO_MAXBW: 0 for paced sockets without FEC, -1 when FEC is on or pacing is off.
    int64_t maxBandwidth;
    std::string filter;
    bool pacedToInput = true;
};

// Peer latency 125, TTL 64 and overhead 25 are the same in every case. Only key length, bandwidth
// limit and filter vary with the configuration.
TEST(SrtOptions, SenderEncryptionAndFecOptions)
{
    const std::vector<Sender> cases = {
        {"plain", "", Qor::SRT_ENCRYPTION_MODE_NONE, Qor::SRT_FEC_MODE_DISABLED, 2, 1, 0, 0, ""},
        {"aes-128", "0123456789abc", Qor::SRT_ENCRYPTION_MODE_AES128, Qor::SRT_FEC_MODE_DISABLED, 2, 1, 16, 0, ""},
        {"aes-256", "0123456789abc", Qor::SRT_ENCRYPTION_MODE_AES256, Qor::SRT_FEC_MODE_DISABLED, 2, 1, 32, 0, ""},
        {"passphrase without mode", "0123456789abc", Qor::SRT_ENCRYPTION_MODE_NONE, Qor::SRT_FEC_MODE_DISABLED, 2, 1,
         0, 0, ""},
        {"mode without passphrase", "", Qor::SRT_ENCRYPTION_MODE_AES256, Qor::SRT_FEC_MODE_DISABLED, 2, 1, 0, 0, ""},
        {"fec 10x5", "", Qor::SRT_ENCRYPTION_MODE_NONE, Qor::SRT_FEC_MODE_ENABLED, 10, 5, 0, -1,
         "fec,cols:10,rows:5,arq:always,layout:staircase"},
        {"fec default", "", Qor::SRT_ENCRYPTION_MODE_NONE, Qor::SRT_FEC_MODE_ENABLED, 2, 1, 0, -1,
         "fec,cols:2,rows:1,arq:always,layout:staircase"},
        // RTP and RTCP messages (IPMX over SRT): their producer's pace.
        {"not paced to input", "", Qor::SRT_ENCRYPTION_MODE_NONE, Qor::SRT_FEC_MODE_DISABLED, 2, 1, 0, -1, "", false},
    };
    for (const Sender& c : cases)
    {
        SCOPED_TRACE(c.name);
        Qor::SrtOutputConfig_t out = CallerOutput(9);
        out.passphrase = c.passphrase;
        out.encryptionMode = c.encryption;
        out.fecMode = c.fec;
        out.fecColumns = c.columns;
        out.fecRows = c.rows;
        out.pacedToInput = c.pacedToInput;
        HaivisionSrtOutputSocket output(out);
        ASSERT_TRUE(output.IsMade());
        const int socket = output.GetSocket();
        EXPECT_EQ(c.keyLength, IntFlag(socket, SRTO_PBKEYLEN));
        EXPECT_EQ(c.maxBandwidth, Int64Flag(socket, SRTO_MAXBW));
        EXPECT_EQ(125, IntFlag(socket, SRTO_PEERLATENCY));
        EXPECT_EQ(64, IntFlag(socket, SRTO_IPTTL));
        EXPECT_EQ(25, IntFlag(socket, SRTO_OHEADBW));
        // libsrt reads back the filter with its own defaults added; ours comes first.
        EXPECT_EQ(0u, TextFlag(socket, SRTO_PACKETFILTER).find(c.filter)) << TextFlag(socket, SRTO_PACKETFILTER);
        Qor::SrtCommonStatus_t status;
        output.GetEncryptionMode(status);
        // The reported mode follows the key length libsrt holds, not the configured mode. So a
        // mode without a passphrase reports none.
        EXPECT_EQ(c.keyLength == 16   ? Qor::SRT_ENCRYPTION_MODE_AES128
                  : c.keyLength == 32 ? Qor::SRT_ENCRYPTION_MODE_AES256
                                      : Qor::SRT_ENCRYPTION_MODE_NONE,
                  status.encryptionMode);
    }
}

// Each libsrt code maps to one connection error. Only results of "other" print the diagnostic
// line: the invalid-socket code and -1 print it once each, and 0 maps to none silently.
TEST(SrtOptions, LibraryErrorsTranslateToConnectionErrors)
{
    struct Case
    {
        int code;
        Qor::SrtConnectionError_e error;
    };
    const std::vector<Case> cases = {
        {SRT_ENOSERVER, Qor::SRT_CONNECTION_ERROR_DISCOVERY_TIMEOUT},
        {SRT_ECONNLOST, Qor::SRT_CONNECTION_ERROR_DISCONNECTED},
        {SRT_ECONNREJ, Qor::SRT_CONNECTION_ERROR_REJECTED},
        {SRT_ESECFAIL, Qor::SRT_CONNECTION_ERROR_REJECTED},
        {SRT_EINVSOCK, Qor::SRT_CONNECTION_ERROR_OTHER},
        {-1, Qor::SRT_CONNECTION_ERROR_OTHER},
        {0, Qor::SRT_CONNECTION_ERROR_NONE},
    };
    for (const Case& c : cases)
    {
        TestSupport::StdoutCapture capture;
        EXPECT_EQ(c.error, HaivisionSrtSocketBase::TranslateError(c.code, true)) << c.code;
        EXPECT_EQ(c.error == Qor::SRT_CONNECTION_ERROR_OTHER ? 1u : 0u, capture.Count("GetLastConnectionError Other errors: "));
    }
    // The bad-secret key state becomes a wrong passphrase, and unsecured stays unsecured.
    EXPECT_EQ(Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE, HaivisionSrtSocketBase::TranslateDecryptionState(SRT_KM_S_BADSECRET));
    EXPECT_EQ(Qor::SRT_DECRYPTION_STATE_UNSECURED, HaivisionSrtSocketBase::TranslateDecryptionState(SRT_KM_S_UNSECURED));
}

// What a status query makes of the filter text libsrt reports.
TEST(SrtOptions, FecStatusIsReadFromTheFilterText)
{
    Qor::SrtInputConfig_t in = CallerInput(9);
    HaivisionSrtInputSocket input(in);
    ASSERT_TRUE(input.IsMade());
    Qor::SrtInputStatus_t status;
    // These values are preset so that the query is seen to overwrite them: a socket without a
    // filter clears both.
    status.fecPacketPresent = true;
    status.fecColumns = 3;
    input.GetFecStatus(status);
    EXPECT_FALSE(status.fecPacketPresent);
    EXPECT_EQ(0, status.fecColumns);
    const std::string filter = "fec,cols:10,rows:5";
    // The filter is set on the socket directly, bypassing the configuration, so the status is
    // shown to come from libsrt's filter text.
    ASSERT_NE(SRT_ERROR, srt_setsockflag(input.GetSocket(), SRTO_PACKETFILTER, filter.data(), static_cast<int>(filter.size())));
    input.GetFecStatus(status);
    EXPECT_TRUE(status.fecPacketPresent);
    EXPECT_EQ(10, status.fecColumns);
    EXPECT_EQ(5, status.fecRows);
    // The filter text fixes arq:always and layout:staircase after the column and row counts. A row
    // count of -1 is passed through as written.
    EXPECT_EQ("fec,cols:10,rows:5,arq:always,layout:staircase", HaivisionSrtOutputSocket::FecFilterText(10, 5));
    EXPECT_EQ("fec,cols:2,rows:-1,arq:always,layout:staircase", HaivisionSrtOutputSocket::FecFilterText(2, -1));
}
} // namespace
