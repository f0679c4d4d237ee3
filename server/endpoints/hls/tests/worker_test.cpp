// The HLS worker against a recording input under the media plug-in's key: what a new input is
// told and in which order, when the same input is reconfigured and when it is replaced, what a
// stop reports (the last status, then a bitrate of 0, then nothing), the missing plug-in, and
// the push directory following the mode, and the push directory kept within its bounds whatever
// the source's state.

#include "HlsReceive.h"
#include "HlsTestSupport.h"
#include "TransportWork.h"

#include "TestSupport/StdoutCapture.h"

#include "ZuSchedule.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace
{
using HlsTest::FakeHlsInput;
using HlsTest::Journal;

// What the worker reports, as its record would receive it.
struct Reports
{
    void OnBitrate(unsigned long bitrate)
    {
        bitrates.push_back(bitrate);
    }
    void OnStatus(const Qor::HlsInputStatus_t& status)
    {
        statuses.push_back(status.status);
    }
    void OnPacket(const Qor::TsPacket&)
    {
        ++packets;
    }
    std::vector<unsigned long> bitrates;
    std::vector<int> statuses;
    size_t packets = 0;
};

class HlsWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        HlsTest::UseFakeInput();
        m_pWorker.reset(new HlsReceive("src", m_Root.Path(), m_Schedule));
        m_pWorker->SubscribeInputStatus(Zu::MakeFunctor<&Reports::OnBitrate>(&m_Reports));
        m_pWorker->SubscribeHlsInputStatus(Zu::MakeFunctor<&Reports::OnStatus>(&m_Reports));
        m_pWorker->Subscribe(Zu::MakeFunctor<&Reports::OnPacket>(&m_Reports));
        m_pWorker->SetUrl("http://origin:8000/live/master.m3u8", "origin", "10.0.0.7");
        Journal::Get().Take();
    }
    void TearDown() override
    {
        m_pWorker->UnsubscribeInputStatus(Zu::MakeFunctor<&Reports::OnBitrate>(&m_Reports));
        m_pWorker->UnsubscribeHlsInputStatus(Zu::MakeFunctor<&Reports::OnStatus>(&m_Reports));
        m_pWorker->Unsubscribe(Zu::MakeFunctor<&Reports::OnPacket>(&m_Reports));
        m_pWorker.reset();
        // The worker's last input goes on the transport work: gone before the next test looks.
        TransportWork::WaitAll();
        HlsTest::UseFakeInput();
    }

    // Enabled with its link up, running; the journal emptied.
    FakeHlsInput* Run()
    {
        m_pWorker->SetReceiveState(Common::ENABLE_ENABLED);
        m_pWorker->SetLinkStatus(Common::LINK_STATUS_UP);
        m_pWorker->UpdateInput(false);
        m_pWorker->WaitForTransport();
        Journal::Get().Take();
        return FakeHlsInput::Newest();
    }

    // The journal once the calls handed to the transport work have run, without the input
    // numbers: input by input (in the order each was first named), each input's calls in order.
    // The calls of two inputs interleave as the work runs; each input's own do not.
    std::vector<std::string> Calls()
    {
        m_pWorker->WaitForTransport();
        std::vector<std::string> numbers;
        std::vector<std::vector<std::string>> byInput;
        for (const std::string& line : Journal::Get().Take())
        {
            const std::string number = line.substr(0, line.find(' '));
            const auto at = std::find(numbers.begin(), numbers.end(), number);
            if (at == numbers.end())
            {
                numbers.push_back(number);
                byInput.emplace_back();
            }
            byInput[static_cast<size_t>(std::find(numbers.begin(), numbers.end(), number) - numbers.begin())]
                .push_back(line.substr(line.find(' ') + 1));
        }
        std::vector<std::string> calls;
        for (const std::vector<std::string>& input : byInput)
        {
            calls.insert(calls.end(), input.begin(), input.end());
        }
        return calls;
    }

    HlsTest::TempDir m_Root;
    Zu::CSchedule m_Schedule; // not driven: the tests call the polls themselves
    Reports m_Reports;
    std::unique_ptr<HlsReceive> m_pWorker;
};

const std::string CONFIGURE = "Configure http://10.0.0.7:8000/live/master.m3u8 profile= host=origin";

TEST_F(HlsWorkerTest, ANewInputIsToldEverythingInOrder)
{
    m_pWorker->SetReceiveState(Common::ENABLE_ENABLED);
    m_pWorker->SetLinkStatus(Common::LINK_STATUS_UP);
    m_pWorker->UpdateInput(false);
    EXPECT_EQ((std::vector<std::string>{"new", "SetRealTimeDelivery 1", "SetMaxQueueSize 104550", "Subscribe", CONFIGURE,
                                        "Start"}),
              Calls());
    EXPECT_EQ(104550u, HlsReceive::MAX_QUEUE_SIZE);

    // Packets reach the subscribers; the polls read the input.
    FakeHlsInput* input = FakeHlsInput::Newest();
    ASSERT_NE(nullptr, input);
    input->Deliver(7);
    EXPECT_EQ(7u, m_Reports.packets);
    input->SetStatus(Qor::HLS_STATUS_READING);
    m_pWorker->UpdateHlsStatus();
    m_pWorker->UpdateBitrateStatus();
    EXPECT_EQ(std::vector<int>{Qor::HLS_STATUS_READING}, m_Reports.statuses);
    ASSERT_EQ(1u, m_Reports.bitrates.size());
}

struct TransitionCase
{
    const char* name;
    std::function<void(HlsReceive&)> change;
    std::vector<std::string> calls;
    size_t statuses; // status reports the change made
    std::vector<unsigned long> bitrates;
    bool input;      // an input exists afterwards
};

TEST_F(HlsWorkerTest, ChangesOfARunningWorker)
{
    const std::vector<TransitionCase> cases = {
        {"nothing changed", [](HlsReceive& w) { w.UpdateInput(false); }, {}, 0, {}, true},
        {"a setting changed: the same input again",
         [](HlsReceive& w) {
             w.SetDecryptionKey("00112233445566778899aabbccddeeff");
             w.UpdateInput(false);
         },
         {"Stop", CONFIGURE, "Start"}, 1, {}, true},
        {"forced: a new input",
         [](HlsReceive& w) { w.UpdateInput(true); },
         {"Unsubscribe", "Stop", "delete", "new", "SetRealTimeDelivery 1", "SetMaxQueueSize 104550", "Subscribe",
          CONFIGURE, "Start"},
         1, {}, true},
        {"link down: stopped, its last status, then bitrate 0",
         [](HlsReceive& w) {
             w.SetLinkStatus(Common::LINK_STATUS_DOWN);
             w.UpdateInput(false);
         },
         {"Unsubscribe", "Stop", "delete"}, 1, {0}, false},
        {"disabled: the same", [](HlsReceive& w) {
             w.SetReceiveState(Common::ENABLE_DISABLED);
             w.UpdateInput(false);
         },
         {"Unsubscribe", "Stop", "delete"}, 1, {0}, false},
    };
    for (const TransitionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeHlsInput* input = Run();
        ASSERT_NE(nullptr, input);
        input->SetStatus(Qor::HLS_STATUS_READING);
        m_Reports = Reports();
        c.change(*m_pWorker);
        EXPECT_EQ(c.calls, Calls());
        EXPECT_EQ(c.statuses, m_Reports.statuses.size());
        if (c.statuses != 0)
        {
            EXPECT_EQ(Qor::HLS_STATUS_READING, m_Reports.statuses.front()) << "the input's status before its stop";
        }
        EXPECT_EQ(c.bitrates, m_Reports.bitrates);
        EXPECT_EQ(c.input, m_pWorker->HasInput());

        // Without an input the polls report nothing, and a status asked for directly is all zero.
        if (!c.input)
        {
            m_Reports = Reports();
            m_pWorker->UpdateBitrateStatus();
            EXPECT_TRUE(m_Reports.bitrates.empty());
            m_pWorker->UpdateHlsStatus();
            EXPECT_EQ(std::vector<int>{Qor::HLS_STATUS_INVALID}, m_Reports.statuses);
            EXPECT_TRUE(m_pWorker->GetProfileList().empty());
        }
        m_pWorker->SetReceiveState(Common::ENABLE_DISABLED);
        m_pWorker->UpdateInput(false);
    }
}

TEST_F(HlsWorkerTest, NoInputRunsUntilEnabledWithItsLinkUp)
{
    for (Common::LinkStatus_e link : {Common::LINK_STATUS_UNKNOWN, Common::LINK_STATUS_DOWN})
    {
        m_pWorker->SetReceiveState(Common::ENABLE_ENABLED);
        m_pWorker->SetLinkStatus(link);
        m_pWorker->UpdateInput(false);
        EXPECT_FALSE(m_pWorker->HasInput());
    }
    m_pWorker->SetLinkStatus(Common::LINK_STATUS_UP);
    m_pWorker->UpdateInput(false);
    EXPECT_TRUE(m_pWorker->HasInput());

    // A new URL forgets the variant chosen for the old one.
    m_pWorker->UpdateProfile("hd/index.m3u8");
    EXPECT_EQ("hd/index.m3u8", m_pWorker->GetCurrentProfileLocation());
    m_pWorker->SetUrl("http://origin:8000/other/master.m3u8", "origin", "10.0.0.7");
    EXPECT_EQ("", m_pWorker->GetCurrentProfileLocation());
}

TEST_F(HlsWorkerTest, WithoutThePlugInNothingIsCalledUntilItIsThere)
{
    HlsTest::UseFakeInput(false);
    TestSupport::StdoutCapture capture;
    Run();
    EXPECT_FALSE(m_pWorker->HasInput());
    EXPECT_EQ(1u, capture.Count("No plugin found for ffmpeg"));
    m_pWorker->UpdateBitrateStatus();
    EXPECT_TRUE(m_Reports.bitrates.empty());

    // A forced update while it should run looks again.
    HlsTest::UseFakeInput(true);
    m_pWorker->UpdateInput(true);
    EXPECT_TRUE(m_pWorker->HasInput());
}

TEST_F(HlsWorkerTest, ThePushDirectoryFollowsTheModeAndTheWorker)
{
    const std::string dir = m_Root.Path() + "/src";
    m_pWorker->SetLocalIpAddress(Zu::CIpAddress("127.0.0.1"));
    m_pWorker->SetMode(Qor::HLS_MODE_PUSH);
    m_pWorker->SetLocalUrl("live/index.m3u8");
    EXPECT_TRUE(HlsTest::IsDirectory(dir));
    FakeHlsInput* input = Run();
    ASSERT_NE(nullptr, input);

    // The end of the stream: every file of its directory goes and the input reads again.
    // The URL's directory piece was made with the source's directory.
    ASSERT_TRUE(HlsTest::IsDirectory(dir + "/live"));
    HlsTest::WriteFile(dir + "/live/index.m3u8", "#EXTM3U\nseg1.ts\n#EXT-X-ENDLIST\n");
    HlsTest::WriteFile(dir + "/live/seg1.ts", "ts");
    Qor::HlsInputStatus_t ended;
    ended.status = Qor::HLS_STATUS_END_OF_READING;
    m_pWorker->CleanUnusedStreamFiles(ended);
    EXPECT_FALSE(HlsTest::Exists(dir + "/live/seg1.ts"));
    EXPECT_FALSE(HlsTest::Exists(dir + "/live/index.m3u8"));
    EXPECT_EQ(std::vector<std::string>{"Configure http://127.0.0.1:8080/.hls/src/live/index.m3u8 profile="
                                       "http://127.0.0.1:8080/.hls/src/live/index.m3u8 host="},
              Calls());

    // Back to pull: the directory goes; in push mode again it comes back, and goes with the worker.
    m_pWorker->SetMode(Qor::HLS_MODE_PULL);
    EXPECT_FALSE(HlsTest::Exists(dir));
    m_pWorker->SetMode(Qor::HLS_MODE_PUSH);
    EXPECT_TRUE(HlsTest::IsDirectory(dir));
    TearDown();
    EXPECT_FALSE(HlsTest::Exists(dir));
    SetUp();
}

// The files below a directory, relative to it.
std::set<std::string> FilesBelow(const std::string& dir, const std::string& prefix = "")
{
    std::set<std::string> files;
    if (DIR* listing = opendir(dir.c_str()))
    {
        while (const dirent* entry = readdir(listing))
        {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
            {
                continue;
            }
            if (HlsTest::IsDirectory(dir + "/" + name))
            {
                const std::set<std::string> below = FilesBelow(dir + "/" + name, prefix + name + "/");
                files.insert(below.begin(), below.end());
            }
            else
            {
                files.insert(prefix + name);
            }
        }
        closedir(listing);
    }
    return files;
}

// A file holding `text`, modified `age` seconds ago.
void WriteAged(const std::string& path, const std::string& text, int age)
{
    HlsTest::WriteFile(path, text);
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// An encoder pushes to a source that is disabled, or whose link is down, or past any file count
// or size: each status poll keeps the source's directory bounded, the oldest files going first,
// the live segments and the playlist last; reaching a bound is said once, and so is being
// within the bounds again.
TEST_F(HlsWorkerTest, ThePushDirectoryStaysBoundedWhateverTheSourcesState)
{
    const std::string dir = m_Root.Path() + "/src";
    const std::string live = dir + "/live";
    struct Case_t
    {
        const char* name;
        Common::Enable_e state;
        Common::LinkStatus_e link;
        HlsPushBuffer::Limits_t limits;
        // Old files no playlist names, and their size.
        int strays;
        size_t bytes;
        // Files left at the end, at most, and whether a bound was said to be reached.
        size_t left;
        bool overBound;
    };
    HlsPushBuffer::Limits_t roomy;
    HlsPushBuffer::Limits_t fewFiles;
    fewFiles.maxFiles = 100;
    fewFiles.maxPerPass = 40;
    HlsPushBuffer::Limits_t fewBytes;
    fewBytes.maxBytes = 20 * 1024;
    const std::vector<Case_t> cases = {
        {"disabled", Common::ENABLE_DISABLED, Common::LINK_STATUS_UP, roomy, 20, 10, 5, false},
        {"link down", Common::ENABLE_ENABLED, Common::LINK_STATUS_DOWN, roomy, 20, 10, 5, false},
        {"past the file count: the cleaning does not give up", Common::ENABLE_DISABLED, Common::LINK_STATUS_DOWN,
         fewFiles, 250, 10, 100, true},
        {"size bound reached", Common::ENABLE_ENABLED, Common::LINK_STATUS_DOWN, fewBytes, 60, 1024, 20, true},
    };
    for (const Case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_pWorker->SetPushLimits(c.limits);
        m_pWorker->SetLocalIpAddress(Zu::CIpAddress("127.0.0.1"));
        m_pWorker->SetMode(Qor::HLS_MODE_PUSH);
        m_pWorker->SetLocalUrl("live/index.m3u8");
        m_pWorker->SetReceiveState(c.state);
        m_pWorker->SetLinkStatus(c.link);
        m_pWorker->UpdateInput(false);
        ASSERT_FALSE(m_pWorker->HasInput());
        ASSERT_TRUE(HlsTest::IsDirectory(live)) << "the playlist's directory is made for the web server";
        TestSupport::StdoutCapture capture;

        // Old strays, then the live window of a playlist, newest.
        for (int i = 0; i < c.strays; ++i)
        {
            WriteAged(live + "/old" + std::to_string(1000 + i) + ".ts", std::string(c.bytes, 'x'), 10000 - i);
        }
        auto push = [&](int first) {
            std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
            for (int n = first; n < first + 3; ++n)
            {
                WriteAged(live + "/seg" + std::to_string(n) + ".ts", std::string(c.bytes, 'x'), 100 - n);
                playlist += "#EXTINF:2.0,\nseg" + std::to_string(n) + ".ts\n";
            }
            WriteAged(live + "/index.m3u8", playlist, 100 - first - 3);
        };
        push(1);
        // The encoder goes on pushing; every poll runs the cleaning, input or not.
        for (int poll = 0; poll < 12; ++poll)
        {
            push(2 + poll);
            m_pWorker->StatusPoll();
        }
        const std::set<std::string> files = FilesBelow(dir);
        EXPECT_LE(files.size(), c.left);
        // The live window and the playlist are there; the oldest went first.
        for (const char* kept : {"live/index.m3u8", "live/seg13.ts", "live/seg14.ts", "live/seg15.ts"})
        {
            EXPECT_EQ(1u, files.count(kept)) << kept;
        }
        EXPECT_EQ(0u, files.count("live/old1000.ts"));
        EXPECT_EQ(c.overBound ? 1u : 0u, capture.Count("over its bound")) << capture.Text();

        // The encoder stops: within the bounds again, said once.
        for (int poll = 0; poll < 3; ++poll)
        {
            m_pWorker->StatusPoll();
        }
        EXPECT_EQ(c.overBound ? 1u : 0u, capture.Count("within its bounds again")) << capture.Text();

        // The next case starts with a directory of its own.
        m_pWorker->SetMode(Qor::HLS_MODE_PULL);
        ASSERT_FALSE(HlsTest::Exists(dir));
    }
}
} // namespace
