// The discovery of NDI senders: senders of other processes (the stand-in's tool) appear on
// "NdiSourceInfoStatusStream" as a list of {name, URL}; an entry is written when the list
// changes and not on every pass; no sender is a valid event with an empty list, also when no
// finder could be made.

#include "NdiReceiveDb.h"
#include "NdiSourceManager.h"
#include "NdiTestSupport.h"

#include "QorStreams.h"

#include "ndi-source-event.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
using EndpointTest::WaitFor;

NdiSourceDb::Settings_t Quick()
{
    NdiSourceDb::Settings_t settings;
    settings.waitMs = 300;
    settings.queryMs = 50;
    settings.pauseMs = 50;
    return settings;
}

class NdiDiscoveryTest : public NdiTest::Fixture
{
protected:
    std::vector<QorProto::NdiSourceInfoStatusEvent> Entries()
    {
        return m_pParts->Read<QorProto::NdiSourceInfoStatusEvent>(QorWire::NDI_SOURCE_INFO_STATUS_STREAM);
    }

    // The names of the last entry.
    std::set<std::string> LastNames()
    {
        const std::vector<QorProto::NdiSourceInfoStatusEvent> entries = Entries();
        std::set<std::string> names;
        if (!entries.empty())
        {
            for (const QorProto::NdiSourceInfo& info : entries.back().payload().ndisourcesinfo())
            {
                names.insert(info.name());
            }
        }
        return names;
    }

    void ExpectOneEmptyList()
    {
        const std::vector<QorProto::NdiSourceInfoStatusEvent> entries = Entries();
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ("1", entries[0].id());
        EXPECT_TRUE(entries[0].has_payload());
        EXPECT_EQ(0, entries[0].payload().ndisourcesinfo_size());
        // The value itself is not empty: a reader parses an event with its id.
        for (const auto& item : m_pParts->m_Redis.GetConnection()->XRange(QorWire::NDI_SOURCE_INFO_STATUS_STREAM))
        {
            ASSERT_TRUE(item.second);
            for (const auto& field : *item.second)
            {
                EXPECT_FALSE(field.second.empty());
            }
        }
    }

    std::unique_ptr<TestSupport::Process> Sender(const std::string& name, const std::string& video)
    {
        // It waits for a receiver that never comes: announced until stopped.
        return std::unique_ptr<TestSupport::Process>(new TestSupport::Process(
            {NdiTest::Binary("ndi-standin-tool"), "send", "--name", name, "--video", video, "--wait-receivers", "1",
             "--wait-timeout", "60"}));
    }
};

TEST_F(NdiDiscoveryTest, SendersOfOtherProcessesAreListedOnEachChangeOnly)
{
    std::string video;
    std::string audio;
    MakeStream(1, video, audio);
    NdiSourceDb db(m_pParts->m_Redis, m_Context.ndiModule, Quick());
    ASSERT_TRUE(WaitFor([&] { return db.GetPasses() >= 3; }, 30000));
    ExpectOneEmptyList();

    std::unique_ptr<TestSupport::Process> alpha = Sender("alpha", video);
    std::unique_ptr<TestSupport::Process> beta = Sender("beta", video);
    ASSERT_TRUE(WaitFor([&] { return LastNames() == std::set<std::string>{"alpha", "beta"}; }, 30000));
    const std::vector<QorProto::NdiSourceInfoStatusEvent> listed = Entries();
    for (const QorProto::NdiSourceInfo& info : listed.back().payload().ndisourcesinfo())
    {
        EXPECT_FALSE(info.url().empty()) << info.name();
    }
    // Nothing changes: passes go on, entries do not.
    const uint64_t entries = db.GetEntriesWritten();
    const uint64_t passes = db.GetPasses();
    ASSERT_TRUE(WaitFor([&] { return db.GetPasses() >= passes + 3; }, 30000));
    EXPECT_EQ(entries, db.GetEntriesWritten());
    EXPECT_EQ(entries, Entries().size());

    beta->Stop(SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return LastNames() == std::set<std::string>{"alpha"}; }, 30000));
    alpha->Stop(SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return Entries().back().payload().ndisourcesinfo_size() == 0; }, 30000));
    EXPECT_TRUE(Entries().back().has_payload());
}

TEST_F(NdiDiscoveryTest, WithoutAFinderTheListIsEmptyAndValid)
{
    struct Case
    {
        const char* name;
        bool module;
        const char* faults;
    };
    const Case cases[] = {
        {"no NDI plug-in", false, ""},
        {"the SDK makes no finder", true, "find-create-null"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestSupport::RedisCli({"DEL", QorWire::NDI_SOURCE_INFO_STATUS_STREAM});
        setenv("NDI_STANDIN_FAULTS", c.faults, 1);
        NdiSourceDb db(m_pParts->m_Redis, c.module ? m_Context.ndiModule : nullptr, Quick());
        ASSERT_TRUE(WaitFor([&] { return db.GetPasses() >= 3; }, 30000));
        ExpectOneEmptyList();
        unsetenv("NDI_STANDIN_FAULTS");
    }
}

TEST_F(NdiDiscoveryTest, TheSourceManagerRunsTheDiscovery)
{
    TestSupport::RedisCli({"DEL", QorWire::NDI_SOURCE_INFO_STATUS_STREAM});
    std::unique_ptr<NdiReceiveManager> manager(new NdiReceiveManager(m_Context, Quick()));
    ASSERT_TRUE(WaitFor([&] { return manager->GetDiscovery().GetDb().GetPasses() >= 1; }, 30000));
    ExpectOneEmptyList();
    // It ends with the manager, promptly.
    m_pParts->StopStreamReader();
    manager.reset();
}
} // namespace
