/*
 * Checks how Common's translation helpers map schema enums onto internal enums and back, how audio
 * codec, channel and bit-depth codes translate, how uids join a type and id with a dash and split
 * at the first dash, and how 64-bit counts are capped to GraphQL limits. Each test stands alone
 * and shares no state.
 */
#include "Common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Unknown or out-of-range inputs must land on one fixed fallback, which differs per enum: disabled
// for state, auto for mode, multicast for stream mode, manual-only for both triggers, and down for
// link status.
TEST(CommonTranslate, SchemaValuesLandOnDefiniteValues)
{
    EXPECT_EQ(Common::ENABLE_ENABLED, Common::Translate(QorProto::STATE_ENABLED));
    EXPECT_EQ(Common::ENABLE_DISABLED, Common::Translate(QorProto::STATE_DISABLED));
    EXPECT_EQ(Common::ENABLE_DISABLED, Common::Translate(QorProto::STATE_UNKNOWN));
    // A value outside the enum, cast in, must give the same result as STATE_UNKNOWN rather than
    // pass through.
    EXPECT_EQ(Common::ENABLE_DISABLED, Common::Translate(static_cast<QorProto::State>(9)));

    EXPECT_EQ(Common::MODE_MANUAL, Common::Translate(QorProto::MODE_AUTO_MANUAL_MANUAL));
    EXPECT_EQ(Common::MODE_AUTO, Common::Translate(QorProto::MODE_AUTO_MANUAL_AUTO));
    EXPECT_EQ(Common::MODE_AUTO, Common::Translate(QorProto::MODE_AUTO_MANUAL_UNKNOWN));

    EXPECT_EQ(Common::IP_STREAM_MODE_UNICAST, Common::Translate(QorProto::IP_STREAM_MODE_UNICAST));
    EXPECT_EQ(Common::IP_STREAM_MODE_MULTICAST, Common::Translate(QorProto::IP_STREAM_MODE_MULTICAST));
    EXPECT_EQ(Common::IP_STREAM_MODE_MULTICAST, Common::Translate(QorProto::IP_STREAM_MODE_UNKNOWN));

    EXPECT_EQ(Common::FAILOVER_TRIGGER_TS_SYNC_LOSS,
              Common::Translate(QorProto::Route_SwitchCondition_SWITCH_CONDITION_TS_SYNC_LOSS));
    EXPECT_EQ(Common::FAILOVER_TRIGGER_MANUAL_ONLY,
              Common::Translate(QorProto::Route_SwitchCondition_SWITCH_CONDITION_UNKNOWN));

    EXPECT_EQ(Common::RESTORE_TRIGGER_PRIMARY_INPUT_TS_RESTORE,
              Common::Translate(QorProto::Route_RestoreCondition_RESTORE_CONDITION_PRIMARY_INPUT_TS_RESTORE));
    EXPECT_EQ(Common::RESTORE_TRIGGER_BACKUP_INPUT_TS_SYNC_LOSS,
              Common::Translate(QorProto::Route_RestoreCondition_RESTORE_CONDITION_BACKUP_INPUT_TS_SYNC_LOSS));
    EXPECT_EQ(Common::RESTORE_TRIGGER_MANUAL_ONLY,
              Common::Translate(QorProto::Route_RestoreCondition_RESTORE_CONDITION_UNKNOWN));

    EXPECT_EQ(Network::LINK_STATUS_UP, Common::Translate(QorProto::NetworkInterfaceLink_Status_STATUS_UP));
    EXPECT_EQ(Network::LINK_STATUS_DOWN, Common::Translate(QorProto::NetworkInterfaceLink_Status_STATUS_UNKNOWN));
    EXPECT_EQ(Network::LINK_STATUS_DOWN, Common::Translate(QorProto::NetworkInterfaceLink_Status_STATUS_DOWN));

    // From Network to Common, UNKNOWN keeps its own value, whereas QorProto's unknown link status
    // above becomes down.
    EXPECT_EQ(Common::LINK_STATUS_UNKNOWN, Common::Translate(Network::LINK_STATUS_UNKNOWN));
    EXPECT_EQ(Common::LINK_STATUS_DOWN, Common::Translate(Network::LINK_STATUS_DOWN));
    EXPECT_EQ(Common::LINK_STATUS_UP, Common::Translate(Network::LINK_STATUS_UP));
    EXPECT_EQ(Common::LINK_STATUS_DOWN, Common::Translate(static_cast<Network::LinkStatus_e>(7)));

    EXPECT_EQ(Common::ENABLE_ENABLED, Common::Translate(true));
    EXPECT_EQ(Common::ENABLE_DISABLED, Common::Translate(false));

    EXPECT_EQ(QorProto::IP_STREAM_MODE_UNICAST, Common::Translate(Common::IP_STREAM_MODE_UNICAST));
    EXPECT_EQ(QorProto::IP_STREAM_MODE_MULTICAST, Common::Translate(Common::IP_STREAM_MODE_MULTICAST));
    // A cast 0 must also yield multicast, matching the fallback the schema's unknown gets above.
    EXPECT_EQ(QorProto::IP_STREAM_MODE_MULTICAST, Common::Translate(static_cast<Common::IpStreamMode_e>(0)));
}

TEST(CommonTranslate, AudioInformation)
{
    struct Codec_t
    {
        uint8_t type, first, second;
        int expected;
    };
    // Rows are type, first, second, expected. Type 2 gives 11 whatever the other two bytes are.
    // With type 4, only (0,2) and (1,2) give something other than 12. Types 1 and 0 give 12.
    const std::vector<Codec_t> codecs = {
        {2, 9, 9, 11}, {2, 0, 0, 11}, {4, 0, 2, 4}, {4, 1, 2, 1}, {4, 0, 3, 12}, {4, 2, 2, 12}, {1, 0, 2, 12}, {0, 0, 0, 12},
    };
    for (const Codec_t& c : codecs)
    {
        EXPECT_EQ(c.expected, Common::TranslateAudioCodec(c.type, c.first, c.second))
            << int(c.type) << "," << int(c.first) << "," << int(c.second);
    }

    // Inputs pair up: 0 and 1 give 2, 2 and 3 give 3, 4 and 5 give 7, 6 and 7 give 12, and 8 and
    // above (16 here) give 13.
    const std::vector<std::pair<uint8_t, uint32_t>> channels = {{0, 2}, {1, 2},  {2, 3},  {3, 3},  {4, 7},
                                                                {5, 7}, {6, 12}, {7, 12}, {8, 13}, {16, 13}};
    for (const auto& c : channels)
    {
        EXPECT_EQ(c.second, Common::TranslateAudioChannel(c.first)) << int(c.first);
    }

    // Only 16, 20, 24 and 32 map to the nonzero codes 1 to 4. The rows 8, 0 and 33 show that any
    // other depth yields 0.
    const std::vector<std::pair<uint8_t, int>> bits = {{16, 1}, {20, 2}, {24, 3}, {32, 4}, {8, 0}, {0, 0}, {33, 0}};
    for (const auto& b : bits)
    {
        EXPECT_EQ(b.second, Common::TranslateAudioBitsPerSample(b.first)) << int(b.first);
    }
}

TEST(Uid, JoinAndSplitAtTheFirstDash)
{
    EXPECT_EQ("SrtSource-", GetUid("SrtSource", ""));
    EXPECT_EQ("-abc", GetUid("", "abc"));

    struct Case_t
    {
        std::string uid, type, id;
    };
    // "NoDashAtAll" shows that a uid without a dash puts the whole string into both type and id.
    // The empty and lone-dash rows give empty type and id.
    const std::vector<Case_t> cases = {
        {"SrtSource-", "SrtSource", ""},
        {"MpegIpSource-1b4e28ba-2fa1-11d2", "MpegIpSource", "1b4e28ba-2fa1-11d2"},
        {"NoDashAtAll", "NoDashAtAll", "NoDashAtAll"},
        {"", "", ""},
        {"-", "", ""},
    };
    for (const Case_t& c : cases)
    {
        // Seeded with stale text so that each row proves SplitUid overwrites both outputs instead
        // of leaving them.
        std::string type = "old type";
        std::string id = "old id";
        SplitUid(c.uid, type, id);
        EXPECT_EQ(c.type, type) << c.uid;
        EXPECT_EQ(c.id, id) << c.uid;
        EXPECT_EQ(c.type, GetTypeFromUid(c.uid)) << c.uid;
    }
    std::string type, id;
    // Only the first dash splits, so an id that itself contains dashes survives the round trip
    // intact.
    SplitUid(GetUid("RistDestination", "a-b-c"), type, id);
    EXPECT_EQ("RistDestination", type);
    EXPECT_EQ("a-b-c", id);
}

TEST(GraphqlClamp, LimitsAndBelow)
{
    // The unsigned cap is 2147483647 (2^31 - 1): 2^31 and anything above is clamped to it, while 0
    // passes through unchanged.
    EXPECT_EQ(2147483647u, ConvertToGraphqlUInt(2147483648ULL));
    EXPECT_EQ(2147483647u, ConvertToGraphqlUInt(2147483647ULL));
    EXPECT_EQ(2147483647u, ConvertToGraphqlUInt(UINT64_MAX));
    EXPECT_EQ(0u, ConvertToGraphqlUInt(0));
    // The big-int cap is 9007199254740991 (2^53 - 1), the largest integer a double holds exactly;
    // 2^53 and above clamp to it, while 123 is kept.
    EXPECT_EQ(9007199254740991ULL, ConvertToGraphqlBigInt(9007199254740992ULL));
    EXPECT_EQ(9007199254740991ULL, ConvertToGraphqlBigInt(9007199254740991ULL));
    EXPECT_EQ(9007199254740991ULL, ConvertToGraphqlBigInt(UINT64_MAX));
    EXPECT_EQ(123ULL, ConvertToGraphqlBigInt(123));
}
