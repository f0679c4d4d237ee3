#include "HlsPushBuffer.h"

#include "UrlText.h"

#include "ZuPrintf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

// A directory or file descriptor, closed when it goes.
class HlsPushBuffer::Fd
{
public:
    Fd() = default;
    ~Fd()
    {
        Reset(-1);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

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
const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool EndsWith(const std::string& text, const std::string& end)
{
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
    while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
    {
        --end;
    }
    return line.substr(begin, end - begin);
}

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

HlsPushBuffer::HlsPushBuffer(const std::string& root, const std::string& sourceId)
    : m_Root(root)
    , m_Id(sourceId)
    , m_Usable(IsValidName(sourceId))
{
}

bool HlsPushBuffer::IsValidName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool HlsPushBuffer::SplitRelative(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    if (path.empty() || path[0] == '/')
    {
        return false;
    }
    size_t begin = 0;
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

uint64_t HlsPushBuffer::GetUserFolderCount(const std::string& text, char separator)
{
    uint64_t count = 0;
    for (char c : text)
    {
        count += c == separator ? 1 : 0;
    }
    return count;
}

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
    m_PassHadProblem = true;
    if (message != m_LastProblem)
    {
        m_LastProblem = message;
        Zu::MyPrintf("%s", message.c_str());
    }
}

void HlsPushBuffer::BeginPass()
{
    m_PassHadProblem = false;
}

void HlsPushBuffer::EndPass()
{
    // A pass without trouble ends the last problem: the next one is printed again.
    if (!m_PassHadProblem)
    {
        m_LastProblem.clear();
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
    fd.Reset(openat(root.Get(), m_Id.c_str(), DIR_FLAGS));
    return fd.Ok();
}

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

void HlsPushBuffer::CreateSourceDir(const std::string& url)
{
    if (!m_Usable)
    {
        Zu::MyPrintf("The HLS source id %s cannot name a push directory; none is made.",
                     UrlText::PrintableText(m_Id).c_str());
        return;
    }
    Fd root;
    root.Reset(open(m_Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Ok())
    {
        Zu::MyPrintf("%s(): Failed to open %s.", "CreateHlsPushDir", UrlText::PrintableText(m_Root).c_str());
        return;
    }
    struct stat info;
    if (fstatat(root.Get(), m_Id.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    {
        return;
    }
    mkdirat(root.Get(), m_Id.c_str(), 0777);
    if (url.empty())
    {
        return;
    }
    UrlText::Parts_t parts;
    const std::string path = UrlText::Parse(url, parts) ? parts.path.substr(parts.path.empty() ? 0 : 1) : url;
    std::vector<std::string> pieces;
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
            return;
        }
        if (IsValidName(piece))
        {
            pieces.push_back(piece);
        }
    }
    Fd source;
    source.Reset(openat(root.Get(), m_Id.c_str(), DIR_FLAGS));
    if (!source.Ok())
    {
        return;
    }
    for (const std::string& piece : pieces)
    {
        mkdirat(source.Get(), piece.c_str(), 0777);
    }
}

bool HlsPushBuffer::RemoveTree(int dirFd, unsigned int depth)
{
    if (depth > MAX_DEPTH)
    {
        return false;
    }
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
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
        {
            continue;
        }
        struct stat info;
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            continue;
        }
        entries.emplace_back(name, S_ISDIR(info.st_mode));
    }
    closedir(dir);
    bool ok = true;
    for (const auto& entry : entries)
    {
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
    if (!RemoveTree(source.Get(), 1) || unlinkat(root.Get(), m_Id.c_str(), AT_REMOVEDIR) != 0)
    {
        Zu::MyPrintf("%s(): Unable to delete persisted dir.", "DeleteHlsPushDir");
    }
}

bool HlsPushBuffer::ReadFile(const std::vector<std::string>& names, std::string& text)
{
    const std::string shown = UrlText::PrintableText(m_Root + "/" + m_Id + "/" + JoinNames(names, names.size()));
    Fd dir;
    Fd file;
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
    entries.clear();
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
        if (EndsWith(uri, ".m3u8"))
        {
            // A master playlist: its first variant's segments are the stream's.
            if (nesting + 1 < MAX_NESTING)
            {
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

bool HlsPushBuffer::ListInto(int dirFd, const std::string& prefix, unsigned int depth, std::vector<std::string>& files)
{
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
    bool ok = true;
    std::vector<std::string> directories;
    while (dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
        {
            continue;
        }
        struct stat info;
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            continue;
        }
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        if (S_ISDIR(info.st_mode))
        {
            directories.push_back(name);
        }
        else if (S_ISREG(info.st_mode))
        {
            if (files.size() >= MAX_FILES)
            {
                ok = false;
                break;
            }
            files.push_back(relative);
        }
    }
    closedir(dir);
    for (size_t i = 0; ok && i < directories.size(); ++i)
    {
        if (depth + 1 > MAX_DEPTH)
        {
            ok = false;
            break;
        }
        Fd child;
        child.Reset(openat(dirFd, directories[i].c_str(), DIR_FLAGS));
        if (child.Ok())
        {
            ok = ListInto(child.Get(), prefix.empty() ? directories[i] : prefix + "/" + directories[i], depth + 1, files);
        }
    }
    return ok;
}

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
    if (!ListInto(dir.Get(), JoinNames(names, names.size()), 1, listed))
    {
        Problem("The HLS push directory " + UrlText::PrintableText(m_Id) + " holds more than " +
                std::to_string(MAX_FILES) + " files or " + std::to_string(MAX_DEPTH) +
                " levels; nothing is deleted.");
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

void HlsPushBuffer::CleanUnusedPass(const std::string& playlist)
{
    if (m_Current.empty())
    {
        if (ParseMediaPlaylist(playlist, m_Current))
        {
            RememberListing();
        }
        return;
    }
    std::vector<std::string> entries;
    if (!ParseMediaPlaylist(playlist, entries) || entries == m_Current)
    {
        return;
    }
    // What the playlist before the previous one named and no longer does has been played.
    std::unordered_set<std::string> dropped(m_Previous.begin(), m_Previous.end());
    m_Previous.swap(m_Current);
    m_Current.swap(entries);
    std::vector<std::string> files;
    if (!GetAllFilesInPath("", files))
    {
        m_Listed.clear();
        return;
    }
    std::unordered_set<std::string> named(m_Current.begin(), m_Current.end());
    named.insert(m_Previous.begin(), m_Previous.end());
    std::unordered_set<std::string> listed;
    for (const std::string& file : files)
    {
        // An encoder uploads a segment before the playlist that lists it: a file first seen in
        // this pass may be the next live segment, so only one already there at the last pass
        // (or one a playlist named) is deleted.
        if (EndsWith(file, ".m3u8") || named.count(file) != 0 ||
            (m_Listed.count(file) == 0 && dropped.count(file) == 0) || !DeleteFile(file))
        {
            listed.insert(file);
        }
    }
    m_Listed.swap(listed);
}

void HlsPushBuffer::RememberListing()
{
    std::vector<std::string> files;
    m_Listed.clear();
    if (GetAllFilesInPath("", files))
    {
        m_Listed.insert(files.begin(), files.end());
    }
}

void HlsPushBuffer::CleanPlayed(const std::string& playlist)
{
    std::vector<std::string> names;
    if (!SplitRelative(playlist, names))
    {
        return;
    }
    BeginPass();
    // The next stream may reuse these names: none of its files is a stray of this one.
    m_Listed.clear();
    std::vector<std::string> files;
    if (GetAllFilesInPath(JoinNames(names, names.size() - 1), files))
    {
        for (const std::string& file : files)
        {
            DeleteFile(file);
        }
    }
    EndPass();
}
