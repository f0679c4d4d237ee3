// The pure parts of the RIST endpoints, as tables: the enum translations both ways, the link
// lists' comparison and validity, the cipher-list rule, and the certificate-name check (with a
// real directory holding a file, a sub-directory and symbolic links).

#include "RistCertificates.h"
#include "RistTranslate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
// The table expects values 0 and 1, and the unnamed 4 and 77, to give the simple profile,
// full-datagram tunnelling and no crypto. It expects 2 to give main, reduced overhead and DTLS,
// and 3 to give PSK crypto with the other two left at their defaults.
TEST(RistTranslateTest, SchemaToModule)
{
    struct Case
    {
        // One integer is cast to each schema enum in turn, so a single number drives all six
        // translations checked in the loop.
        int value;
        Qor::RistProfileMode_e profile;
        Qor::RistTunnelingMode_e tunnel;
        Qor::RistCryptoMode_e crypto;
    };
    const Case cases[] = {
        {0, Qor::RIST_PROFILE_SIMPLE, Qor::RIST_TUNNELING_FULL_DATAGRAM, Qor::RIST_CRYPTO_NONE},
        {1, Qor::RIST_PROFILE_SIMPLE, Qor::RIST_TUNNELING_FULL_DATAGRAM, Qor::RIST_CRYPTO_NONE},
        {2, Qor::RIST_PROFILE_MAIN, Qor::RIST_TUNNELING_REDUCED_OVERHEAD, Qor::RIST_CRYPTO_DTLS},
        {3, Qor::RIST_PROFILE_SIMPLE, Qor::RIST_TUNNELING_FULL_DATAGRAM, Qor::RIST_CRYPTO_PSK},
        {4, Qor::RIST_PROFILE_SIMPLE, Qor::RIST_TUNNELING_FULL_DATAGRAM, Qor::RIST_CRYPTO_NONE},
        {77, Qor::RIST_PROFILE_SIMPLE, Qor::RIST_TUNNELING_FULL_DATAGRAM, Qor::RIST_CRYPTO_NONE},
    };
    for (const Case& c : cases)
    {
        // The EXPECTs below carry no case name of their own, so the trace is what tells which
        // value failed.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.profile, Rist::Translate(static_cast<QorProto::RistProfileMode>(c.value)));
        EXPECT_EQ(c.tunnel, Rist::Translate(static_cast<QorProto::RistDestination_RistTunnelingMode>(c.value)));
        EXPECT_EQ(c.crypto, Rist::Translate(static_cast<QorProto::RistCryptoMode>(c.value)));
        // Seamless and bonding are expected on only for the State value 1; every other value in
        // the table, 77 included, gives off.
        EXPECT_EQ(c.value == 1 ? Qor::RIST_SEAMLESS_ON : Qor::RIST_SEAMLESS_OFF,
                  Rist::TranslateSeamlessMode(static_cast<QorProto::State>(c.value)));
        EXPECT_EQ(c.value == 1 ? Qor::RIST_BONDING_ON : Qor::RIST_BONDING_OFF,
                  Rist::TranslateBondingMode(static_cast<QorProto::State>(c.value)));
        // The priority translation yields a bool, true only for the value 2.
        EXPECT_EQ(c.value == 2, Rist::Translate(static_cast<QorProto::Priority>(c.value)));
    }
}

// Values the schema does not name are said, with what they are taken as; unset ones are not.
TEST(RistTranslateTest, UnknownModesAreLogged)
{
    const struct
    {
        int profile;
        // A crypto value of 4 counts as unknown here, while SchemaToModule expects 4 to translate
        // to no crypto, so logging and translating are checked apart.
        int crypto;
        const char* line;
    } cases[] = {
        {0, 0, ""},
        {2, 3, ""},
        {9, 0, "The profile mode 9 is unknown: the simple profile is used."},
        {1, 77, "The crypto mode 77 is unknown: nothing is encrypted."},
        {-1, 4, "The profile mode -1 is unknown: the simple profile is used. The crypto mode 4 is unknown: nothing is "
                "encrypted."},
    };
    // EXPECT_EQ of a const char* against the returned std::string compares contents. The -1/4 case
    // shows that two unknown modes give the profile sentence first, joined by a single space.
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.line, Rist::UnknownModes(static_cast<QorProto::RistProfileMode>(c.profile),
                                             static_cast<QorProto::RistCryptoMode>(c.crypto)));
    }
}

TEST(RistTranslateTest, ModuleToSchema)
{
    // The array is indexed by the module enum value, so its order must follow that enum from 0 up
    // to the UNKNOWN entry at index 7.
    const QorProto::RistConnectionState states[] = {
        QorProto::RIST_CONNECTION_STATE_INVALID,    QorProto::RIST_CONNECTION_STATE_CONNECTING,
        QorProto::RIST_CONNECTION_STATE_AUTHENTICATING, QorProto::RIST_CONNECTION_STATE_WAITING_FOR,
        QorProto::RIST_CONNECTION_STATE_CONNECTED,  QorProto::RIST_CONNECTION_STATE_DEAD,
        QorProto::RIST_CONNECTION_STATE_SEND_ERROR, QorProto::RIST_CONNECTION_STATE_UNKNOWN};
    // 7 is the one value past the named ones that the type can hold.
    for (int value = 0; value <= 7; ++value)
    {
        EXPECT_EQ(states[value], Rist::Translate(static_cast<Qor::RistConnectionState_e>(value))) << value;
    }
    // As with the states, index 5 is one past the named crypto states and is expected to become
    // UNKNOWN.
    const QorProto::RistDecryptionState decryption[] = {
        QorProto::RIST_DECRYPTION_STATE_UNSECURED,     QorProto::RIST_DECRYPTION_STATE_SECURING,
        QorProto::RIST_DECRYPTION_STATE_SECURED,       QorProto::RIST_DECRYPTION_STATE_NO_PASSPHRASE,
        QorProto::RIST_DECRYPTION_STATE_WRONG_PASSPHRASE, QorProto::RIST_DECRYPTION_STATE_UNKNOWN};
    for (int value = 0; value <= 5; ++value)
    {
        EXPECT_EQ(decryption[value], Rist::Translate(static_cast<Qor::RistCryptoState_e>(value))) << value;
    }
}

// The two links differ in every field the converter reads, so each parallel vector in the result
// can be checked by index.
QorProto::RistSource SourceWithLinks()
{
    QorProto::RistSource source;
    QorProto::RistSourceLink* first = source.add_links();
    first->set_networkinterfaceid("if-a");
    first->set_destinationaddress("239.1.1.1");
    first->set_destinationport(70000); // low 16 bits: 4464
    // ReceiveListFromRecord expects this UNKNOWN mode, on a 239.x address, to come out as
    // multicast.
    first->set_streammode(QorProto::IP_STREAM_MODE_UNKNOWN);
    first->set_priority(QorProto::PRIORITY_BACKUP);
    QorProto::RistSourceLink* second = source.add_links();
    second->set_networkinterfaceid("if-b");
    second->set_destinationaddress("10.0.0.2");
    second->set_destinationport(5000);
    second->set_streammode(QorProto::IP_STREAM_MODE_UNICAST);
    // The first link sets no reset time, so its resetAtSeconds entry is expected to be 0.
    second->mutable_resetat()->set_seconds(7);
    second->mutable_resetat()->set_nanos(9);
    return source;
}

// From turns the repeated links into parallel vectors, one entry per link. Port 70000 is expected
// as 4464, since 70000 - 65536 = 4464.
TEST(RistLinkConfigTest, ReceiveListFromRecord)
{
    const Rist::ReceiveLinkConfig_t links = Rist::ReceiveLinkConfig_t::From(SourceWithLinks().links());
    ASSERT_EQ(2u, links.Size());
    EXPECT_TRUE(links.IsValid());
    EXPECT_EQ(4464, links.destinationPorts[0]);
    EXPECT_EQ(Common::IP_STREAM_MODE_MULTICAST, links.streamModes[0]);
    EXPECT_EQ(Common::IP_STREAM_MODE_UNICAST, links.streamModes[1]);
    EXPECT_TRUE(links.backups[0]);
    EXPECT_FALSE(links.backups[1]);
    EXPECT_EQ(0, links.resetAtSeconds[0]);
    EXPECT_EQ(7, links.resetAtSeconds[1]);
    EXPECT_EQ(9, links.resetAtNanos[1]);
}

TEST(RistLinkConfigTest, ComparisonAndValidity)
{
    // Each case copies the two-link list, applies one change, and states whether the copy still
    // equals the original and still passes IsValid.
    const Rist::ReceiveLinkConfig_t base = Rist::ReceiveLinkConfig_t::From(SourceWithLinks().links());
    struct Case
    {
        const char* what;
        void (*change)(Rist::ReceiveLinkConfig_t&);
        bool equal;
        bool valid;
    };
    // The cases expect IsValid to require all vectors of one length: one vector shortened or
    // lengthened fails it, while a fully empty list passes.
    const Case cases[] = {
        {"unchanged", [](Rist::ReceiveLinkConfig_t&) {}, true, true},
        {"port", [](Rist::ReceiveLinkConfig_t& l) { l.destinationPorts[1] = 5002; }, false, true},
        {"priority", [](Rist::ReceiveLinkConfig_t& l) { l.backups[1] = true; }, false, true},
        {"reset time", [](Rist::ReceiveLinkConfig_t& l) { l.resetAtNanos[0] = 1; }, false, true},
        {"one vector short", [](Rist::ReceiveLinkConfig_t& l) { l.streamModes.pop_back(); }, false, false},
        {"one vector long", [](Rist::ReceiveLinkConfig_t& l) { l.backups.push_back(false); }, false, false},
        {"empty", [](Rist::ReceiveLinkConfig_t& l) { l = Rist::ReceiveLinkConfig_t(); }, false, true},
    };
    for (const Case& c : cases)
    {
        Rist::ReceiveLinkConfig_t changed = base;
        c.change(changed);
        EXPECT_EQ(c.equal, changed == base) << c.what;
        EXPECT_EQ(c.valid, changed.IsValid()) << c.what;
    }
    // Two default lists compare equal, so an empty configuration against an empty one counts as
    // unchanged.
    EXPECT_TRUE(Rist::ReceiveLinkConfig_t() == Rist::ReceiveLinkConfig_t());

    // Every vector of the transmit list gets exactly one entry, the shape IsValid is expected to
    // accept.
    Rist::TransmitLinkConfig_t transmit;
    transmit.networkInterfaceIds = {"if-a"};
    transmit.destinationAddresses = {"10.0.0.5"};
    transmit.destinationPorts = {5000};
    transmit.backups = {false};
    transmit.resetAtSeconds = {0};
    transmit.resetAtNanos = {0};
    transmit.destinationHosts = {"receiver.example"};
    transmit.sourcePorts = {0};
    transmit.bandwidthLimits = {0};
    EXPECT_TRUE(transmit.IsValid());
    Rist::TransmitLinkConfig_t otherHost = transmit;
    otherHost.destinationHosts = {"alias.example"};
    EXPECT_TRUE(otherHost == transmit) << "the same address under another name is the same link";
    otherHost.destinationHosts.clear();
    EXPECT_TRUE(otherHost.IsValid()) << "the host list takes no part in the check";
    Rist::TransmitLinkConfig_t otherLimit = transmit;
    otherLimit.bandwidthLimits = {1000000};
    EXPECT_FALSE(otherLimit == transmit);
    // Unlike the host list, a cleared sourcePorts vector is shorter than the rest, so the list is
    // expected to be invalid.
    otherLimit.sourcePorts.clear();
    EXPECT_FALSE(otherLimit.IsValid());
}

// Lists the plug-in would apply otherwise than written (links dropped past its limit, ports
// cut to 16 bits) are refused whole.
TEST(RistLinkConfigTest, ListsThePluginCannotTakeAreRefused)
{
    // Every link gets port 5000 except the last, which carries the case's ports, and the same list
    // is built for both record types. The third case, 100 links with ports of 65535, is the
    // largest accepted.
    const struct
    {
        int links;
        uint32_t destinationPort; // of the last link
        uint32_t sourcePort;      // of the last link (destinations only)
        const char* problem;      // part of the line, empty when accepted
    } cases[] = {
        {0, 0, 0, ""},
        {1, 5000, 0, ""},
        {100, 65535, 65535, ""},
        {101, 5000, 0, "has 101 links; at most 100"},
        {200, 5000, 0, "has 200 links"},
        {2, 70000, 0, "destination port 70000 of link 2 is out of range"},
        {1, 4294967295u, 0, "destination port 4294967295 of link 1"},
        {3, 5000, 65536, "source port 65536 of link 3"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.links);
        google::protobuf::RepeatedPtrField<QorProto::RistSourceLink> sourceLinks;
        google::protobuf::RepeatedPtrField<QorProto::RistDestinationLink> destinationLinks;
        for (int k = 0; k < c.links; ++k)
        {
            const bool last = k + 1 == c.links;
            sourceLinks.Add()->set_destinationport(last ? c.destinationPort : 5000);
            QorProto::RistDestinationLink* link = destinationLinks.Add();
            link->set_destinationport(last ? c.destinationPort : 5000);
            link->set_sourceport(last ? c.sourcePort : 0);
        }
        // An empty expected text is found in any message, so for accepted lists the empty() check
        // below is what proves that nothing was reported.
        const std::string expected = c.problem;
        const std::string source = Rist::LinkListProblem(sourceLinks);
        const std::string destination = Rist::LinkListProblem(destinationLinks);
        EXPECT_NE(std::string::npos, destination.find(expected)) << destination;
        EXPECT_EQ(expected.empty(), destination.empty()) << destination;
        // A source link has no source port.
        const bool sourceRefused = !expected.empty() && expected.find("source port") == std::string::npos;
        // In the source-port case the source list must still be accepted, since its last link only
        // has destination port 5000 set.
        EXPECT_EQ(sourceRefused, !source.empty()) << source;
        if (sourceRefused)
        {
            EXPECT_NE(std::string::npos, source.find(expected)) << source;
        }
    }
}

// SafeCipherList drops each entry naming a null suite and reports in removed what it changed. Per
// the table, ":!eNULL:!aNULL" is appended to a non-empty result that lacks those exclusions, while
// an empty result stays empty.
TEST(RistCipherListTest, NullSuitesNeverAllowed)
{
    struct Case
    {
        const char* list;
        const char* expected;
        // told is expected true even for plain "ALL", where no entry is dropped. It is expected
        // false where the list only gains the exclusions or is left as written.
        bool told;
    };
    const Case cases[] = {
        // The built-in lists of the two workers.
        {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:NULL-SHA256",
         "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:!eNULL:!aNULL", true},
        {"ALL:eNULL", "ALL:!eNULL:!aNULL", true},
        {"ALL", "ALL:!eNULL:!aNULL", true},
        {"NULL", "", true},
        {"aNULL:HIGH", "HIGH:!eNULL:!aNULL", true},
        {"kRSA+NULL,AES256-SHA", "AES256-SHA:!eNULL:!aNULL", true},
        {"ADH-AES256-SHA:ECDHE-RSA-NULL-SHA:AES128-SHA", "AES128-SHA:!eNULL:!aNULL", true},
        // Exclusions and moves are kept; a safe list only gains the exclusions.
        {"HIGH:!aNULL:!eNULL", "HIGH:!aNULL:!eNULL", false},
        {"AES128-SHA:+eNULL", "AES128-SHA:+eNULL:!eNULL:!aNULL", false},
        {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256:!eNULL:!aNULL", false},
        {"", "", false},
    };
    for (const Case& c : cases)
    {
        std::string removed;
        EXPECT_EQ(c.expected, Rist::SafeCipherList(c.list, removed)) << c.list;
        EXPECT_EQ(c.told, !removed.empty()) << c.list << ": " << removed;
    }
}

class CertificateNameTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a string literal.
        char path[] = "/tmp/qor-rist-cert-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(path));
        m_Dir = std::string(path) + "/";
        // The directory gets a regular file, a sub-directory, a link to a path outside the
        // directory and a link to the file inside it. The name test expects only the regular file
        // among them to be accepted.
        std::ofstream(m_Dir + "local.pem") << "certificate";
        ASSERT_EQ(0, mkdir((m_Dir + "sub").c_str(), 0700));
        ASSERT_EQ(0, symlink("/etc/passwd", (m_Dir + "leak.pem").c_str()));
        ASSERT_EQ(0, symlink("local.pem", (m_Dir + "inside-link.pem").c_str()));
    }
    // The three entries are unlinked before the two rmdir calls, since rmdir fails on a directory
    // that still holds anything.
    void TearDown() override
    {
        for (const char* name : {"local.pem", "leak.pem", "inside-link.pem"})
        {
            unlink((m_Dir + name).c_str());
        }
        rmdir((m_Dir + "sub").c_str());
        rmdir(m_Dir.c_str());
    }
    std::string m_Dir;
};

TEST_F(CertificateNameTest, OnlyFilesDirectlyInTheDirectory)
{
    struct Case
    {
        std::string name;
        bool accepted;
    };
    // The table expects acceptance for names that do not exist yet, the empty name and a 255-byte
    // name. It expects refusal for 256 bytes, slashes, backslashes, a leading dot, a newline, an
    // embedded NUL (kept by the explicit length 7), a sub-directory and either symbolic link.
    const Case cases[] = {
        {"", true},
        {"local.pem", true},
        {"not-uploaded-yet.pem", true},
        {"key with spaces.pem", true},
        {std::string(255, 'k'), true},
        {std::string(256, 'k'), false},
        {"../x.pem", false},
        {"..", false},
        {".hidden.pem", false},
        {"/etc/passwd", false},
        {"sub/local.pem", false},
        {"dir\\x.pem", false},
        {std::string("a\0b.pem", 7), false},
        {"line\nbreak.pem", false},
        {"sub", false},
        {"leak.pem", false},
        {"inside-link.pem", false},
    };
    for (const Case& c : cases)
    {
        const std::string reason = Rist::CheckCertificateName(m_Dir, c.name);
        // Printable renders the name for the failure message, so a NUL or newline in it stays
        // visible in the output.
        EXPECT_EQ(c.accepted, reason.empty()) << Rist::Printable(c.name) << ": " << reason;
    }
}

// The variable is read on every call: a set value gains a trailing slash, while an empty or unset
// one falls back to the default directory.
TEST(RistCertificateDirectoryTest, SettingAndDefault)
{
    unsetenv("QOR_RIST_CERTIFICATE_DIR");
    EXPECT_EQ("/opt/security/", Rist::CertificateDirectory());
    setenv("QOR_RIST_CERTIFICATE_DIR", "/tmp/certs", 1);
    EXPECT_EQ("/tmp/certs/", Rist::CertificateDirectory());
    setenv("QOR_RIST_CERTIFICATE_DIR", "", 1);
    EXPECT_EQ("/opt/security/", Rist::CertificateDirectory());
    unsetenv("QOR_RIST_CERTIFICATE_DIR");
    // Printable is expected to write a NUL and a newline as \x escapes with two upper-case hex
    // digits, leaving other characters as they are.
    EXPECT_EQ("a\\x00b\\x0A", Rist::Printable(std::string("a\0b\n", 4)));
}
} // namespace
