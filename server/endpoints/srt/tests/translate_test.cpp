// The conversions between the schema's SRT values and the plug-in's, and the comparison of link
// lists by which a record tells whether its links changed.

#include "SrtTranslate.h"

#include <gtest/gtest.h>

#include <functional>

// Schema to plug-in: every named value to its own, anything else to the plug-in's first.
TEST(SrtTranslate, SchemaToPluginTable)
{
    // Each named call mode maps to the plug-in value with the same name. UNKNOWN falls back to the
    // plug-in's caller mode, and so does a cast value outside the enum's named values.
    EXPECT_EQ(Qor::SRT_CALL_MODE_CALLER, Srt::Translate(QorProto::SRT_CALL_MODE_CALLER));
    EXPECT_EQ(Qor::SRT_CALL_MODE_LISTENER, Srt::Translate(QorProto::SRT_CALL_MODE_LISTENER));
    EXPECT_EQ(Qor::SRT_CALL_MODE_RENDEZVOUS, Srt::Translate(QorProto::SRT_CALL_MODE_RENDEZVOUS));
    EXPECT_EQ(Qor::SRT_CALL_MODE_CALLER, Srt::Translate(QorProto::SRT_CALL_MODE_UNKNOWN));
    EXPECT_EQ(Qor::SRT_CALL_MODE_CALLER, Srt::Translate(static_cast<QorProto::SrtCallMode>(9)));
    EXPECT_EQ(Qor::SRT_BONDING_MODE_BROADCAST, Srt::Translate(QorProto::SRT_BONDING_MODE_BROADCAST));
    EXPECT_EQ(Qor::SRT_BONDING_MODE_BACKUP, Srt::Translate(QorProto::SRT_BONDING_MODE_BACKUP));
    // Bonding has no schema value for NONE here: only UNKNOWN reaches it, while BROADCAST and
    // BACKUP map by name.
    EXPECT_EQ(Qor::SRT_BONDING_MODE_NONE, Srt::Translate(QorProto::SRT_BONDING_MODE_UNKNOWN));
    EXPECT_EQ(Qor::SRT_ENCRYPTION_MODE_AES128, Srt::Translate(QorProto::SRT_ENCRYPTION_MODE_AES128));
    EXPECT_EQ(Qor::SRT_ENCRYPTION_MODE_AES256, Srt::Translate(QorProto::SRT_ENCRYPTION_MODE_AES256));
    // DISABLED and UNKNOWN both become NONE, so reading NONE back cannot tell which of the two the
    // record held.
    EXPECT_EQ(Qor::SRT_ENCRYPTION_MODE_NONE, Srt::Translate(QorProto::SRT_ENCRYPTION_MODE_DISABLED));
    EXPECT_EQ(Qor::SRT_ENCRYPTION_MODE_NONE, Srt::Translate(QorProto::SRT_ENCRYPTION_MODE_UNKNOWN));
    EXPECT_EQ(Qor::SRT_FEC_MODE_ENABLED, Srt::Translate(QorProto::SRT_FEC_MODE_ENABLED));
    EXPECT_EQ(Qor::SRT_FEC_MODE_DISABLED, Srt::Translate(QorProto::SRT_FEC_MODE_UNKNOWN));
    // Only the naming differs. The schema's RTP tunnel mode is the plug-in's RTP passthrough, and
    // UNKNOWN reads as disabled.
    EXPECT_EQ(Qor::SRT_RTP_PASSTHROUGH_ENABLED, Srt::Translate(QorProto::SRT_RTP_TUNNEL_MODE_ENABLED));
    EXPECT_EQ(Qor::SRT_RTP_PASSTHROUGH_DISABLED, Srt::Translate(QorProto::SRT_RTP_TUNNEL_MODE_UNKNOWN));
    // The bounds are probed from both sides: -1 below, 4 just above the last accepted value, and 7
    // further out. The streamed mode labels a failing case.
    for (int mode : {0, 1, 2, 3})
    {
        EXPECT_TRUE(Srt::IsKnownCallMode(mode)) << mode;
    }
    for (int mode : {-1, 4, 7})
    {
        EXPECT_FALSE(Srt::IsKnownCallMode(mode)) << mode;
    }
}

// Plug-in to schema: one up; a value beyond the plug-in's last (a newer plug-in, a corrupt
// status) reads "unknown", never another state.
TEST(SrtTranslate, PluginToSchemaTable)
{
    EXPECT_EQ(QorProto::SRT_CONNECTION_STATE_INVALID, Srt::Translate(Qor::SRT_CONNECTION_STATE_INVALID));
    EXPECT_EQ(QorProto::SRT_CONNECTION_STATE_CONNECTED, Srt::Translate(Qor::SRT_CONNECTION_STATE_CONNECTED));
    // A cast past the last named state and a negative cast both yield UNKNOWN, so the translation
    // checks the range on both ends.
    EXPECT_EQ(QorProto::SRT_CONNECTION_STATE_UNKNOWN, Srt::Translate(static_cast<Qor::SrtConnectionState_e>(3)));
    EXPECT_EQ(QorProto::SRT_CONNECTION_STATE_UNKNOWN, Srt::Translate(static_cast<Qor::SrtConnectionState_e>(-1)));
    EXPECT_EQ(QorProto::SRT_CONNECTION_ERROR_NONE, Srt::Translate(Qor::SRT_CONNECTION_ERROR_NONE));
    // The names differ across the two sides, with REJECTED becoming CONNECTION_REJECTED, so the
    // mapping goes case by case rather than by shared spelling.
    EXPECT_EQ(QorProto::SRT_CONNECTION_ERROR_CONNECTION_REJECTED, Srt::Translate(Qor::SRT_CONNECTION_ERROR_REJECTED));
    EXPECT_EQ(QorProto::SRT_CONNECTION_ERROR_OTHER, Srt::Translate(Qor::SRT_CONNECTION_ERROR_OTHER));
    EXPECT_EQ(QorProto::SRT_CONNECTION_ERROR_UNKNOWN, Srt::Translate(static_cast<Qor::SrtConnectionError_e>(5)));
    EXPECT_EQ(QorProto::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE,
              Srt::Translate(Qor::SRT_DECRYPTION_STATE_WRONG_PASSPHRASE));
    EXPECT_EQ(QorProto::SRT_DECRYPTION_STATE_UNSECURED, Srt::Translate(Qor::SRT_DECRYPTION_STATE_UNSECURED));
    EXPECT_EQ(QorProto::SRT_DECRYPTION_STATE_UNKNOWN, Srt::Translate(static_cast<Qor::SrtDecryptionState_e>(5)));
    EXPECT_EQ(QorProto::SRT_ENCRYPTION_MODE_AES256, Srt::Translate(Qor::SRT_ENCRYPTION_MODE_AES256));
    EXPECT_EQ(QorProto::SRT_ENCRYPTION_MODE_UNKNOWN, Srt::Translate(static_cast<Qor::SrtEncryptionMode_e>(3)));
}

// Link lists compare on everything a connection depends on, never on the reset times; ports and
// weights keep what was written, so 70000 does not pass for 4464.
TEST(SrtTranslate, LinkListComparisons)
{
    // Every field the comparison depends on is set on base, so each case below differs from it in
    // exactly one field.
    QorProto::SrtLink base;
    base.set_networkinterfaceid("if1");
    base.set_remotehost("peer.example");
    base.set_remoteport(9000);
    base.set_priority(1);
    base.set_localportmode(QorProto::MODE_AUTO_MANUAL_MANUAL);
    base.set_localport(9100);
    struct Case
    {
        const char* what;
        std::function<void(QorProto::SrtLink&)> edit;
        bool equal;
    };
    // Each case edits one field of a copy of base, and equal says whether the two one-link lists
    // must still compare equal. The wrapping case writes 74536, whose low 16 bits are 9000, so a
    // comparison made on 16-bit copies would wrongly call it equal.
    const Case cases[] = {
        {"the same", [](QorProto::SrtLink&) {}, true},
        {"a reset time", [](QorProto::SrtLink& l) { l.mutable_resetat()->set_seconds(5); }, true},
        {"the interface", [](QorProto::SrtLink& l) { l.set_networkinterfaceid("if2"); }, false},
        {"the host", [](QorProto::SrtLink& l) { l.set_remotehost("other.example"); }, false},
        {"the remote port", [](QorProto::SrtLink& l) { l.set_remoteport(9001); }, false},
        {"a port that would wrap to the same 16 bits", [](QorProto::SrtLink& l) { l.set_remoteport(9000 + 65536); },
         false},
        {"the weight", [](QorProto::SrtLink& l) { l.set_priority(2); }, false},
        {"the local port mode", [](QorProto::SrtLink& l) { l.set_localportmode(QorProto::MODE_AUTO_MANUAL_AUTO); },
         false},
        {"the local port", [](QorProto::SrtLink& l) { l.set_localport(9101); }, false},
    };
    for (const Case& c : cases)
    {
        // Both lists are made fresh for each case, so links appended by earlier cases never pile
        // up.
        Srt::LinkConfig_t a;
        Srt::LinkConfig_t b;
        a.Append(base);
        QorProto::SrtLink other = base;
        c.edit(other);
        b.Append(other);
        EXPECT_EQ(c.equal, a == b) << c.what;
    }
    // The same link appended twice makes a longer list that is not equal to the single-link one.
    // Length counts, so duplicates are not folded away.
    Srt::LinkConfig_t one;
    Srt::LinkConfig_t two;
    one.Append(base);
    two.Append(base);
    two.Append(base);
    EXPECT_NE(one, two);
    // Both parts of the reset time are set so the test can check that Append copies seconds and
    // nanoseconds separately.
    QorProto::SrtLink reset = base;
    reset.mutable_resetat()->set_seconds(7);
    reset.mutable_resetat()->set_nanos(8);
    Srt::LinkConfig_t withReset;
    withReset.Append(reset);
    // Append splits the reset time into parallel per-link arrays; this link is the first, so both
    // values sit at index 0.
    EXPECT_EQ(7, withReset.resetAtSeconds[0]);
    EXPECT_EQ(8, withReset.resetAtNanos[0]);
    // Append creates a remote address entry for the link but leaves it empty. Nothing here
    // resolves the host name into it.
    EXPECT_TRUE(withReset.remoteIpAddresses[0].empty());
}
