// Finders list the senders whose groups meet theirs and whose socket answers; hide the calling
// process's own senders when asked; ignore announcements that are stale or point elsewhere; and
// report changes while they wait.

#include "SdkTestSupport.h"

#include "TestSupport/TestProcess.h"

#include <fstream>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{
using SdkTest::MakeSender;
using SdkTest::StandinDirectory;

// Finder tests, each over a fresh StandinDirectory: senders come from MakeSender, finders from
// MakeFinder, and Names reads a finder's current list into a set so every check ignores order. The
// first test sweeps group strings against three senders. The second mixes this process's sender
// with one from a separate ndi-standin-tool process and two hand-written announcement files. The
// third watches NDIlib_find_wait_for_sources report an arrival and then a departure.
NdiSdkFind* MakeFinder(const char* groups, bool showLocal = true)
{
    NdiSdkFindSettings_t settings{};
    settings.showLocalSources = showLocal;
    settings.groups = groups;
    return NDIlib_find_create_v3(&settings);
}

// A set drops duplicates and order, so the checks compare membership only; the source array is
// read straight after the call and nothing is kept from it.
std::set<std::string> Names(NdiSdkFind* finder)
{
    std::set<std::string> names;
    uint32_t count = 0;
    const NdiSdkSource_t* sources = NDIlib_find_get_current_sources(finder, &count);
    for (uint32_t i = 0; i < count; ++i)
    {
        names.insert(sources[i].name);
    }
    return names;
}

TEST(StandinFinder, GroupsMustMeet)
{
    StandinDirectory directory;
    NdiSdkSend* plain = MakeSender("plain");              // "public"
    NdiSdkSend* studio = MakeSender("studio", " Studio , News");
    NdiSdkSend* empty = MakeSender("empty", "");          // "public"
    ASSERT_TRUE(plain != nullptr && studio != nullptr && empty != nullptr);
    struct Case
    {
        const char* groups;
        std::set<std::string> expected;
    };
    // Groups match without regard to case or to spaces around commas: null and empty both behave
    // as "public", "news" meets the sender given " Studio , News", and a list meets a sender when
    // any one entry does.
    const Case cases[] = {
        {nullptr, {"plain", "empty"}},
        {"", {"plain", "empty"}},
        {"public", {"plain", "empty"}},
        {"news", {"studio"}},
        {"NEWS,public", {"plain", "studio", "empty"}},
        {"sports", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.groups != nullptr ? c.groups : "(null)");
        NdiSdkFind* finder = MakeFinder(c.groups);
        ASSERT_NE(nullptr, finder);
        EXPECT_EQ(c.expected, Names(finder));
        NDIlib_find_destroy(finder);
    }
    NDIlib_send_destroy(plain);
    NDIlib_send_destroy(studio);
    NDIlib_send_destroy(empty);
}

// A fake elementary stream: enough NAL units for the tool to have something to send.
std::string WriteFakeStream(const std::string& directory)
{
    const std::string path = directory + "/fake.h264";
    std::ofstream out(path, std::ios::binary);
    const unsigned char units[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0B, 0, 0, 0, 1, 0x68, 0xCE,
                                   0, 0, 0, 1, 0x65, 0x88, 0x80, 0x10};
    out.write(reinterpret_cast<const char*>(units), sizeof(units));
    return path;
}

TEST(StandinFinder, LocalSendersHiddenOnRequestAndStaleOnesIgnored)
{
    StandinDirectory directory;
    NdiSdkSend* own = MakeSender("own");
    ASSERT_NE(nullptr, own);
    // Another process: the tool, waiting for a receiver that never comes.
    const char* binary = std::getenv("QOR_BINARY_DIR");
    ASSERT_NE(nullptr, binary);
    const std::string media = WriteFakeStream(directory.Path());
    // The tool sends the fake .h264 file and keeps its sender up for as long as 30 seconds while
    // no receiver connects, so "other" stays announced from another process for the whole test.
    TestSupport::Process other({std::string(binary) + "/bin/ndi-standin-tool", "send", "--name", "other", "--video",
                                media, "--wait-receivers", "1", "--wait-timeout", "30"});
    // A sender that died without cleaning up: its files stay, its socket answers nobody.
    const std::string staleSocket = directory.Path() + "/999999-1.sock";
    {
        // Binding creates the socket file, and closing it without listening leaves a path nobody
        // accepts on; the announcement's URL points at this socket.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", staleSocket.c_str());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        close(fd);
        std::ofstream(directory.Path() + "/999999-1.ann")
            << "name=stale\ngroups=public\nurl=ndi-standin://999999-1\npid=999999\n";
    }
    // An announcement that points at another sender's socket is not believed.
    const std::string ownUrl = NDIlib_send_get_source_name(own)->url;
    // The forged announcement's name and pid differ from those of the sender that really owns this
    // URL.
    std::ofstream(directory.Path() + "/999998-1.ann") << "name=forged\ngroups=public\nurl=" << ownUrl << "\npid=1\n";

    NdiSdkFind* all = MakeFinder(nullptr, true);
    NdiSdkFind* others = MakeFinder(nullptr, false);
    ASSERT_TRUE(all != nullptr && others != nullptr);
    std::set<std::string> seen;
    // Up to 50 waits of 200 ms, about 10 s, give the other process time to start and announce
    // before the sets are compared.
    for (int i = 0; i < 50 && seen.count("other") == 0; ++i)
    {
        NDIlib_find_wait_for_sources(all, 200);
        seen = Names(all);
    }
    EXPECT_EQ((std::set<std::string>{"own", "other"}), seen);
    // With showLocalSources false only this process's sender is hidden, not the tool's.
    EXPECT_EQ((std::set<std::string>{"other"}), Names(others));
    NDIlib_find_destroy(all);
    NDIlib_find_destroy(others);
    NDIlib_send_destroy(own);
}

TEST(StandinFinder, WaitReportsChanges)
{
    StandinDirectory directory;
    NdiSdkFind* finder = MakeFinder(nullptr);
    ASSERT_NE(nullptr, finder);
    EXPECT_FALSE(NDIlib_find_wait_for_sources(finder, 100));
    // Seven is a marker: the call must write 0 to the count when nothing has been found, not
    // merely leave it alone.
    uint32_t count = 7;
    EXPECT_EQ(nullptr, NDIlib_find_get_current_sources(finder, &count));
    EXPECT_EQ(0u, count);

    NdiSdkSend* sender = MakeSender("arriving");
    ASSERT_NE(nullptr, sender);
    EXPECT_TRUE(NDIlib_find_wait_for_sources(finder, 5000));
    const NdiSdkSource_t* sources = NDIlib_find_get_current_sources(finder, &count);
    ASSERT_EQ(1u, count);
    EXPECT_STREQ("arriving", sources[0].name);
    EXPECT_STREQ(NDIlib_send_get_source_name(sender)->url, sources[0].url);
    // A 100 ms wait returns false when the list has not changed since the last report, and a later
    // wait returns true once the sender's removal shows.
    EXPECT_FALSE(NDIlib_find_wait_for_sources(finder, 100));
    NDIlib_send_destroy(sender);
    EXPECT_TRUE(NDIlib_find_wait_for_sources(finder, 5000));
    EXPECT_TRUE(Names(finder).empty());
    NDIlib_find_destroy(finder);
}
} // namespace
