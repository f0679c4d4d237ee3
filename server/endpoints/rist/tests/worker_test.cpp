// The two RIST workers' settings, as tables: the primary/backup flag of each link over the
// final rows, the crypto/profile/bonding/certificate rules of both workers, the next hop a
// destination link's receiver looks up, and the link-row messages. The destination's output
// is the real plug-in's (so ResetOutput has an output to configure); nothing needs Redis.

#include "RistReceive.h"
#include "RistTransmit.h"
#include "VideoLanRistModule.h"

#include "TestSupport/StdoutCapture.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
std::shared_ptr<Qor::RistModule> Module()
{
    return std::make_shared<VideoLanRistModule>();
}

struct BackupCase
{
    const char* what;
    Qor::RistSeamlessMode_e seamless;
    Qor::RistBondingMode_e bonding;
    std::vector<bool> requested;
    std::vector<bool> expected;
};

// requested[k] is the backup flag set on link k+1, and expected[k] is what the effective config
// must show for that link after every row exists. A lone link that is not bonded reads as backup
// even when asked to be primary, a lone bonded link stays primary, and seamless mode makes every
// link a backup.
TEST(RistReceiveWorkerTest, PrimaryBackupFlagsOverTheFinalRows)
{
    const BackupCase cases[] = {
        // Built one after the other, link 1 used to be a backup whatever its priority.
        {"two links, first primary", Qor::RIST_SEAMLESS_OFF, Qor::RIST_BONDING_OFF, {false, true}, {false, true}},
        {"two links, first backup", Qor::RIST_SEAMLESS_OFF, Qor::RIST_BONDING_OFF, {true, false}, {true, false}},
        {"three primaries", Qor::RIST_SEAMLESS_OFF, Qor::RIST_BONDING_OFF, {false, false, false}, {false, false, false}},
        {"single link", Qor::RIST_SEAMLESS_OFF, Qor::RIST_BONDING_OFF, {false}, {true}},
        {"single link bonded", Qor::RIST_SEAMLESS_OFF, Qor::RIST_BONDING_ON, {false}, {false}},
        {"seamless", Qor::RIST_SEAMLESS_ON, Qor::RIST_BONDING_OFF, {false, false}, {true, true}},
        {"bonded", Qor::RIST_SEAMLESS_OFF, Qor::RIST_BONDING_ON, {false, true}, {false, true}},
    };
    // Each case gets a fresh worker, so no rows or modes carry over from one case to the next.
    Zu::CSchedule schedule;
    for (const BackupCase& c : cases)
    {
        RistReceive worker(schedule, nullptr);
        worker.SetSeamlessMode(c.seamless);
        worker.SetBondingMode(c.bonding);
        // Rows are added and flagged one at a time, but they are read only at the end. In "two
        // links, first primary", link 1 is therefore judged with link 2 already present.
        for (size_t k = 0; k < c.requested.size(); ++k)
        {
            worker.AddLinkRows(k + 1);
            worker.SetPriorityBackup(c.requested[k], k + 1);
        }
        // The flags come from GetEffectiveConfig, the view after the mode rules are applied, not
        // from the values requested.
        const Qor::RistInputConfig_t config = worker.GetEffectiveConfig();
        // Asserted so that at(k + 1) below cannot throw on a missing row. Rows are keyed from 1.
        ASSERT_EQ(c.expected.size(), config.interfaces.size()) << c.what;
        for (size_t k = 0; k < c.expected.size(); ++k)
        {
            EXPECT_EQ(c.expected[k], config.interfaces.at(k + 1).priorityBackup) << c.what << ", link " << k + 1;
        }
    }
    // A change of mode alone reaches the existing rows.
    RistReceive worker(schedule, nullptr);
    worker.AddLinkRows(1);
    worker.SetPriorityBackup(false, 1);
    worker.AddLinkRows(2);
    worker.SetPriorityBackup(false, 2);
    // Neither flag is set again after this, yet link 1 must read as backup, so the rule is applied
    // to rows that already exist.
    worker.SetSeamlessMode(Qor::RIST_SEAMLESS_ON);
    EXPECT_TRUE(worker.GetEffectiveConfig().interfaces.at(1).priorityBackup);
}

// What each worker makes of crypto mode, profile, bonding and certificate names, in the orders
// a record can give them.
template<class Worker, class Config>
void CheckCryptoRules(Worker& worker, void (Worker::*setCrypto)(Qor::RistCryptoMode_e), Config (Worker::*get)() const)
{
    // The name set before DTLS returns false and does not appear in the config, yet it shows up
    // once DTLS is asked for, so it was kept.
    EXPECT_FALSE(worker.SetLocalCertificateFile("local.pem")) << "not DTLS: kept, not in force";
    EXPECT_TRUE(((worker).*get)().localCertificateFile.empty());
    // Bonding is turned on first, so the test can see DTLS suppress it and PSK bring it back.
    worker.SetBondingMode(Qor::RIST_BONDING_ON);
    (worker.*setCrypto)(Qor::RIST_CRYPTO_DTLS);
    Config config = ((worker).*get)();
    EXPECT_EQ(Qor::RIST_CRYPTO_NONE, config.cryptoMode) << "the simple profile has no encryption";
    EXPECT_EQ("local.pem", config.localCertificateFile) << "the kept names come in with DTLS";
    EXPECT_EQ(Qor::RIST_BONDING_OFF, config.bondingMode) << "no bonding while DTLS is asked for";
    // Under the simple profile, a DTLS request already blanks bonding and brings in the kept
    // names, but the key setter still reports that DTLS is not in force.
    EXPECT_FALSE(worker.SetPrivateKeyFile("key.pem")) << "DTLS is not in force under the simple profile";
    // The main profile is what makes the requested DTLS appear as the crypto mode, after which the
    // certificate setters return true.
    worker.SetProfileMode(Qor::RIST_PROFILE_MAIN);
    config = ((worker).*get)();
    EXPECT_EQ(Qor::RIST_CRYPTO_DTLS, config.cryptoMode);
    EXPECT_TRUE(worker.SetRemoteCertificateFile("remote.pem"));
    EXPECT_EQ("remote.pem", ((worker).*get)().remoteCertificateFile);
    (worker.*setCrypto)(Qor::RIST_CRYPTO_PSK);
    config = ((worker).*get)();
    EXPECT_EQ(Qor::RIST_CRYPTO_PSK, config.cryptoMode);
    // PSK clears all three file names, including the local one kept from before DTLS.
    EXPECT_TRUE(config.localCertificateFile.empty() && config.remoteCertificateFile.empty() &&
                config.privateKeyFile.empty());
    EXPECT_EQ(Qor::RIST_BONDING_ON, config.bondingMode) << "bonding comes back with PSK";
    // Whatever the mode, the cipher list must exclude null-encryption suites.
    EXPECT_EQ(std::string::npos, config.cipherList.find("NULL-SHA256"));
    EXPECT_NE(std::string::npos, config.cipherList.find("!eNULL"));
    EXPECT_EQ("/opt/security/", config.certLocation);
}

TEST(RistWorkerSettingsTest, CryptoProfileBondingAndCertificates)
{
    Zu::CSchedule schedule;
    RistReceive receive(schedule, nullptr);
    // The same checks drive both workers through member pointers, because the receiver names its
    // crypto setter SetDecryptionMode and the transmitter SetEncryptionMode.
    CheckCryptoRules(receive, &RistReceive::SetDecryptionMode, &RistReceive::GetConfig);
    RistTransmit transmit(schedule, nullptr);
    CheckCryptoRules(transmit, &RistTransmit::SetEncryptionMode, &RistTransmit::GetConfig);

    // Only the low 32 bits are kept: 4294967301 becomes 5 in both configs.
    receive.SetLatency((1ul << 32) + 5);
    transmit.SetLatency((1ul << 32) + 5);
    EXPECT_EQ(5u, receive.GetConfig().latency);
    EXPECT_EQ(5u, transmit.GetConfig().latency);
    // Defaults of each worker, unchanged by the crypto checks above.
    EXPECT_EQ(3000u, transmit.GetConfig().sessionTimeout);
    EXPECT_EQ(300u, receive.GetConfig().keepaliveInterval);
}

TEST(RistReceiveWorkerTest, LinkRowsAndTheirMessages)
{
    Zu::CSchedule schedule;
    RistReceive worker(schedule, nullptr);
    // Captured from here on, so every message printed by the calls below is collected.
    TestSupport::StdoutCapture capture;
    worker.AddLinkRows(1);
    // The duplicate add prints one message for the config map and one for the status map, and the
    // first row stays in place.
    worker.AddLinkRows(1);
    worker.SetNicIpAddress(Zu::CIpAddress("10.0.0.1"), 1);
    worker.SetStreamMode(Common::IP_STREAM_MODE_UNICAST, 1);
    worker.SetDestinationIp(Zu::CIpAddress("10.0.0.1"), 1);
    worker.SetNic("eth1", 1);
    // Index 3 was never added, so the port call only prints a message.
    worker.SetDestinationPort(5000, 3);
    // Link 2 does not exist, so each of the six maps listed below reports the missing index.
    worker.RemoveLinkRows(2);
    const std::string out = capture.Text();
    EXPECT_NE(std::string::npos, out.find("AddLinkRows: index 1 is already exist in m_RistConfig.interfaces map."));
    EXPECT_NE(std::string::npos, out.find("AddLinkRows: index 1 is already exist in m_RistStatus.LinksStatus map."));
    EXPECT_NE(std::string::npos, out.find("SetDestinationPort: index 3 can not be found in m_RistConfig.interfacs map."));
    for (const char* map : {"m_RistConfig.interfacs", "m_RistStatus.linksStatus", "m_RistLinkStatusMap",
                            "m_StreamModeMap", "m_NicIpAddressMap", "m_DestinationIpMap"})
    {
        EXPECT_NE(std::string::npos, out.find(std::string("RemoveLinkRows: index 2 can not be found in ") + map + " map."))
            << map;
    }
    const Qor::RistInputConfig_t config = worker.GetConfig();
    // The row keeps the settings given to it, whatever errors the calls around it printed.
    EXPECT_EQ("eth1", config.interfaces.at(1).nic);
    EXPECT_EQ(Zu::CIpAddress("10.0.0.1"), config.interfaces.at(1).address);

    // A removed link's state no longer counts: with only a down link left, no input may run.
    worker.AddLinkRows(2);
    worker.SetLinkStatus(Common::LINK_STATUS_DOWN, 1);
    worker.SetLinkStatus(Common::LINK_STATUS_UP, 2);
    // With link 1 down and link 2 up, the combined state reads up. Once link 2 is removed, only
    // the down link remains.
    EXPECT_EQ(Common::LINK_STATUS_UP, worker.GetLinkState());
    worker.RemoveLinkRows(2);
    EXPECT_EQ(Common::LINK_STATUS_DOWN, worker.GetLinkState());
}

TEST(RistTransmitWorkerTest, NextHopOfEachLink)
{
    struct Case
    {
        const char* what;
        const char* nic;
        const char* mask;
        const char* destination;
        const char* expected;
    };
    const Case cases[] = {
        {"in the subnet", "192.168.1.10", "255.255.255.0", "192.168.1.20", "192.168.1.20"},
        {"outside: the gateway", "192.168.1.10", "255.255.255.0", "10.0.0.5", "192.168.1.1"},
        {"mask 0: the destination", "192.168.1.10", "0.0.0.0", "10.0.0.5", "10.0.0.5"},
        {"no interface address", "0.0.0.0", "255.255.255.0", "10.0.0.5", "10.0.0.5"},
        {"/30 edge", "10.1.1.1", "255.255.255.252", "10.1.1.2", "10.1.1.2"},
        {"/30 outside", "10.1.1.1", "255.255.255.252", "10.1.1.5", "192.168.1.1"},
    };
    Zu::CSchedule schedule;
    for (const Case& c : cases)
    {
        RistTransmit worker(schedule, nullptr);
        worker.AddLinkRows(1);
        worker.SetNic("eth1", Zu::CIpAddress(c.nic), Zu::CIpAddress(c.mask), Zu::CIpAddress("192.168.1.1"), 1);
        EXPECT_EQ(Zu::CIpAddress(c.expected), worker.GetTransmitDstAddress(1, Zu::CIpAddress(c.destination))) << c.what;
    }
    RistTransmit worker(schedule, nullptr);
    TestSupport::StdoutCapture capture;
    // An unknown index returns the destination unchanged and prints a message.
    EXPECT_EQ(Zu::CIpAddress("10.0.0.5"), worker.GetTransmitDstAddress(4, Zu::CIpAddress("10.0.0.5")));
    EXPECT_NE(std::string::npos, capture.Text().find("GetTransmitDstAddress: index 4 no found."));
}

// Receivers follow the links: one per unicast link, none for a multicast one, and a link that
// goes (or turns multicast) takes its receiver with it.
TEST(RistTransmitWorkerTest, ReceiversFollowTheLinks)
{
    Zu::CSchedule schedule;
    // A real module is passed here, unlike the other tests, so that enabling creates an output.
    RistTransmit worker(schedule, Module());
    worker.SetTransmitState(Common::ENABLE_ENABLED);
    ASSERT_TRUE(worker.HasOutput());
    worker.AddLinkRows(1);
    worker.SetNic("lo", Zu::CIpAddress("192.168.1.10"), Zu::CIpAddress("255.255.255.0"), Zu::CIpAddress("192.168.1.1"),
                  1);
    worker.SetDestinationIp(Zu::CIpAddress("10.0.0.5"), 1);
    worker.AddLinkRows(2);
    worker.SetNic("lo", Zu::CIpAddress("192.168.1.10"), Zu::CIpAddress("255.255.255.0"), Zu::CIpAddress("192.168.1.1"),
                  2);
    worker.SetDestinationIp(Zu::CIpAddress("239.1.1.1"), 2);
    // The receivers are created by the rebuild, not by the link calls before it.
    worker.ResetOutput(false);
    EXPECT_TRUE(worker.HasReceiver(1));
    EXPECT_FALSE(worker.HasReceiver(2));
    EXPECT_EQ(Zu::CIpAddress("192.168.1.1"), worker.GetMonitoredAddress(1));
    EXPECT_TRUE(worker.GetDestMacStatus()) << "a multicast link always sends";

    worker.RemoveLinkRows(2);
    EXPECT_FALSE(worker.GetDestMacStatus()) << "only a unicast link whose receiver reported nothing valid is left";
    worker.RemoveLinkRows(1);
    EXPECT_FALSE(worker.HasReceiver(1));

    TestSupport::StdoutCapture capture;
    // The second enable finds the state unchanged and only prints the message, and the disable
    // that follows removes the output.
    worker.SetTransmitState(Common::ENABLE_ENABLED);
    worker.SetTransmitState(Common::ENABLE_DISABLED);
    EXPECT_FALSE(worker.HasOutput());
    // With no output, rebuilding prints a message and creates nothing for link 3.
    worker.AddLinkRows(3);
    worker.ResetOutput(false);
    const std::string out = capture.Text();
    EXPECT_NE(std::string::npos, out.find("RistTransmit::SetTransmitState() no changes"));
    EXPECT_NE(std::string::npos,
              out.find("ResetOutput: m_pRistOutput is nullptr, SetEnable() function need to be called first."));
}
} // namespace
