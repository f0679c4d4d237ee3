/*
 * Checks how CEnvBlock turns newline text, zero-separated blocks, pointer lists, separator
 * strings, the process environment and files into name/value entries, and how it writes them back
 * as one block. Every check compares the serialized form, so the expected strings show the order
 * of entries and the zero-byte layout in one place. The two helpers in the anonymous namespace
 * turn any CEnvBlock into comparable bytes; the tests do not depend on each other, and the one
 * that sets a process variable removes it again.
 */
#include "ZuEnvBlock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using Zu::CEnvBlock;

namespace
{
// The block form of all entries, as bytes.
std::string Block(const CEnvBlock& env)
{
    // The 16 spare bytes filled with 'X' give Serialize room past the reported size without
    // overrunning the vector, and only the first GetSerializedSize bytes are kept, so the slack
    // never reaches the comparison.
    std::vector<char> buffer(env.GetSerializedSize() + 16, 'X');
    env.Serialize(buffer.data());
    return std::string(buffer.data(), env.GetSerializedSize());
}

std::string FromText(const std::string& text)
{
    // The zero byte pushed next ends the text for the byte-pointer constructor, since
    // std::string::begin/end carry no terminator.
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return Block(CEnvBlock(bytes.data()));
}
} // namespace

TEST(EnvBlock, LinesOfText)
{
    struct Case
    {
        const char* text;
        std::string block;
    };
    using namespace std::string_literals;
    // Expected blocks list entries sorted by name, each closed by a zero byte, with one more zero
    // byte closing the block; when no entry survives, the block is the empty string, not a lone
    // zero.
    const Case cases[] = {
        {"PATH=/bin\nHOME=/root\n", "HOME=/root\0PATH=/bin\0\0"s},
        {"A=b=c", "A=b=c\0\0"s},                      // the first "=" splits
        {"A=\n=x\n\n", ""s},                            // empty value, empty name, empty line
        {"A=1\nA=2", "A=2\0\0"s},                       // the last value wins
        {" A = 1 \n", " A = 1 \0\0"s},                  // blanks stay part of name and value
        {"X\nY=1", "Y=1\0\0"s},                         // a piece without "=" gives nothing
        {"", ""s},
    };
    for (const Case& c : cases)
    {
        // The input text is printed with any failure, since one loop covers all cases.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FromText(c.text), c.block);
    }
}

TEST(EnvBlock, SerializeWritesNameOrder)
{
    CEnvBlock env;
    env.SetValue("B", "2");
    env.SetValue("A", "1");
    std::vector<char> buffer(32, 'X');
    env.Serialize(buffer.data());
    // 9 bytes: "A=1" plus its zero (4), "B=2" plus its zero (4), and the closing zero (1).
    EXPECT_EQ(env.GetSerializedSize(), 9u);
    // Ten bytes are compared so the 'X' right after the closing zero proves Serialize wrote no
    // further.
    EXPECT_EQ(std::string(buffer.data(), 10), std::string("A=1\0B=2\0\0X", 10));

    // No entries: not even the final zero byte is written.
    CEnvBlock empty;
    std::vector<char> untouched(4, 'X');
    empty.Serialize(untouched.data());
    EXPECT_EQ(std::string(untouched.data(), 4), "XXXX");
    EXPECT_EQ(empty.GetSerializedSize(), 0u);
}

TEST(EnvBlock, ValuesAndRemoval)
{
    CEnvBlock env;
    env.SetValue("NAME", "value");
    env.SetValue("", "x");
    env.SetValue("EMPTY", "");
    EXPECT_EQ(env.GetValue("NAME", "default"), "value");
    // A stored empty value reads back as the default, just like an absent name.
    EXPECT_EQ(env.GetValue("EMPTY", "default"), "default");
    EXPECT_EQ(env.GetValue("ABSENT", "default"), "default");
    EXPECT_TRUE(env.RemoveItem("NAME"));
    // A second removal of the same name still returns true, so the result does not report whether
    // the name was present.
    EXPECT_TRUE(env.RemoveItem("NAME"));
    EXPECT_EQ(env.GetValue("NAME", "gone"), "gone");

    // A value holding a zero byte reads up to it.
    env.SetValue("Z", std::string("ab\0cd", 5));
    EXPECT_EQ(env.GetValue("Z", ""), "ab");
    env.EmptyList();
    // After EmptyList the block is empty, with no closing zero byte.
    EXPECT_EQ(Block(env), "");
}

TEST(EnvBlock, BlockAndListForms)
{
    using namespace std::string_literals;
    // Reading stops at the empty entry formed by the double zero, so "IGNORED=1" after it is never
    // seen; "=skip" has an empty name and is dropped, and "C=3=4" splits at its first "=".
    std::string block = "B=2\0A=1\0=skip\0C=3=4\0\0IGNORED=1\0"s;
    CEnvBlock fromBlock;
    // &block[0] hands Deserialize a mutable pointer into the string's bytes.
    fromBlock.Deserialize(&block[0]);
    EXPECT_EQ(Block(fromBlock), "A=1\0B=2\0C=3=4\0\0"s);

    // Serialize and Deserialize are each other's inverse.
    std::vector<char> buffer(fromBlock.GetSerializedSize());
    // The buffer has exactly GetSerializedSize bytes, with no slack, so Serialize must fit the
    // reported size.
    fromBlock.Serialize(buffer.data());
    CEnvBlock again;
    again.Deserialize(buffer.data());
    EXPECT_EQ(Block(again), Block(fromBlock));

    char first[] = "K=v";
    char second[] = "L=w";
    // The list ends with a null pointer, in the same shape as the process environment array.
    char* list[] = {first, second, nullptr};
    CEnvBlock fromList;
    fromList.Deserialize(list);
    EXPECT_EQ(Block(fromList), "K=v\0L=w\0\0"s);

    CEnvBlock separated;
    // The empty piece between the two ';' separators adds no entry.
    separated.Deserialize("P=1;Q=2;;R=3", ';');
    EXPECT_EQ(Block(separated), "P=1\0Q=2\0R=3\0\0"s);
}

TEST(EnvBlock, ProcessEnvironment)
{
    // The value contains "=", which must stay part of the value because only the first "=" splits.
    ASSERT_EQ(setenv("ZU_ENVBLOCK_PROBE", "a=b", 1), 0);
    // true fills the block from the running process's environment; false, as below, leaves it
    // empty.
    CEnvBlock env(true);
    EXPECT_EQ(env.GetValue("ZU_ENVBLOCK_PROBE", ""), "a=b");
    EXPECT_EQ(env.GetValue("PATH", ""), std::getenv("PATH"));
    // Removed again so the probe variable does not leak into later tests in the same process.
    unsetenv("ZU_ENVBLOCK_PROBE");

    CEnvBlock none(false);
    EXPECT_EQ(none.GetSerializedSize(), 0u);
}

TEST(EnvBlock, File)
{
    using namespace std::string_literals;
    char pattern[] = "/tmp/zuenv.XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place and creates a fresh directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    {
        std::ofstream out(dir + "/env");
        // The streams close at the end of this inner block, so the text is flushed before the
        // constructors read the files.
        out << "PATH=/bin\nHOME=/root\n";
        // Text after a zero byte is not read.
        std::ofstream withZero(dir + "/zero", std::ios::binary);
        // The zero byte goes into the file as a single char between the two lines.
        withZero << "A=1\n"s << '\0' << "B=2\n";
    }
    EXPECT_EQ(Block(CEnvBlock((dir + "/env").c_str())), "HOME=/root\0PATH=/bin\0\0"s);
    EXPECT_EQ(Block(CEnvBlock((dir + "/zero").c_str())), "A=1\0\0"s);
    EXPECT_EQ(Block(CEnvBlock((dir + "/missing").c_str())), "");
    // A directory cannot be read whole.
    EXPECT_EQ(Block(CEnvBlock(dir.c_str())), "");
    // The scratch directory and both files are removed whatever the checks above found.
    std::filesystem::remove_all(dir);
}
