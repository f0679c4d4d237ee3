// Log lines of the media plug-in, its own and the media library's: secrets never show, and a
// message the library repeats is collapsed into one line and a count.

#include "FfLog.h"

#include "TestSupport/StdoutCapture.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(FfLog, RegisteredSecretsAndUrlPartsAreMasked)
{
    FfLog::Secrets secrets;
    secrets.Set(FfLog::SecretsOfUrl("rtmp://127.0.0.1/live/Key-1234?auth=tok3n"));
    FfLog::Secrets more;
    more.Set({"hunter2", "00112233445566778899aabbccddeeff", "ab"});

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"publishing live/Key-1234", "publishing live/***"},
        {"auth=tok3n refused", "*** refused"}, // the whole query of a URL is a secret
        {"password hunter2 rejected", "password *** rejected"},
        {"key 00112233445566778899aabbccddeeff", "key ***"},
        {"tab and about", "tab and about"}, // too short a secret is not searched for in free text
        {"rtsp://u:anything@h/x", "rtsp://***@h/x"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(FfLog::Mask(c.first), c.second);
    }
    more.Set({});
    EXPECT_EQ(FfLog::Mask("hunter2"), "hunter2") << "a secret is forgotten with its holder";
    {
        FfLog::Secrets same;
        same.Set({"Key-1234"});
    }
    EXPECT_EQ(FfLog::Mask("live/Key-1234"), "live/***") << "a secret held twice stays until both let go";
}

// The library's own lines go through the same masking: a URL with a stream key and a password
// that the library prints reaches standard output masked.
TEST(FfLog, LibraryLinesAreMaskedAndCollapsed)
{
    FfLog::Install();
    FfLog::Secrets secrets;
    secrets.Set({"SeCrEtKeY"});
    TestSupport::StdoutCapture capture;
    av_log(nullptr, AV_LOG_ERROR, "Cannot open rtmp://user:pw1234@host/live/SeCrEtKeY: refused\n");
    av_log(nullptr, AV_LOG_ERROR, "stream SeCrEtKeY in two ");
    av_log(nullptr, AV_LOG_ERROR, "pieces\n");
    for (int i = 0; i < 50; ++i)
    {
        av_log(nullptr, AV_LOG_WARNING, "RTP: missed %d packets\n", i + 1);
    }
    av_log(nullptr, AV_LOG_DEBUG, "a debug line\n");
    const std::string text = capture.Text();
    EXPECT_EQ(text.find("SeCrEtKeY"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw1234"), std::string::npos) << text;
    EXPECT_NE(text.find("ffmpeg: Cannot open rtmp://***@host/live/*** refused"), std::string::npos) << text;
    EXPECT_NE(text.find("stream *** in two pieces"), std::string::npos) << text;
    EXPECT_EQ(capture.Count("missed"), 1u) << text;
    EXPECT_EQ(text.find("a debug line"), std::string::npos);
}

TEST(FfLog, RepeatFilterSummarisesEachWindow)
{
    FfLog::RepeatFilter filter;
    std::vector<std::string> summaries;
    EXPECT_TRUE(filter.Accept("missed 1 packets", 1000, summaries));
    EXPECT_FALSE(filter.Accept("missed 7 packets", 2000, summaries));
    EXPECT_FALSE(filter.Accept("missed 3 packets", 3000, summaries));
    EXPECT_TRUE(filter.Accept("context 0x55aa00 closed", 3000, summaries)) << "another message";
    EXPECT_TRUE(summaries.empty());
    // The window of the first message ended: its repeats are counted, and it prints again.
    EXPECT_TRUE(filter.Accept("missed 9 packets", 1000 + FfLog::RepeatFilter::REPEAT_WINDOW_MS, summaries));
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0], "missed 1 packets (repeated 2 times)");
    summaries.clear();
    // A message without repeats needs no summary.
    EXPECT_TRUE(filter.Accept("other", 3000 + 2 * FfLog::RepeatFilter::REPEAT_WINDOW_MS, summaries));
    EXPECT_TRUE(summaries.empty());
    // Many different messages: the oldest is forgotten (and summarised) to make room.
    FfLog::RepeatFilter busy;
    EXPECT_TRUE(busy.Accept("first", 0, summaries));
    EXPECT_FALSE(busy.Accept("first", 1, summaries));
    for (size_t i = 0; i < FfLog::RepeatFilter::MAX_TRACKED; ++i)
    {
        EXPECT_TRUE(busy.Accept("message " + std::string(1, static_cast<char>('a' + i % 26)) + std::string(i / 26, 'z'), 2, summaries));
    }
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0], "first (repeated 1 times)");
}
} // namespace
