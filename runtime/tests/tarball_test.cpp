#include "ZuTarBall.h"

#include "TestSupport/TestProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Zu::CTarBall;

namespace
{
std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 7 + i / 253) & 0xFF);
    return bytes;
}

class TarBallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zutar.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        std::filesystem::create_directory(m_Dir + "/in");
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }

    std::string Path(const std::string& name) const { return m_Dir + "/" + name; }

    void WriteMember(const std::string& name, const std::string& bytes)
    {
        std::ofstream(Path("in/" + name), std::ios::binary) << bytes;
    }

    // A ustar archive of the members, in the given order, made by tar itself.
    std::string MakeArchive(const std::string& archive, const std::vector<std::string>& members)
    {
        std::vector<std::string> args = {"tar", "--format=ustar", "-cf", Path(archive), "-C", Path("in")};
        args.insert(args.end(), members.begin(), members.end());
        EXPECT_EQ(TestSupport::Run(args), 0);
        return Path(archive);
    }

    std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    std::string WriteFile(const std::string& name, const std::string& bytes)
    {
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }

    static std::string Data(const CTarBall& tar)
    {
        return std::string(reinterpret_cast<const char*>(tar.GetFileOffset()), tar.GetFileSize());
    }

    std::string m_Dir;
};
} // namespace

TEST_F(TarBallTest, WalksMembersInPlace)
{
    const std::string a = Pattern(700, 1);
    const std::string b = Pattern(512, 2);
    WriteMember("a.txt", a);
    WriteMember("b.txt", b);
    const std::string path = MakeArchive("ab.tar", {"a.txt", "b.txt"});

    CTarBall tar(path);
    ASSERT_EQ(tar.GetStatus(), 0);
    ASSERT_TRUE(tar.IsFileOk());
    EXPECT_STREQ(tar.GetCurrFile(), "a.txt");
    EXPECT_EQ(tar.GetFileSize(), 700u);
    EXPECT_EQ(Data(tar), a);
    const char* start = tar.GetCurrFile();
    EXPECT_EQ(reinterpret_cast<const char*>(tar.GetFileOffset()), start + 512);

    // 512 header + 700 data + 324 padding.
    EXPECT_EQ(tar.NextFile(), 1536);
    EXPECT_STREQ(tar.GetCurrFile(), "b.txt");
    EXPECT_EQ(tar.GetCurrFile(), start + 1536);
    EXPECT_EQ(reinterpret_cast<const char*>(tar.GetFileOffset()), start + 2048);
    EXPECT_EQ(Data(tar), b);
    // The zero blocks tar appends carry no magic.
    EXPECT_EQ(tar.NextFile(), -2);
    // The reader stays on b.txt.
    EXPECT_STREQ(tar.GetCurrFile(), "b.txt");
    EXPECT_EQ(Data(tar), b);

    EXPECT_EQ(tar.Rewind(), 0);
    EXPECT_STREQ(tar.GetCurrFile(), "a.txt");

    // Ending right after b.txt's data: the end of the archive.
    CTarBall cut(WriteFile("cut.tar", ReadFile(path).substr(0, 2560)));
    ASSERT_TRUE(cut.IsFileOk());
    EXPECT_EQ(cut.NextFile(), 1536);
    EXPECT_EQ(Data(cut), b);
    EXPECT_EQ(cut.NextFile(), -1);
}

TEST_F(TarBallTest, FindSearchesForwardThenRewinds)
{
    WriteMember("a.txt", Pattern(700, 1));
    WriteMember("b.txt", Pattern(512, 2));
    WriteMember("c.txt", Pattern(10, 3));
    CTarBall tar(MakeArchive("abc.tar", {"a.txt", "b.txt", "c.txt"}));
    ASSERT_TRUE(tar.IsFileOk());

    const unsigned char* b = tar.Find("b.txt");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, tar.GetFileOffset());
    EXPECT_STREQ(tar.GetCurrFile(), "b.txt");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 512), Pattern(512, 2));

    // a.txt lies behind: the first search fails and rewinds, the second finds it.
    EXPECT_EQ(tar.Find("a.txt"), nullptr);
    EXPECT_STREQ(tar.GetCurrFile(), "a.txt");
    const unsigned char* a = tar.Find("a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a), 700), Pattern(700, 1));

    EXPECT_NE(tar.Find("c.txt"), nullptr);
    EXPECT_EQ(tar.Find("c.tx"), nullptr);
    EXPECT_EQ(tar.Find("missing"), nullptr);
}

TEST_F(TarBallTest, EmptyMemberHasNoBlocks)
{
    WriteMember("empty", "");
    WriteMember("d.txt", "data");
    CTarBall tar(MakeArchive("e.tar", {"empty", "d.txt"}));
    ASSERT_TRUE(tar.IsFileOk());
    EXPECT_EQ(tar.GetFileSize(), 0u);
    EXPECT_EQ(tar.NextFile(), 512);
    EXPECT_STREQ(tar.GetCurrFile(), "d.txt");
    EXPECT_EQ(Data(tar), "data");
}

TEST_F(TarBallTest, Status)
{
    EXPECT_EQ(CTarBall(Path("missing.tar")).GetStatus(), -2);
    EXPECT_EQ(CTarBall(WriteFile("empty.tar", "")).GetStatus(), -3);
    CTarBall text(WriteFile("text.tar", std::string(4096, 'x')));
    EXPECT_EQ(text.GetStatus(), -4);
    EXPECT_FALSE(text.IsFileOk());
    EXPECT_EQ(text.NextFile(), -1);
    EXPECT_EQ(text.Find("x"), nullptr);
    // Shorter than one header.
    EXPECT_EQ(CTarBall(WriteFile("short.tar", "ustar")).GetStatus(), -4);
    // A directory opens but cannot be mapped.
    EXPECT_EQ(CTarBall(Path("in")).GetStatus(), -3);
}

// Size fields as different tar programs close them: a zero byte, a blank, or both.
TEST_F(TarBallTest, SizeFieldEndings)
{
    WriteMember("a.txt", Pattern(700, 1));
    WriteMember("b.txt", "bbb");
    const std::string original = ReadFile(MakeArchive("ab.tar", {"a.txt", "b.txt"}));
    const char* fields[] = {
        "00000001274\0", // POSIX: digits, then a zero byte
        "00000001274 ",  // digits, then a blank, no zero byte
        "0000001274 \0", // blank and zero byte (old tar)
        "     1274 \0\0", // leading blanks
    };
    for (const char* field : fields)
    {
        SCOPED_TRACE(field);
        std::string bytes = original;
        std::memcpy(&bytes[124], field, 12);
        CTarBall tar(WriteFile("sized.tar", bytes));
        ASSERT_TRUE(tar.IsFileOk());
        EXPECT_EQ(tar.GetFileSize(), 700u);
        EXPECT_EQ(tar.NextFile(), 1536);
        EXPECT_EQ(Data(tar), "bbb");
    }

    struct Case
    {
        const char* text;
        uint32_t value;
    };
    const Case cases[] = {{"1274", 700}, {"1274 ", 700}, {"  17", 15}, {"0", 0}, {"", 0}, {"7777", 4095}, {"18", 1},
                          {"37777777777", 4294967295u}, {"40000000012", 4294967295u}};
    for (const Case& c : cases)
        EXPECT_EQ(CTarBall::OctStr2DecInt(c.text), c.value) << c.text;
}

// Archives cut short or with sizes that reach past the end: no member is handed out beyond
// the file, and the walk ends.
TEST_F(TarBallTest, TruncatedAndMalformedArchives)
{
    WriteMember("a.txt", Pattern(700, 1));
    WriteMember("b.txt", Pattern(3000, 2));
    const std::string original = ReadFile(MakeArchive("ab.tar", {"a.txt", "b.txt"}));

    // Cut inside b.txt's header, and inside its data.
    for (size_t length : {size_t(1536 + 100), size_t(1536 + 512 + 1000)})
    {
        SCOPED_TRACE(length);
        CTarBall tar(WriteFile("cut.tar", original.substr(0, length)));
        ASSERT_TRUE(tar.IsFileOk());
        EXPECT_EQ(tar.NextFile(), -2);
        EXPECT_STREQ(tar.GetCurrFile(), "a.txt");
        EXPECT_EQ(tar.Find("b.txt"), nullptr);
        EXPECT_STREQ(tar.GetCurrFile(), "a.txt");
    }

    // The first member itself reaches past the end.
    EXPECT_EQ(CTarBall(WriteFile("cut.tar", original.substr(0, 512 + 600))).GetStatus(), -4);

    // A size beyond the file, and one beyond 32 bits whose low bits would look small.
    for (const char* field : {"37777777777", "77777777777", "40000000012"})
    {
        std::string bytes = original;
        std::memcpy(&bytes[1536 + 124], field, 12);
        CTarBall tar(WriteFile("huge.tar", bytes));
        ASSERT_TRUE(tar.IsFileOk());
        EXPECT_EQ(tar.NextFile(), -2) << field;
    }

    // A name filling all 100 bytes is compared within them.
    std::string longName = original;
    std::memset(&longName[1536], 'n', 100);
    CTarBall tar(WriteFile("name.tar", longName));
    ASSERT_TRUE(tar.IsFileOk());
    EXPECT_NE(tar.Find(std::string(100, 'n')), nullptr);
    EXPECT_EQ(tar.Find(std::string(101, 'n')), nullptr);
}
