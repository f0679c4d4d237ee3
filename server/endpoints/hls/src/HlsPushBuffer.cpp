/*
 * Keeps one push directory per HLS source below a root shared with a web server. PrepareRoot sets
 * the root's group and mode and clears what an earlier run left there. CreateSourceDir makes the
 * source's directory and the directories its URL and playlist path name. CleanUnused reads the
 * media playlist, following a master playlist to its first variant, remembers the current and
 * previous entry lists, deletes segments that stopped being named, and deletes the oldest unread
 * files while the directory is over its file or byte bound. Below the root, every open goes
 * through openat from the source directory downward, with DIR_FLAGS or O_NOFOLLOW. Problem
 * messages are printed once each until a pass bracketed by BeginPass and EndPass has none.
 */
#include "HlsPushBuffer.h"

#include "UrlText.h"

#include "ZuPrintf.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
#include <unordered_set>

// A directory or file descriptor, closed when it goes.
class HlsPushBuffer::Fd
{
public:
    // Starts empty (-1), so the destructor's Reset closes nothing until a descriptor is handed
    // over.
    Fd() = default;
    ~Fd()
    {
        Reset(-1);
    }
    // Copying is deleted so that each descriptor is closed by exactly one owner.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    // Closes the held descriptor before taking the new one, so a chain of openat calls can walk
    // down with one Fd. A failed openat passes -1, and callers then check Ok().
    void Reset(int fd)
    {
        if (m_Fd >= 0)
        {
            close(m_Fd);
        }
        m_Fd = fd;
    }
    int Get() const
    {
        return m_Fd;
    }
    bool Ok() const
    {
        return m_Fd >= 0;
    }

private:
    int m_Fd = -1;
};

namespace
{
// O_NOFOLLOW makes the open fail when the last name is a symbolic link, and O_DIRECTORY makes it
// fail on anything but a directory. Either way the caller gets -1 instead of a descriptor to
// somewhere else.
const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool EndsWith(const std::string& text, const std::string& end)
{
    // The size test comes first so the subtraction cannot wrap. For example, "a.m3u8" ends with
    // ".m3u8" and "m3u8" does not.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    // -1 marks a character that is not a hexadecimal digit; PercentDecode rejects the whole text
    // on it.
    return -1;
}

// "%XX" decoded; false for a "%" without two hexadecimal digits.
bool PercentDecode(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        // A '%' needs two more characters after it. In "a%4" (size 3) the '%' sits at i=1, and 1+2
        // >= 3 fails the decode.
        if (i + 2 >= text.size())
        {
            return false;
        }
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0)
        {
            return false;
        }
        // Two digits make one byte: "%41" gives 4*16+1 = 65. The decoded text may hold '/' or
        // '\0', which IsValidName rejects afterwards.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::string Trim(const std::string& line)
{
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end && (line[begin] == ' ' || line[begin] == '\t'))
    {
        ++begin;
    }
    // Only the end drops '\r', so a playlist with CRLF line ends reads like one with LF.
    while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
    {
        --end;
    }
    return line.substr(begin, end - begin);
}

// Names in lines: printable, and short enough that the line keeps its end.
std::string Shown(const std::string& name)
{
    return UrlText::PrintableText(name, 64);
}

// The directory `name` below `parentFd`, made unless it is there, opened without following a
// link, with the group and mode given whatever the umask (or the directory's past) made of them.
int MakeDir(int parentFd, const std::string& name, gid_t group, mode_t mode)
{
    // The directory is made 0700, so it is never open to others before fchown and fchmod set its
    // group and mode. EEXIST is accepted so that an existing directory is reused.
    if (mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST)
    {
        return -1;
    }
    // A link or file standing at the name fails to open here, so the caller gets -1 and makes
    // nothing below it.
    const int fd = openat(parentFd, name.c_str(), DIR_FLAGS);
    if (fd < 0)
    {
        return -1;
    }
    // The group first: changing it may clear the set-group-id bit.
    if (fchown(fd, static_cast<uid_t>(-1), group) != 0 || fchmod(fd, mode) != 0)
    {
        // Logged once per process; the descriptor is still returned and used with whatever group
        // and mode it has.
        static std::once_flag once;
        const int error = errno;
        std::call_once(once, [&] {
            Zu::MyPrintf("The HLS push directories cannot be given their group and mode (%s): the web server may "
                         "be unable to write them.",
                         strerror(error));
        });
    }
    return fd;
}

// Calls `entry` with every entry of the directory but "." and "..", and its status (a link's
// own); false when the directory cannot be read.
bool ForEachEntry(int dirFd, const std::function<void(const std::string& name, const struct stat& info)>& entry)
{
    // closedir closes the descriptor that fdopendir took over, so a duplicate is handed over and
    // the caller's dirFd stays open.
    const int listFd = dup(dirFd);
    if (listFd < 0)
    {
        return false;
    }
    DIR* dir = fdopendir(listFd);
    if (dir == nullptr)
    {
        close(listFd);
        return false;
    }
    // The copy shares the position of the descriptor it was made from: read from the start.
    rewinddir(dir);
    while (const dirent* found = readdir(dir))
    {
        const std::string name = found->d_name;
        struct stat info;
        // An entry that vanished between readdir and fstatat is skipped. A link reports as a link,
        // neither directory nor regular file, and is never followed.
        if (name != "." && name != ".." && fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        {
            entry(name, info);
        }
    }
    closedir(dir);
    return true;
}

// Joins the first `count` names with '/', clamped to the vector's size. For example, {"a","b","c"}
// with 2 gives "a/b".
std::string JoinNames(const std::vector<std::string>& names, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count && i < names.size(); ++i)
    {
        if (!path.empty())
        {
            path += '/';
        }
        path += names[i];
    }
    return path;
}
} // namespace

// The oldest files of a pass, at most a given number of them, kept while the directory is
// walked: oldest by modification time, then by name.
struct HlsPushBuffer::Aged_t
{
    // Ordering is older first, and equal times fall back to the path, so which file counts as
    // oldest does not depend on the walk's order.
    struct timespec modified;
    std::string relative;
    uint64_t size;

    bool operator<(const Aged_t& other) const
    {
        if (modified.tv_sec != other.modified.tv_sec)
        {
            return modified.tv_sec < other.modified.tv_sec;
        }
        if (modified.tv_nsec != other.modified.tv_nsec)
        {
            return modified.tv_nsec < other.modified.tv_nsec;
        }
        return relative < other.relative;
    }
};

class HlsPushBuffer::Oldest
{
public:
    // Keeps the `capacity` smallest files by operator<. Because priority_queue puts the largest on
    // top, the newest kept file is the one replaced.
    explicit Oldest(size_t capacity)
        : m_Capacity(capacity)
    {
    }
    // With capacity 2, offering times 5, 3 and 4 keeps {5,3} and then swaps 5 for 4. A capacity of
    // 0 keeps nothing.
    void Offer(Aged_t&& file)
    {
        if (m_Heap.size() < m_Capacity)
        {
            m_Heap.push(std::move(file));
        }
        else if (m_Capacity != 0 && file < m_Heap.top())
        {
            m_Heap.pop();
            m_Heap.push(std::move(file));
        }
    }
    // Oldest first; empties the set.
    std::vector<Aged_t> Take()
    {
        std::vector<Aged_t> files;
        files.reserve(m_Heap.size());
        while (!m_Heap.empty())
        {
            files.push_back(m_Heap.top());
            m_Heap.pop();
        }
        // Popping gives newest first, and reversing gives oldest first. In the example above, the
        // heap pops 4 then 3, and Take returns 3, 4.
        std::reverse(files.begin(), files.end());
        return files;
    }

private:
    size_t m_Capacity;
    // The newest of the kept files on top.
    std::priority_queue<Aged_t> m_Heap;
};

// A source id that is not a single valid name leaves m_Usable false. The directory methods then
// return early and touch nothing.
HlsPushBuffer::HlsPushBuffer(const std::string& root, const std::string& sourceId)
    : m_Root(root)
    , m_Id(sourceId)
    , m_Usable(IsValidName(sourceId))
    , m_Limits(LimitsFromEnvironment())
{
}

// With the variable unset or empty, the defaults stand. Otherwise the whole text must be a nonzero
// decimal that still fits after the shift: "512" gives 512<<20 = 536870912 bytes.
HlsPushBuffer::Limits_t HlsPushBuffer::LimitsFromEnvironment()
{
    Limits_t limits;
    const char* text = std::getenv(MAX_MB_VARIABLE);
    if (text == nullptr || text[0] == '\0')
    {
        return limits;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long megabytes = std::strtoull(text, &end, 10);
    // strtoull accepts a leading '-' and negates the value, so the first character is checked
    // separately.
    if (errno == 0 && end != text && *end == '\0' && megabytes != 0 && megabytes <= (UINT64_MAX >> 20) &&
        text[0] != '-')
    {
        limits.maxBytes = static_cast<uint64_t>(megabytes) << 20;
        return limits;
    }
    // An unusable value is reported once per process, and the defaults are kept.
    static std::once_flag once;
    std::call_once(once, [&] {
        Zu::MyPrintf("%s=%s is no number of megabytes: each HLS push source keeps at most %llu MB.", MAX_MB_VARIABLE,
                     UrlText::PrintableText(text, 32).c_str(),
                     static_cast<unsigned long long>(DEFAULT_MAX_BYTES >> 20));
    });
    return limits;
}

std::string HlsPushBuffer::GroupFromEnvironment()
{
    const char* group = std::getenv(GROUP_VARIABLE);
    return group != nullptr && group[0] != '\0' ? std::string(group) : std::string(DEFAULT_GROUP);
}

bool HlsPushBuffer::PrepareRoot(const std::string& root, const std::string& group)
{
    struct stat info;
    // A root that does not exist is made 0700; one that exists, even as a link, is used.
    if (lstat(root.c_str(), &info) != 0 && mkdir(root.c_str(), 0700) != 0)
    {
        Zu::MyPrintf("The HLS push buffer %s cannot be made: %s.", UrlText::PrintableText(root).c_str(), strerror(errno));
        return false;
    }
    // The root is the server's own: it may be reached through a link, nothing below it is.
    Fd fd;
    // The root is opened by path and follows links, unlike every directory below it.
    fd.Reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Ok())
    {
        Zu::MyPrintf("The HLS push buffer %s cannot be opened: %s.", UrlText::PrintableText(root).c_str(),
                     strerror(errno));
        return false;
    }
    // If the group cannot be looked up, the root keeps the server's effective group, and the
    // message says only this server can write there.
    gid_t gid = getegid();
    std::vector<char> buffer(16384);
    struct group entry;
    struct group* found = nullptr;
    if (getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    {
        gid = found->gr_gid;
    }
    else
    {
        Zu::MyPrintf("The group %s (%s) does not exist: the HLS push buffer %s is writable by this server alone, so "
                     "no web server can store pushed streams in it.",
                     Shown(group).c_str(), GROUP_VARIABLE, UrlText::PrintableText(root).c_str());
    }
    // A uid of -1 leaves the owner as it is. A failure here is logged but does not fail the
    // preparation.
    if (fchown(fd.Get(), static_cast<uid_t>(-1), gid) != 0 || fchmod(fd.Get(), ROOT_MODE) != 0)
    {
        Zu::MyPrintf("The HLS push buffer %s cannot be given its group and mode: %s.",
                     UrlText::PrintableText(root).c_str(), strerror(errno));
    }
    // No source exists yet: what lies here is an earlier run's, and nothing would ever clean it
    // while the web server went on writing into it.
    size_t left = 0;
    // Entries are counted only to decide whether to clean and to report how many there were.
    ForEachEntry(fd.Get(), [&](const std::string&, const struct stat&) { ++left; });
    if (left != 0)
    {
        // Depth 1 removes everything below the root but not the root itself. The result only
        // changes the message, and PrepareRoot still returns true.
        const bool removed = RemoveTree(fd.Get(), 1);
        Zu::MyPrintf("The HLS push buffer %s held %zu entries of an earlier run: %s.", UrlText::PrintableText(root).c_str(),
                     left, removed ? "they are removed" : "not all of them could be removed");
    }
    return true;
}

bool HlsPushBuffer::IsValidName(const std::string& name)
{
    // Accepts one path component that can neither stay in place nor climb out: "." and ".." are
    // refused, as are '/' and '\0'.
    return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Splits a relative path into checked names, dropping empty and "." pieces. A leading '/', any
// invalid piece, or nothing left gives false with names empty.
bool HlsPushBuffer::SplitRelative(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    if (path.empty() || path[0] == '/')
    {
        return false;
    }
    size_t begin = 0;
    // The `<=` lets the last piece after a final '/' be seen. For example, "a//./b/" gives
    // {"a","b"}, and the empty piece at the end is skipped.
    while (begin <= path.size())
    {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
        {
            end = path.size();
        }
        const std::string piece = path.substr(begin, end - begin);
        if (!piece.empty() && piece != ".")
        {
            if (!IsValidName(piece))
            {
                names.clear();
                return false;
            }
            names.push_back(piece);
        }
        begin = end + 1;
    }
    return !names.empty();
}

// Counts separators, which is also the number of directory pieces. For example,
// "live/cam/index.m3u8" gives 2.
uint64_t HlsPushBuffer::GetUserFolderCount(const std::string& text, char separator)
{
    uint64_t count = 0;
    for (char c : text)
    {
        count += c == separator ? 1 : 0;
    }
    return count;
}

// Returns the n-th piece, counted from 1, with its trailing separator. "live/cam/index.m3u8" gives
// "live/" for n=1 and "cam/" for n=2. Text without a separator is returned whole, and n beyond the
// separated pieces gives the part after the last separator.
std::string HlsPushBuffer::GetUserFolderString(const std::string& text, char separator, uint64_t n)
{
    if (n == 0)
    {
        return std::string();
    }
    const size_t last = text.rfind(separator);
    if (last == std::string::npos)
    {
        return text;
    }
    uint64_t piece = 0;
    size_t begin = 0;
    while (begin <= last)
    {
        const size_t end = text.find(separator, begin);
        ++piece;
        if (piece == n)
        {
            return text.substr(begin, end + 1 - begin);
        }
        begin = end + 1;
    }
    return text.substr(last + 1);
}

void HlsPushBuffer::Problem(const std::string& message)
{
    // The pass is marked even when the message is held back, so EndPass keeps the list and the
    // repeat stays quiet.
    m_PassHadProblem = true;
    if (std::find(m_SaidProblems.begin(), m_SaidProblems.end(), message) != m_SaidProblems.end())
    {
        return;
    }
    // Only the last MAX_PROBLEMS_KEPT distinct messages are remembered. The oldest is dropped, so
    // a message evicted this way can be printed again.
    if (m_SaidProblems.size() == MAX_PROBLEMS_KEPT)
    {
        m_SaidProblems.erase(m_SaidProblems.begin());
    }
    m_SaidProblems.push_back(message);
    Zu::MyPrintf("%s", message.c_str());
}

void HlsPushBuffer::BeginPass()
{
    // Must be paired with EndPass around one cleaning pass, as CleanUnused and CleanPlayed do.
    m_PassHadProblem = false;
}

void HlsPushBuffer::EndPass()
{
    // A pass without trouble ends the problems: the next ones are printed again.
    if (!m_PassHadProblem)
    {
        m_SaidProblems.clear();
    }
}

bool HlsPushBuffer::OpenSourceDir(Fd& fd) const
{
    if (!m_Usable)
    {
        return false;
    }
    // The root is the server's own directory (it may be reached through a link); nothing below it is.
    Fd root;
    root.Reset(open(m_Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Ok())
    {
        return false;
    }
    // A link or non-directory at the source id fails the open, so no cleaning ever leaves the root
    // through the source's own name.
    fd.Reset(openat(root.Get(), m_Id.c_str(), DIR_FLAGS));
    return fd.Ok();
}

// Opens the directory made of the first `count` names below the source directory, each without
// following a link. Reset closes each parent as its child replaces it, and a count of 0 gives the
// source directory itself.
bool HlsPushBuffer::OpenDirBelow(const std::vector<std::string>& names, size_t count, Fd& fd) const
{
    if (!OpenSourceDir(fd))
    {
        return false;
    }
    for (size_t i = 0; i < count && i < names.size(); ++i)
    {
        const int next = openat(fd.Get(), names[i].c_str(), DIR_FLAGS);
        fd.Reset(next);
        if (!fd.Ok())
        {
            return false;
        }
    }
    return true;
}

bool HlsPushBuffer::SourceDirExists() const
{
    Fd fd;
    return OpenSourceDir(fd);
}

void HlsPushBuffer::CreateSourceDir(const std::string& url, const std::string& localUrl)
{
    if (!m_Usable)
    {
        Zu::MyPrintf("The HLS source id %s cannot name a push directory; none is made.",
                     UrlText::PrintableText(m_Id).c_str());
        return;
    }
    Fd root;
    root.Reset(open(m_Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat rootInfo;
    if (!root.Ok() || fstat(root.Get(), &rootInfo) != 0)
    {
        Zu::MyPrintf("%s(): Failed to open %s.", "CreateHlsPushDir", UrlText::PrintableText(m_Root).c_str());
        return;
    }
    // The web server's group, which the server gave the root.
    const gid_t group = rootInfo.st_gid;
    struct stat info;
    // The status is a link's own. Anything but a directory at the name stops the method before
    // anything is made.
    const bool existed = fstatat(root.Get(), m_Id.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && !S_ISDIR(info.st_mode))
    {
        return;
    }
    Fd source;
    source.Reset(MakeDir(root.Get(), m_Id, group, DIR_MODE));
    if (!source.Ok())
    {
        return;
    }
    std::vector<std::string> pieces;
    // Directories from the URL are made only when the source directory is new.
    if (!existed && !url.empty())
    {
        UrlText::Parts_t parts;
        const std::string path = UrlText::Parse(url, parts) ? parts.path.substr(parts.path.empty() ? 0 : 1) : url;
        // n stops at the separator count, so only pieces that end at a '/' are taken and the last
        // name, the file's, is never made a directory.
        for (uint64_t n = 1; n <= GetUserFolderCount(path, '/'); ++n)
        {
            std::string piece = GetUserFolderString(path, '/', n);
            if (!piece.empty() && piece.back() == '/')
            {
                piece.pop_back();
            }
            if (piece == "..")
            {
                // A piece that would leave the source directory: none of them is made.
                pieces.clear();
                break;
            }
            if (IsValidName(piece))
            {
                pieces.push_back(piece);
            }
        }
    }
    // Each URL piece is made directly in the source directory. The descriptor is closed at once,
    // and a failure is ignored.
    for (const std::string& piece : pieces)
    {
        Fd made;
        made.Reset(MakeDir(source.Get(), piece, group, DIR_MODE));
    }
    // The web server makes no directory: the playlist's, one within the other, are made here.
    std::vector<std::string> names;
    if (!localUrl.empty() && SplitRelative(localUrl, names))
    {
        // All names but the last are made one inside the other. For example, "a/b/index.m3u8"
        // makes a and then a/b, and stops at the first that fails.
        for (size_t i = 0; i + 1 < names.size(); ++i)
        {
            const int next = MakeDir(source.Get(), names[i], group, DIR_MODE);
            source.Reset(next);
            if (!source.Ok())
            {
                break;
            }
        }
    }
}

// Removes everything below dirFd but not dirFd itself, down to MAX_DEPTH levels. Past that depth
// it removes nothing and reports false.
bool HlsPushBuffer::RemoveTree(int dirFd, unsigned int depth)
{
    if (depth > MAX_DEPTH)
    {
        return false;
    }
    // Names are collected before anything is removed, so unlinking does not disturb the directory
    // listing.
    std::vector<std::pair<std::string, bool>> entries;
    if (!ForEachEntry(dirFd, [&](const std::string& name, const struct stat& info) {
            entries.emplace_back(name, S_ISDIR(info.st_mode));
        }))
    {
        return false;
    }
    bool ok = true;
    for (const auto& entry : entries)
    {
        // A subdirectory is emptied through an O_NOFOLLOW descriptor and then removed. If it
        // cannot be emptied, it stays and the result is false.
        if (entry.second)
        {
            Fd child;
            child.Reset(openat(dirFd, entry.first.c_str(), DIR_FLAGS));
            if (!child.Ok() || !RemoveTree(child.Get(), depth + 1))
            {
                ok = false;
                continue;
            }
            if (unlinkat(dirFd, entry.first.c_str(), AT_REMOVEDIR) != 0)
            {
                ok = false;
            }
        }
        else if (unlinkat(dirFd, entry.first.c_str(), 0) != 0 && errno != ENOENT)
        {
            ok = false;
        }
    }
    return ok;
}

void HlsPushBuffer::DeleteSourceDir()
{
    // What was known of the directory goes with it.
    m_Current.clear();
    m_Previous.clear();
    m_Listed.clear();
    m_Read.clear();
    m_OverBound = false;
    if (!m_Usable)
    {
        return;
    }
    Fd root;
    root.Reset(open(m_Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!root.Ok() || fstatat(root.Get(), m_Id.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return;
    }
    if (!S_ISDIR(info.st_mode))
    {
        // Something else took the directory's place: it goes, whatever it points to stays.
        unlinkat(root.Get(), m_Id.c_str(), 0);
        return;
    }
    Fd source;
    source.Reset(openat(root.Get(), m_Id.c_str(), DIR_FLAGS));
    if (!source.Ok())
    {
        Zu::MyPrintf("%s(): Failed to open %s.", "DeleteHlsPushDir",
                     UrlText::PrintableText(m_Root + "/" + m_Id).c_str());
        return;
    }
    // The source directory can only be removed once RemoveTree has emptied it.
    if (!RemoveTree(source.Get(), 1) || unlinkat(root.Get(), m_Id.c_str(), AT_REMOVEDIR) != 0)
    {
        Zu::MyPrintf("%s(): Unable to delete persisted dir.", "DeleteHlsPushDir");
    }
}

bool HlsPushBuffer::ReadFile(const std::vector<std::string>& names, std::string& text)
{
    // The shown path is built only for messages. Every open below uses the checked names.
    const std::string shown = UrlText::PrintableText(m_Root + "/" + m_Id + "/" + JoinNames(names, names.size()));
    Fd dir;
    Fd file;
    // The last name is the file, and the names before it are directories opened without following
    // links.
    if (names.empty() || !OpenDirBelow(names, names.size() - 1, dir))
    {
        Problem("Can not open file:" + shown);
        return false;
    }
    // Non-blocking: a FIFO put in a playlist's place must not hold the worker.
    file.Reset(openat(dir.Get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!file.Ok() || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        Problem("Can not open file:" + shown);
        return false;
    }
    // The size is checked before reading and again while reading, since the file can grow after
    // fstat.
    if (static_cast<uint64_t>(info.st_size) > MAX_PLAYLIST_BYTES)
    {
        Problem("The HLS playlist " + shown + " is larger than " + std::to_string(MAX_PLAYLIST_BYTES) +
                " bytes; it is not read.");
        return false;
    }
    text.clear();
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = read(file.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // Reading stops at end of file or at an error other than EINTR.
        if (n <= 0)
        {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > MAX_PLAYLIST_BYTES)
        {
            Problem("The HLS playlist " + shown + " is larger than " + std::to_string(MAX_PLAYLIST_BYTES) +
                    " bytes; it is not read.");
            return false;
        }
    }
    return true;
}

bool HlsPushBuffer::ParseMediaPlaylist(const std::string& relative, std::vector<std::string>& entries)
{
    // m_Reading collects every playlist this parse reads, master and variant. CleanUnusedPass
    // keeps it in m_Read so those files are never deleted as oldest.
    m_Reading.clear();
    std::vector<std::string> names;
    if (!SplitRelative(relative, names))
    {
        Problem("The HLS playlist path " + UrlText::PrintableText(relative) +
                " does not lie inside the source's push directory; it is not read.");
        return false;
    }
    return ParseNested(names, entries, 0);
}

bool HlsPushBuffer::ParseNested(const std::vector<std::string>& names, std::vector<std::string>& entries,
                                unsigned int nesting)
{
    std::string text;
    if (!ReadFile(names, text))
    {
        return false;
    }
    m_Reading.push_back(JoinNames(names, names.size()));
    entries.clear();
    // Entries resolve against the playlist's own directory, so "live/index.m3u8" naming "seg1.ts"
    // gives "live/seg1.ts".
    const std::vector<std::string> directory(names.begin(), names.end() - 1);
    size_t longLines = 0;
    size_t refused = 0;
    size_t begin = 0;
    while (begin < text.size())
    {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        // An over-long line is skipped whole and counted, without copying it.
        if (end - begin > MAX_LINE_LENGTH)
        {
            ++longLines;
            begin = end + 1;
            continue;
        }
        const std::string line = Trim(text.substr(begin, end - begin));
        begin = end + 1;
        if (line.empty() || line[0] == '#')
        {
            continue;
        }
        // What the web server maps the URI to: no query or fragment, percent-encoding decoded.
        const std::string uri = line.substr(0, line.find_first_of("?#"));
        std::vector<std::string> pieces;
        std::vector<std::string> path = directory;
        // URLs with a scheme are refused, and so are absolute paths. Pieces are checked once
        // encoded by SplitRelative and again once decoded, so "%2E%2E" decodes to ".." and is
        // refused. For example, "seg%201.ts?x=1" becomes "seg 1.ts".
        bool confined = uri.find("://") == std::string::npos && SplitRelative(uri, pieces);
        for (size_t i = 0; confined && i < pieces.size(); ++i)
        {
            std::string decoded;
            confined = PercentDecode(pieces[i], decoded) && IsValidName(decoded);
            path.push_back(decoded);
        }
        if (!confined)
        {
            ++refused;
            continue;
        }
        // The first .m3u8 line ends this playlist's reading. If the variant can be read, its own
        // pass clears entries and fills them with its segments.
        if (EndsWith(uri, ".m3u8"))
        {
            // A master playlist: its first variant's segments are the stream's.
            if (nesting + 1 < MAX_NESTING)
            {
                // The variant's result is ignored, so a master playlist that was read returns
                // true.
                ParseNested(path, entries, nesting + 1);
            }
            break;
        }
        entries.push_back(JoinNames(path, path.size()));
    }
    if (longLines != 0 || refused != 0)
    {
        Problem("The HLS playlist " + UrlText::PrintableText(JoinNames(names, names.size())) + " has " +
                std::to_string(longLines) + " lines longer than " + std::to_string(MAX_LINE_LENGTH) + " and " +
                std::to_string(refused) + " that name nothing inside the source's push directory; they are ignored.");
    }
    return true;
}

// An empty path lists the whole source directory. Files are appended, and nothing is added unless
// the walk is complete and holds at most MAX_FILES files.
bool HlsPushBuffer::GetAllFilesInPath(const std::string& relative, std::vector<std::string>& files)
{
    std::vector<std::string> names;
    if (!relative.empty() && !SplitRelative(relative, names))
    {
        return false;
    }
    Fd dir;
    if (!OpenDirBelow(names, names.size(), dir))
    {
        Problem("GetAllFilesInPath can not open dir. path:" +
                UrlText::PrintableText(m_Root + "/" + m_Id + (relative.empty() ? "" : "/" + relative)));
        return false;
    }
    std::vector<std::string> listed;
    bool tooMany = false;
    const bool complete = Walk(dir.Get(), JoinNames(names, names.size()), 1,
                               [&](int, const std::string&, const std::string& relative, const struct stat&) {
                                   // The flag is raised only by the file after the MAX_FILES-th,
                                   // so exactly MAX_FILES files are still listed.
                                   tooMany = tooMany || listed.size() >= MAX_FILES;
                                   if (!tooMany)
                                   {
                                       listed.push_back(relative);
                                   }
                               });
    if (!complete || tooMany)
    {
        Problem("The HLS push directory " + Shown(m_Id) + " holds more than " + std::to_string(MAX_FILES) +
                " files or " + std::to_string(MAX_DEPTH) + " levels; they are not listed.");
        return false;
    }
    files.insert(files.end(), listed.begin(), listed.end());
    return true;
}

bool HlsPushBuffer::DeleteFile(const std::string& relative)
{
    std::vector<std::string> names;
    if (!SplitRelative(relative, names))
    {
        return false;
    }
    Fd dir;
    if (!OpenDirBelow(names, names.size() - 1, dir))
    {
        return false;
    }
    struct stat info;
    // Only a regular file, judged without following a link, is deleted.
    if (fstatat(dir.Get(), names.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
    {
        return false;
    }
    // unlinkat never follows a link in the last place, so whatever now stands there goes, and
    // only that.
    return unlinkat(dir.Get(), names.back().c_str(), 0) == 0;
}

void HlsPushBuffer::CleanUnused(const std::string& playlist)
{
    BeginPass();
    CleanUnusedPass(playlist);
    EndPass();
}

// Visits regular files while listing a directory, then descends into its subdirectories. Links and
// special files are neither visited nor entered. Returns false when a subdirectory lay deeper than
// MAX_DEPTH; one that cannot be opened is skipped silently.
bool HlsPushBuffer::Walk(int dirFd, const std::string& prefix, unsigned int depth, const Visit_f& visit)
{
    std::vector<std::string> directories;
    ForEachEntry(dirFd, [&](const std::string& name, const struct stat& info) {
        if (S_ISDIR(info.st_mode))
        {
            directories.push_back(name);
        }
        else if (S_ISREG(info.st_mode))
        {
            // Deleting the entry just read does not disturb the reading of the others.
            visit(dirFd, name, prefix.empty() ? name : prefix + "/" + name, info);
        }
    });
    bool complete = true;
    for (const std::string& name : directories)
    {
        if (depth + 1 > MAX_DEPTH)
        {
            complete = false;
            continue;
        }
        Fd child;
        child.Reset(openat(dirFd, name.c_str(), DIR_FLAGS));
        if (child.Ok())
        {
            // The recursion comes before `&& complete`, so it runs even after an earlier branch
            // was incomplete.
            complete = Walk(child.Get(), prefix.empty() ? name : prefix + "/" + name, depth + 1, visit) && complete;
        }
    }
    return complete;
}

void HlsPushBuffer::CleanUnusedPass(const std::string& playlist)
{
    // The playlist: remembered at its first reading, compared afterwards.
    bool first = false;
    bool changed = false;
    // What the playlist before the previous one named and no longer does has been played.
    std::unordered_set<std::string> dropped;
    if (!playlist.empty())
    {
        if (m_Current.empty())
        {
            // If the playlist parses but names nothing, m_Current stays empty and the next pass is
            // a first reading again.
            first = ParseMediaPlaylist(playlist, m_Current);
        }
        else
        {
            std::vector<std::string> entries;
            // For playlists {s1,s2}, then {s2,s3}, then {s3,s4}, the third change drops {s1,s2}
            // and names {s2,s3,s4}. So s1 is deleted, and s2 stays because the previous playlist
            // names it.
            if (ParseMediaPlaylist(playlist, entries) && entries != m_Current)
            {
                dropped.insert(m_Previous.begin(), m_Previous.end());
                m_Previous.swap(m_Current);
                m_Current.swap(entries);
                changed = true;
            }
        }
        if (first || changed)
        {
            // The playlists read are remembered only when the remembered entries change with them.
            m_Read = m_Reading;
        }
    }
    Fd source;
    if (!OpenSourceDir(source))
    {
        if (m_Usable)
        {
            Problem("GetAllFilesInPath can not open dir. path:" + UrlText::PrintableText(m_Root + "/" + m_Id));
        }
        return;
    }
    std::unordered_set<std::string> named(m_Current.begin(), m_Current.end());
    named.insert(m_Previous.begin(), m_Previous.end());
    const std::unordered_set<std::string> read(m_Read.begin(), m_Read.end());
    std::unordered_set<std::string> listed;
    uint64_t files = 0;
    uint64_t bytes = 0;
    // At most maxPerPass files are candidates, so one pass deletes at most that many for the
    // bounds.
    Oldest oldest(m_Limits.maxPerPass);
    const bool complete =
        Walk(source.Get(), "", 1, [&](int dirFd, const std::string& name, const std::string& relative, const struct stat& info) {
            // An encoder uploads a segment before the playlist that lists it: a file first seen
            // since the last change may be the next live segment, so only one already there then
            // (or one a playlist named) is deleted.
            if (changed && !EndsWith(relative, ".m3u8") && named.count(relative) == 0 &&
                (m_Listed.count(relative) != 0 || dropped.count(relative) != 0) && unlinkat(dirFd, name.c_str(), 0) == 0)
            {
                return;
            }
            ++files;
            bytes += static_cast<uint64_t>(info.st_size);
            // Files are listed only at a first reading or a change, at most maxFiles of them. A
            // file that appears between changes is not listed until the next change.
            if ((first || changed) && listed.size() < m_Limits.maxFiles)
            {
                listed.insert(relative);
            }
            // Playlists just read are never offered, so the bounds never delete the files that
            // name the stream.
            if (read.count(relative) == 0)
            {
                oldest.Offer(Aged_t{info.st_mtim, relative, static_cast<uint64_t>(info.st_size)});
            }
        });
    if (first || changed)
    {
        m_Listed.swap(listed);
    }
    if (!complete)
    {
        Problem("The HLS push directory " + Shown(m_Id) + " has more than " + std::to_string(MAX_DEPTH) +
                " levels: what lies deeper is not cleaned.");
    }
    KeepWithinBounds(files, bytes, oldest);
}

void HlsPushBuffer::KeepWithinBounds(uint64_t files, uint64_t bytes, Oldest& oldest)
{
    // Files are deleted only while either bound is exceeded. For example, with a bound of 100
    // files and 103 present, the three oldest candidates go, if they can be deleted.
    auto within = [&] { return files <= m_Limits.maxFiles && bytes <= m_Limits.maxBytes; };
    if (within())
    {
        if (m_OverBound)
        {
            m_OverBound = false;
            Zu::MyPrintf("The HLS push directory %s is within its bounds again: %llu files, %llu bytes.",
                         Shown(m_Id).c_str(), static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes));
        }
        return;
    }
    // The crossing is logged once, and the return within bounds is logged once, rather than on
    // every pass.
    if (!m_OverBound)
    {
        m_OverBound = true;
        Zu::MyPrintf("The HLS push directory %s holds %llu files and %llu bytes, over its bound of %llu files or %llu "
                     "bytes: its oldest files are deleted.",
                     Shown(m_Id).c_str(), static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(m_Limits.maxFiles),
                     static_cast<unsigned long long>(m_Limits.maxBytes));
    }
    for (const Aged_t& file : oldest.Take())
    {
        if (within())
        {
            break;
        }
        if (DeleteFile(file.relative))
        {
            --files;
            // The byte count is clamped at zero, since the file may have grown after it was
            // counted.
            bytes -= std::min(bytes, file.size);
            // A deleted file is forgotten, so a later pass does not treat a new file of the same
            // name as already listed.
            m_Listed.erase(file.relative);
        }
    }
}

void HlsPushBuffer::CleanPlayed(const std::string& playlist)
{
    std::vector<std::string> names;
    // A path that is not confined returns before BeginPass, so no pass is started.
    if (!SplitRelative(playlist, names))
    {
        return;
    }
    BeginPass();
    // The next stream may reuse these names: none of its files is a stray of this one.
    m_Listed.clear();
    Fd dir;
    if (!OpenDirBelow(names, names.size() - 1, dir))
    {
        Problem("GetAllFilesInPath can not open dir. path:" +
                UrlText::PrintableText(m_Root + "/" + m_Id + "/" + JoinNames(names, names.size() - 1)));
    }
    else if (!Walk(dir.Get(), JoinNames(names, names.size() - 1), 1,
                   [](int dirFd, const std::string& name, const std::string&, const struct stat&) {
                       unlinkat(dirFd, name.c_str(), 0);
                   }))
    {
        Problem("The HLS push directory " + Shown(m_Id) + " has more than " + std::to_string(MAX_DEPTH) +
                " levels: what lies deeper is not cleaned.");
    }
    EndPass();
}
