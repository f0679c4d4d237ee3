/*
 * Exercises the Zu file layer against the real file system: CFs path text helpers and whole-file
 * operations, CDirectory creation, listing, sizing and recursive removal, CFile open modes and
 * seeking, CBufferedFile write buffering, and CMappedMem file and anonymous mappings. Every
 * fixture test gets its own ScratchDir below /tmp, removed with its contents on destruction, and
 * runs under umask 022, so mode checks such as 0777 becoming 0755 are predictable; the old mask is
 * restored in TearDown. The copy tests call chown with arbitrary ids and so need root, and the
 * short-write test runs the copy in a child process under a file size limit.
 */
#include "ZuFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Zu::CBufferedFile;
using Zu::CDirectory;
using Zu::CFile;
using Zu::CFs;
using Zu::CMappedMem;
using Zu::CSlice;

namespace
{

// A scratch directory of our own below `base`, removed with everything in it at the end.
class ScratchDir
{
public:
    // base defaults to /tmp; the move test passes /dev/shm to get a directory on a second file
    // system.
    explicit ScratchDir(const std::string& base = "/tmp")
    {
        std::string pattern = base + "/zufile.XXXXXX";
        // mkdtemp rewrites the XXXXXX suffix in place, so it needs a mutable, zero-terminated copy
        // of the pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // On failure m_Path stays empty: FsFiles::SetUp asserts on that, and the destructor then
        // removes nothing.
        if (mkdtemp(buffer.data()) != nullptr)
            m_Path = buffer.data();
    }
    ~ScratchDir()
    {
        // The error_code overload keeps remove_all from throwing out of a destructor.
        std::error_code ignored;
        if (!m_Path.empty())
            std::filesystem::remove_all(m_Path, ignored);
    }
    const std::string& Path() const { return m_Path; }
    // Joins with one slash: m_Dir / "sub/b" gives "<scratch>/sub/b".
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// Byte i is (i * 7 + i / 251) & 0xFF, so byte 3 is 21 and byte 251 is (1757 + 1) & 0xFF = 222; the
// i / 251 term keeps the bytes from repeating every 256 positions, so data copied to a wrong
// offset does not compare equal.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    // Binary and truncating, so zero bytes survive and an older, longer file is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool Exists(const std::string& path)
{
    struct stat status;
    // lstat does not follow links, so a dangling link still counts as present; this checks whether
    // a link itself was removed.
    return lstat(path.c_str(), &status) == 0;
}

mode_t ModeOf(const std::string& path)
{
    struct stat status;
    // stat follows links; the mask keeps the permission, setuid, setgid and sticky bits, and a
    // path that cannot be stat'ed gives 0.
    return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

CSlice<unsigned char> SliceOf(const std::string& bytes)
{
    return CSlice<unsigned char>::CopyOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string TextOf(const CSlice<unsigned char>& slice, unsigned long count)
{
    // count is the number of bytes a Read reported, not the slice's capacity.
    return std::string(reinterpret_cast<const char*>(slice.GetData()), count);
}

// ---- path helpers ----

struct PathCase
{
    const char* path;
    // Expected result of StripPath; the next three fields belong to RemoveExtension,
    // NormalizeFilename and NormalizePath.
    const char* stripped;
    const char* noExtension;
    const char* filename;
    const char* directory;
};

class FsPath : public testing::TestWithParam<PathCase>
{
};

TEST_P(FsPath, TextHelpers)
{
    const PathCase& c = GetParam();
    EXPECT_EQ(CFs::StripPath(c.path), c.stripped);
    EXPECT_EQ(CFs::RemoveExtension(c.path), c.noExtension);
    // None of these cases expects the second argument to change the result.
    EXPECT_EQ(CFs::NormalizeFilename(c.path, "ignored"), c.filename);
    EXPECT_EQ(CFs::NormalizePath(c.path, "ignored"), c.directory);
}

// In "a/b\\c/d.ts" StripPath keeps what follows the backslash, "c/d.ts", and RemoveExtension drops
// only the last extension, so "y.tar.gz" becomes "y.tar"; the normalizers turn backslashes into
// slashes, drop a leading "C:", and NormalizePath adds a trailing slash only when one is missing,
// while "C:" alone gives "" from both.
INSTANTIATE_TEST_SUITE_P(Paths, FsPath,
                         testing::Values(
                             // A backslash is looked for first, so a later slash does not count.
                             PathCase{"a/b\\c/d.ts", "c/d.ts", "c/d", "a/b/c/d.ts", "a/b/c/d.ts/"},
                             PathCase{"a\\b/c", "b/c", "b/c", "a/b/c", "a/b/c/"},
                             PathCase{"a/b/c", "c", "c", "a/b/c", "a/b/c/"},
                             PathCase{"/x/y.tar.gz", "y.tar.gz", "y.tar", "/x/y.tar.gz", "/x/y.tar.gz/"},
                             PathCase{"/x/y", "y", "y", "/x/y", "/x/y/"},
                             PathCase{"C:\\data\\hls", "hls", "hls", "/data/hls", "/data/hls/"},
                             PathCase{"/data/hls/", "", "", "/data/hls/", "/data/hls/"},
                             PathCase{"plain.txt", "plain.txt", "plain", "plain.txt", "plain.txt/"},
                             PathCase{"C:", "C:", "C:", "", ""}, PathCase{"", "", "", "", ""}));

// ---- file operations ----

class FsFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        // umask returns the previous mask, kept for TearDown; with 022, a request for 0777 yields
        // 0755 and 0666 yields 0644.
        m_OldMask = umask(022);
        // An assertion in SetUp stops the test before it touches an empty path.
        ASSERT_FALSE(m_Dir.Path().empty());
    }
    void TearDown() override { umask(m_OldMask); }

    ScratchDir m_Dir;
    mode_t m_OldMask = 0;
};

TEST_F(FsFiles, ExistsMkDirDelRename)
{
    EXPECT_TRUE(CFs::FsNodeExists(m_Dir.Path()));
    EXPECT_TRUE(CFs::FsNodeExists("/dev/null"));
    // FsNodeExists answers false for a missing path rather than failing.
    EXPECT_FALSE(CFs::FsNodeExists(m_Dir / "missing"));

    EXPECT_TRUE(CFs::MkDir(m_Dir / "sub", 0777));
    EXPECT_EQ(ModeOf(m_Dir / "sub"), 0755u);             // reduced by the umask
    EXPECT_FALSE(CFs::MkDir(m_Dir / "sub", 0777));       // exists
    // MkDir creates only the last component, so a missing parent makes it fail.
    EXPECT_FALSE(CFs::MkDir(m_Dir / "no/parent", 0777)); // one level only

    // A dangling link names nothing once followed.
    ASSERT_EQ(symlink((m_Dir / "nowhere").c_str(), (m_Dir / "dangling").c_str()), 0);
    // FsNodeExists follows links, unlike the lstat-based Exists helper.
    EXPECT_FALSE(CFs::FsNodeExists(m_Dir / "dangling"));

    WriteFile(m_Dir / "a", "hello");
    EXPECT_TRUE(CFs::RenameFile(m_Dir / "a", m_Dir / "sub/b"));
    EXPECT_FALSE(Exists(m_Dir / "a"));
    EXPECT_EQ(ReadFile(m_Dir / "sub/b"), "hello");
    // The source was already renamed away, so this rename has nothing to move.
    EXPECT_FALSE(CFs::RenameFile(m_Dir / "a", m_Dir / "c"));
    EXPECT_TRUE(CFs::DelFile(m_Dir / "sub/b"));
    // Deleting a file that is already gone reports failure.
    EXPECT_FALSE(CFs::DelFile(m_Dir / "sub/b"));
}

class FsCopy : public FsFiles, public testing::WithParamInterface<size_t>
{
};

// Sizes around the 4096-byte copy chunk: a last chunk shorter than 4096 must not count as a
// short write.
TEST_P(FsCopy, CopiesBytesModeAndOwner)
{
    // The parameter is the source size in bytes.
    const std::string bytes = Pattern(GetParam());
    WriteFile(m_Dir / "source", bytes);
    ASSERT_EQ(chmod((m_Dir / "source").c_str(), 0640), 0);
    // Giving a file to an arbitrary owner requires privilege; the ids are checked on the target
    // below.
    ASSERT_EQ(chown((m_Dir / "source").c_str(), 1234, 5678), 0) << "tests run as root";

    ASSERT_TRUE(CFs::CopyFile(m_Dir / "source", m_Dir / "target"));
    EXPECT_EQ(ReadFile(m_Dir / "target"), bytes);
    // The target keeps the source's 0640 mode; the umask does not reduce it.
    EXPECT_EQ(ModeOf(m_Dir / "target"), 0640u);
    struct stat status;
    ASSERT_EQ(stat((m_Dir / "target").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);

    // An existing, longer target is truncated.
    WriteFile(m_Dir / "longer", Pattern(GetParam() + 5000));
    // The target is 5000 bytes longer than the source, so any byte left past the source's end
    // would show in the comparison.
    ASSERT_TRUE(CFs::CopyFile(m_Dir / "source", m_Dir / "longer"));
    EXPECT_EQ(ReadFile(m_Dir / "longer"), bytes);
}

// 0 copies nothing; 4095, 4096 and 4097 sit at the chunk edge; 3 * 4096 + 17 = 12305 is three full
// chunks and a 17-byte last chunk.
INSTANTIATE_TEST_SUITE_P(Sizes, FsCopy, testing::Values(0, 1, 4095, 4096, 4097, 10000, 3 * 4096 + 17));

TEST_F(FsFiles, FailedCopyLeavesNoTarget)
{
    EXPECT_FALSE(CFs::CopyFile(m_Dir / "missing", m_Dir / "target"));
    // A source that cannot be opened must not leave an empty target behind.
    EXPECT_FALSE(Exists(m_Dir / "target"));

    WriteFile(m_Dir / "source", "abc");
    // The target's directory does not exist, so the target cannot be created.
    EXPECT_FALSE(CFs::CopyFile(m_Dir / "source", m_Dir / "no/dir/target"));

    // A directory can be stat'ed and opened but not read: the half-made target goes again.
    ASSERT_TRUE(CFs::MkDir(m_Dir / "adir", 0755));
    EXPECT_FALSE(CFs::CopyFile(m_Dir / "adir", m_Dir / "target"));
    EXPECT_FALSE(Exists(m_Dir / "target"));
}

// Runs in a child: 0 when the copy failed and left no target.
[[noreturn]] void CopyUnderSizeLimit(const std::string& source, const std::string& target, rlim_t bytes)
{
    // Ignoring SIGXFSZ makes a write past the limit return short instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    // With the limit at 6000 bytes, a 10000-byte copy in 4096-byte chunks writes the first chunk
    // whole and only 6000 - 4096 = 1904 bytes of the second.
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool copied = CFs::CopyFile(source, target);
    // Exit code 1 means the copy claimed success and 2 means it failed but left the target; only 0
    // passes. _Exit ends the child without running destructors or exit handlers.
    std::_Exit(copied ? 1 : (Exists(target) ? 2 : 0));
}

TEST_F(FsFiles, ShortWriteFailsTheCopy)
{
    // The file size limit lets the second chunk be written only in part.
    WriteFile(m_Dir / "source", Pattern(10000));
    // Both paths are built in the parent, so the child only needs the strings.
    const std::string source = m_Dir / "source", target = m_Dir / "target";
    // EXPECT_EXIT runs the call in a child process; the empty pattern accepts any output on
    // stderr.
    EXPECT_EXIT(CopyUnderSizeLimit(source, target, 6000), testing::ExitedWithCode(0), "");
}

TEST_F(FsFiles, MoveWithinAndAcrossFileSystems)
{
    WriteFile(m_Dir / "one", "first");
    EXPECT_TRUE(CFs::MoveFile(m_Dir / "one", m_Dir / "two"));
    EXPECT_FALSE(Exists(m_Dir / "one"));
    EXPECT_EQ(ReadFile(m_Dir / "two"), "first");
    // The source was already moved away, so nothing can be moved again.
    EXPECT_FALSE(CFs::MoveFile(m_Dir / "one", m_Dir / "three"));

    ScratchDir other("/dev/shm");
    struct stat here, there;
    ASSERT_EQ(stat(m_Dir.Path().c_str(), &here), 0);
    ASSERT_EQ(stat(other.Path().c_str(), &there), 0);
    // Equal device numbers mean a rename would succeed, so the copy-and-delete path could not be
    // reached.
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
    const std::string bytes = Pattern(9000);
    WriteFile(m_Dir / "big", bytes);
    // The 9000 bytes span more than two 4096-byte chunks.
    EXPECT_TRUE(CFs::MoveFile(m_Dir / "big", other / "big")); // rename fails, copy and delete
    EXPECT_FALSE(Exists(m_Dir / "big"));
    EXPECT_EQ(ReadFile(other / "big"), bytes);
}

// ---- directories ----

class Directory : public FsFiles
{
};

TEST_F(Directory, OpenCreatesOnlyTheLastComponent)
{
    CDirectory directory;
    // An empty path cannot be opened.
    EXPECT_FALSE(directory.Open(""));
    EXPECT_TRUE(directory.Open(m_Dir / "made"));
    // GetPath ends in a slash even though the path was given without one.
    EXPECT_EQ(directory.GetPath(), m_Dir / "made/");
    EXPECT_TRUE(CFs::FsNodeExists(m_Dir / "made"));
    // The new directory comes out as 0755 under the fixture's umask 022.
    EXPECT_EQ(ModeOf(m_Dir / "made"), 0755u);

    CDirectory deep;
    EXPECT_FALSE(deep.Open(m_Dir / "missing/parent"));
    // The failed Open creates neither the missing parent nor its child.
    EXPECT_FALSE(Exists(m_Dir / "missing"));

    // Reopening closes the old listing first; a path with a slash keeps one.
    EXPECT_TRUE(directory.Open(m_Dir.Path() + "/"));
    EXPECT_EQ(directory.GetPath(), m_Dir.Path() + "/");
}

TEST_F(Directory, ListingEntriesAndFiles)
{
    CDirectory nothing;
    // A CDirectory that was never opened returns "" from both readers, the same value that marks
    // the end of a listing.
    EXPECT_EQ(nothing.GetNextEntry(), "");
    EXPECT_EQ(nothing.GetNextFile(), "");

    CDirectory directory;
    ASSERT_TRUE(directory.Open(m_Dir / "list"));
    ASSERT_TRUE(directory.CreateFile("file1"));
    ASSERT_TRUE(directory.CreateFile("file2"));
    ASSERT_TRUE(CFs::MkDir(m_Dir / "list/subdir", 0755));
    // The link target is relative, so it resolves to subdir inside the same directory.
    ASSERT_EQ(symlink("subdir", (m_Dir / "list/linkdir").c_str()), 0);
    // CreateFile yields 0644 under umask 022.
    EXPECT_EQ(ModeOf(m_Dir / "list/file1"), 0644u);

    std::set<std::string> entries;
    // Rewind before reading, since the entries were made after Open.
    directory.Rewind();
    for (std::string name = directory.GetNextEntry(); !name.empty(); name = directory.GetNextEntry())
        entries.insert(name);
    // The raw listing includes "." and "..".
    EXPECT_EQ(entries, (std::set<std::string>{".", "..", "file1", "file2", "subdir", "linkdir"}));
    EXPECT_EQ(directory.GetNextEntry(), ""); // stays at the end until rewound

    std::set<std::string> files;
    directory.Rewind();
    for (std::string name = directory.GetNextFile(); !name.empty(); name = directory.GetNextFile())
        files.insert(name);
    // Directories (".", ".." and subdir) are skipped; the link to a directory is not followed.
    EXPECT_EQ(files, (std::set<std::string>{"file1", "file2", "linkdir"}));
}

TEST_F(Directory, FileHelpers)
{
    CDirectory directory;
    ASSERT_TRUE(directory.Open(m_Dir.Path()));
    FILE* stream = directory.OpenFile("data.bin", "wb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(fwrite("0123456789", 1, 10, stream), 10u);
    directory.CloseFile(stream);
    EXPECT_EQ(directory.GetFileSize("data.bin"), 10u);
    EXPECT_EQ(directory.GetFileSize("missing"), 0u);
    EXPECT_EQ(directory.OpenFile("missing", "rb"), nullptr);

    ASSERT_EQ(symlink("data.bin", (m_Dir / "link.bin").c_str()), 0);
    EXPECT_EQ(directory.GetFileSize("link.bin"), 10u); // links are followed

    // CreateFile on an existing name empties it rather than failing.
    EXPECT_TRUE(directory.CreateFile("data.bin")); // truncates
    EXPECT_EQ(directory.GetFileSize("data.bin"), 0u);
    // A name whose parent directories do not exist cannot be created.
    EXPECT_FALSE(directory.CreateFile("no/such/dir"));
}

TEST_F(Directory, SizeByDepth)
{
    // top: 100 + 200; top/a: 1000; top/a/b: 10000; top/c (empty dir).
    ASSERT_TRUE(CFs::MkDir(m_Dir / "top", 0755));
    ASSERT_TRUE(CFs::MkDir(m_Dir / "top/a", 0755));
    ASSERT_TRUE(CFs::MkDir(m_Dir / "top/a/b", 0755));
    ASSERT_TRUE(CFs::MkDir(m_Dir / "top/c", 0755));
    WriteFile(m_Dir / "top/f1", Pattern(100));
    WriteFile(m_Dir / "top/f2", Pattern(200));
    WriteFile(m_Dir / "top/a/f3", Pattern(1000));
    WriteFile(m_Dir / "top/a/b/f4", Pattern(10000));
    ASSERT_EQ(symlink("f1", (m_Dir / "top/link").c_str()), 0);       // followed: 100 more
    ASSERT_EQ(symlink("gone", (m_Dir / "top/dangling").c_str()), 0); // cannot be read: skipped

    const struct
    {
        unsigned int depth;
        unsigned long bytes;
    } cases[] = {{0, 400}, {1, 1400}, {2, 11400}, {5, 11400}};
    for (const auto& c : cases)
    {
        CDirectory directory;
        ASSERT_TRUE(directory.Open(m_Dir / "top"));
        EXPECT_EQ(directory.GetSize(c.depth), c.bytes) << "depth " << c.depth;
        // GetSize reads through the open listing, so a second call before Rewind finds no entries
        // and returns 0.
        EXPECT_EQ(directory.GetSize(c.depth), 0u) << "the listing is not rewound";
        directory.Rewind();
        EXPECT_EQ(directory.GetSize(c.depth), c.bytes) << "depth " << c.depth;
    }
}

TEST_F(Directory, DeleteAllFilesRemovesExactlyTheTree)
{
    // Names with blanks, quotes and a leading dash; a sibling whose name is a prefix; a link to
    // a directory outside that must not be followed.
    const std::string target = m_Dir / "hls push 'x'";
    ASSERT_TRUE(CFs::MkDir(m_Dir / "hls", 0755));
    WriteFile(m_Dir / "hls/keep", "keep");
    ASSERT_TRUE(CFs::MkDir(m_Dir / "outside", 0755));
    WriteFile(m_Dir / "outside/keep", "keep");

    CDirectory directory;
    ASSERT_TRUE(directory.Open(target));
    ASSERT_TRUE(directory.CreateFile("-rf"));
    ASSERT_TRUE(directory.CreateFile("seg 1.ts"));
    ASSERT_TRUE(CFs::MkDir(target + "/sub dir", 0755));
    // A 0700 directory nested two levels down still has to be emptied and removed.
    ASSERT_TRUE(CFs::MkDir(target + "/sub dir/deeper", 0700));
    WriteFile(target + "/sub dir/deeper/*", Pattern(5000));
    // An absolute link out of the tree; outside/keep must survive its removal.
    ASSERT_EQ(symlink((m_Dir / "outside").c_str(), (target + "/sub dir/out").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (target + "/dangling").c_str()), 0);

    // The opened directory itself goes too, not only its contents.
    EXPECT_TRUE(directory.DeleteAllFiles());
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(ReadFile(m_Dir / "hls/keep"), "keep");
    EXPECT_EQ(ReadFile(m_Dir / "outside/keep"), "keep");

    // Already gone counts as removed; the listing stays open (and empty) until Close.
    EXPECT_TRUE(directory.DeleteAllFiles());
    // The listing reads as empty after the tree is gone.
    EXPECT_EQ(directory.GetNextFile(), "");
    directory.Close();

    CDirectory never;
    // A never-opened CDirectory reports success as well.
    EXPECT_TRUE(never.DeleteAllFiles());
}

TEST_F(Directory, DeleteAllFilesOnALinkRemovesOnlyTheLink)
{
    ASSERT_TRUE(CFs::MkDir(m_Dir / "real", 0755));
    WriteFile(m_Dir / "real/keep", "keep");
    // The opened path is the link, not the directory it points to.
    ASSERT_EQ(symlink("real", (m_Dir / "alias").c_str()), 0);

    CDirectory directory;
    ASSERT_TRUE(directory.Open(m_Dir / "alias"));
    EXPECT_TRUE(directory.DeleteAllFiles());
    // Exists uses lstat, so this proves the link itself is gone while real/keep stays.
    EXPECT_FALSE(Exists(m_Dir / "alias"));
    EXPECT_EQ(ReadFile(m_Dir / "real/keep"), "keep");
}

// ---- CFile ----

class File : public FsFiles
{
};

TEST_F(File, ModesAndPermissions)
{
    // With the mask cleared, the mode bits equal what each access level asks for; TearDown
    // restores the mask saved in SetUp.
    umask(0);
    const struct
    {
        CFile::Access_e access;
        mode_t bits;
    } access[] = {{CFile::ACCESS_READ, 0444}, {CFile::ACCESS_WRITE, 0666}, {CFile::ACCESS_EXECUTE, 0777}};
    for (const auto& a : access)
    {
        // The names use the decimal value of the mode bits: 0444, 0666 and 0777 give new292,
        // new438 and new511.
        const std::string path = m_Dir / ("new" + std::to_string(a.bits));
        CFile file;
        EXPECT_TRUE(file.Open(path, CFile::MODE_CREATE_NEW, a.access, false));
        EXPECT_EQ(ModeOf(path), a.bits);
        EXPECT_EQ(file.GetAccess(), a.access);
        // Open on a CFile that is already open fails.
        EXPECT_FALSE(file.Open(path, CFile::MODE_READ, a.access, false)) << "already open";
        CFile again;
        EXPECT_FALSE(again.Open(path, CFile::MODE_CREATE_NEW, a.access, false))
            << "mode 4 on an existing file";
        // A failed Open leaves the object invalid.
        EXPECT_FALSE(again.IsValid());
    }

    const std::string path = m_Dir / "data";
    WriteFile(path, "0123456789");
    {
        CFile append(path, CFile::MODE_APPEND, CFile::ACCESS_WRITE, false);
        ASSERT_TRUE(append.IsValid());
        append.SeekBegin(0);
        // The offset set by SeekBegin(0) does not matter; "ab" lands after the ten existing bytes.
        EXPECT_EQ(append.Write(SliceOf("ab")), 2u); // appended whatever the offset
    }
    EXPECT_EQ(ReadFile(path), "0123456789ab");
    {
        CFile overwrite(path, CFile::MODE_WRITE, CFile::ACCESS_WRITE, true);
        ASSERT_TRUE(overwrite.IsValid());
        // MODE_WRITE opens at offset 0 and keeps the rest, so "XY" replaces the first two of
        // twelve bytes.
        EXPECT_EQ(overwrite.Write(SliceOf("XY")), 2u); // at the start, not truncated
        EXPECT_TRUE(overwrite.Flush());
    }
    EXPECT_EQ(ReadFile(path), "XY23456789ab");
    {
        CFile readOnly(path, CFile::MODE_READ, CFile::ACCESS_READ, false);
        ASSERT_TRUE(readOnly.IsValid());
        // A read-only open refuses writes and reports 0 bytes written.
        EXPECT_EQ(readOnly.Write(SliceOf("zz")), 0u);
        CFile unknown(path, static_cast<CFile::Mode_e>(99), CFile::ACCESS_READ, false);
        ASSERT_TRUE(unknown.IsValid()); // read only
        EXPECT_EQ(unknown.Write(SliceOf("zz")), 0u);
    }
    {
        CFile truncate(path, CFile::MODE_CREATE_ALWAYS, CFile::ACCESS_WRITE, false);
        ASSERT_TRUE(truncate.IsValid());
        // MODE_CREATE_ALWAYS empties an existing file.
        EXPECT_EQ(truncate.GetSize(), 0);
    }
    EXPECT_EQ(ReadFile(path), "");
    CFile missing;
    // MODE_READ_WRITE does not create a missing file.
    EXPECT_FALSE(missing.Open(m_Dir / "missing", CFile::MODE_READ_WRITE, CFile::ACCESS_WRITE, false));
}

TEST_F(File, ReadWriteAndSeek)
{
    const std::string path = m_Dir / "rw";
    CFile file(path, CFile::MODE_CREATE_ALWAYS, CFile::ACCESS_WRITE, false);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.Write(SliceOf("hello world")), 11u);
    // Each write advances the offset: 11 bytes written leave it at 11.
    EXPECT_EQ(file.GetOffset(), 11);
    file.Close();
    EXPECT_FALSE(file.IsValid());
    // A closed file reports offset -1.
    EXPECT_EQ(file.GetOffset(), -1);

    ASSERT_TRUE(file.Open(path, CFile::MODE_READ_WRITE, CFile::ACCESS_WRITE, false));
    EXPECT_EQ(file.SeekBegin(6), 6);
    EXPECT_EQ(file.GetSize(), 11);
    // GetSize leaves the offset where it was, so the read below still starts at 6.
    EXPECT_EQ(file.GetOffset(), 6); // GetSize puts the offset back
    CSlice<unsigned char> buffer(64);
    const unsigned long got = file.Read(buffer);
    EXPECT_EQ(TextOf(buffer, got), "world");
    // At the end of the file Read returns 0.
    EXPECT_EQ(file.Read(buffer), 0u); // end of file
    // Seek moves relative to the current offset: 11 - 5 = 6 after reading "world".
    EXPECT_EQ(file.Seek(-5), 6);
    // SeekEnd counts from the end: 11 - 5 = 6.
    EXPECT_EQ(file.SeekEnd(-5), 6);
    // A target before the start fails with -1.
    EXPECT_EQ(file.Seek(-100), -1);
    // 11 + 4 = 15, past the end, which a seek allows.
    EXPECT_EQ(file.SeekEnd(4), 15); // past the end
    EXPECT_EQ(file.Write(SliceOf("!")), 1u);
    // Writing one byte at offset 15 makes the file 16 bytes long.
    EXPECT_EQ(file.GetSize(), 16);
    EXPECT_FALSE(file.IoControl(0x5401 /* TCGETS */, buffer.GetData())) << "a plain file is no terminal";
}

// ---- CBufferedFile ----

TEST_F(File, BufferedFileHoldsWritesUntilFlush)
{
    const std::string path = m_Dir / "buffered";
    CBufferedFile closed;
    CSlice<unsigned char> buffer(32);
    // Every call on a CBufferedFile that was never opened returns 0 or false instead of failing
    // hard.
    EXPECT_EQ(closed.Read(buffer), 0u);
    EXPECT_EQ(closed.Write(buffer), 0u);
    EXPECT_EQ(closed.GetOffset(), 0);
    EXPECT_EQ(closed.GetSize(), 0);
    EXPECT_EQ(closed.SeekEnd(0), 0);
    EXPECT_FALSE(closed.Flush());

    {
        // The third argument is the buffer size in bytes.
        CBufferedFile file(path, CBufferedFile::MODE_WRITE, 8192);
        ASSERT_TRUE(file.IsValid());
        EXPECT_GE(file.GetFileNo(), 0);
        // Opening an already open CBufferedFile fails.
        EXPECT_FALSE(file.Open(path, CBufferedFile::MODE_WRITE, 8192));
        const std::string bytes = Pattern(5000); // more than the C library's default buffer
        EXPECT_EQ(file.Write(SliceOf(bytes)), 5000u);
        // The 5000 bytes fit in the 8192-byte buffer, so none of them has reached the file yet.
        EXPECT_EQ(ReadFile(path).size(), 0u) << "held in the 8192-byte buffer";
        EXPECT_TRUE(file.Flush());
        EXPECT_EQ(ReadFile(path), bytes);
    }
    {
        CBufferedFile append(path, CBufferedFile::MODE_APPEND, 1024);
        ASSERT_TRUE(append.IsValid());
        EXPECT_EQ(append.Write(SliceOf("tail")), 4u);
    }
    // 5000 + 4 bytes: leaving the block wrote out the buffered "tail".
    EXPECT_EQ(ReadFile(path).size(), 5004u);
    {
        CBufferedFile update(path, CBufferedFile::MODE_READ_WRITE, 512);
        ASSERT_TRUE(update.IsValid());
        // SeekEnd(-4) goes to 5004 - 4 = 5000, the start of "tail"; Seek(2) then moves relative to
        // that, to 5002.
        EXPECT_EQ(update.SeekEnd(-4), 5000);
        EXPECT_EQ(update.Seek(2), 5002);
        EXPECT_EQ(update.GetSize(), 5004);
        // GetSize did not move the offset.
        EXPECT_EQ(update.GetOffset(), 5002);
        EXPECT_EQ(update.Read(buffer), 2u);
        // The two bytes at 5002 are the end of "tail".
        EXPECT_EQ(TextOf(buffer, 2), "il");
        EXPECT_EQ(update.SeekBegin(0), 0);
        // Back at offset 0, "HEAD" overwrites the first four bytes and is written out when the
        // block ends.
        EXPECT_EQ(update.Write(SliceOf("HEAD")), 4u);
    }
    const std::string all = ReadFile(path);
    EXPECT_EQ(all.substr(0, 4), "HEAD");
    // A buffer size of 0 still gives a working reader.
    CBufferedFile reader(path, CBufferedFile::MODE_READ, 0);
    ASSERT_TRUE(reader.IsValid());
    EXPECT_EQ(reader.Write(SliceOf("x")), 0u);
    // The file is far longer than 32 bytes, so the read fills the whole slice.
    EXPECT_EQ(reader.Read(buffer), 32u);
    EXPECT_EQ(TextOf(buffer, 4), "HEAD");
    CBufferedFile missing;
    EXPECT_FALSE(missing.Open(m_Dir / "missing", CBufferedFile::MODE_READ, 64));
}

// ---- CMappedMem ----

TEST_F(File, MapFileWholeAndWritesReachTheFile)
{
    const std::string path = m_Dir / "mapped";
    WriteFile(path, Pattern(10000));
    CFile file(path, CFile::MODE_READ_WRITE, CFile::ACCESS_WRITE, false);
    ASSERT_TRUE(file.IsValid());

    CMappedMem map;
    EXPECT_FALSE(map.IsValid());
    // The arguments are the size and the offset; size 0 maps the whole file.
    ASSERT_TRUE(map.MapFile(file, 0, 0));
    EXPECT_EQ(map.GetSize(), 10000u);
    EXPECT_EQ(std::memcmp(map.GetPointer(), Pattern(10000).data(), 10000), 0);
    // MapFile fails while a mapping is held, and so does MapMemory below.
    EXPECT_FALSE(map.MapFile(file, 0, 0)) << "already mapped";
    EXPECT_FALSE(map.MapMemory(4096, CFile::ACCESS_WRITE));

    static_cast<unsigned char*>(map.GetPointer())[9999] = 'Z';
    // The change to the last byte is in the file once the mapping is released.
    map.PerformUnmap();
    EXPECT_FALSE(map.IsValid());
    EXPECT_EQ(ReadFile(path)[9999], 'Z');

    // From a page offset with size 0: the rest of the file, never beyond its end.
    CMappedMem tail(file, 0, 4096);
    ASSERT_TRUE(tail.IsValid());
    EXPECT_EQ(tail.GetSize(), 10000u - 4096u);
    // The last mapped byte, index 5903, is byte 9999 of the file, the 'Z' written above.
    EXPECT_EQ(static_cast<const char*>(tail.GetPointer())[10000 - 4096 - 1], 'Z');
    // 12288 = 3 * 4096 starts past the 10000-byte end, so nothing is mapped.
    CMappedMem past(file, 0, 12288);
    EXPECT_FALSE(past.IsValid());

    // Size 100 from offset 0 maps exactly 100 bytes.
    CMappedMem part(file, 100, 0);
    EXPECT_EQ(part.GetSize(), 100u);

    CFile closed;
    // A CFile that was never opened cannot be mapped.
    CMappedMem none(closed, 100, 0);
    EXPECT_FALSE(none.IsValid());
}

TEST_F(File, MapReadOnlyFileAndAnonymousMemory)
{
    const std::string path = m_Dir / "ro";
    WriteFile(path, "read only bytes");
    CFile file(path, CFile::MODE_READ, CFile::ACCESS_READ, false);
    CMappedMem map(file, 0, 0);
    ASSERT_TRUE(map.IsValid());
    EXPECT_EQ(std::string(static_cast<const char*>(map.GetPointer()), map.GetSize()), "read only bytes");

    // Asking for write protection on a read-only descriptor is refused by the platform.
    CFile readOnlyButWritable(path, CFile::MODE_READ, CFile::ACCESS_WRITE, false);
    CMappedMem refused(readOnlyButWritable, 0, 0);
    // The refusal leaves the CMappedMem invalid.
    EXPECT_FALSE(refused.IsValid());

    // The size is 1 MiB; with no file, the access level sets the protection.
    CMappedMem memory(1 << 20, CFile::ACCESS_WRITE);
    ASSERT_TRUE(memory.IsValid());
    EXPECT_EQ(memory.GetSize(), 1u << 20);
    auto* bytes = static_cast<unsigned char*>(memory.GetPointer());
    EXPECT_EQ(bytes[12345], 0); // fresh anonymous memory is zero
    std::memset(bytes, 0x5A, memory.GetSize());
    EXPECT_EQ(bytes[(1 << 20) - 1], 0x5A);
    // A second MapMemory on an object that already holds a mapping fails.
    EXPECT_FALSE(memory.MapMemory(4096, CFile::ACCESS_WRITE));
}

} // namespace
