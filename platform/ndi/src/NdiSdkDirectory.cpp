/*
 * Keeps the shared directory through which senders, finders and receivers meet. It checks that the
 * directory belongs to the calling user alone and derives each sender's socket path and
 * announcement file path from an id made of digits, a dash and digits. Announcements are small
 * text files of key=value lines. They are written under a temporary name and renamed into place,
 * then read back and accepted only when the URL inside names the file's own id. Group lists become
 * lower-case sets so finders and senders can be matched, and ConnectToSender turns an id into a
 * connected sequenced-packet Unix socket.
 */
#include "NdiSdkInternal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace NdiStandin
{
namespace
{
// Announcement files are "<id>.ann". ReadAnnouncements picks files out by this suffix, so the
// ".<id>.tmp" files made while writing never match.
const char* const ANNOUNCEMENT_SUFFIX = ".ann";
// Largest announcement, in bytes, that ReadSmallFile accepts. Larger files are skipped, not cut
// short.
const size_t MAX_ANNOUNCEMENT = 4096;
const size_t MAX_ID = 40;

// Builds a Unix socket address for `path`. It is false when the path and its NUL do not fit in
// sun_path, and then no connection is tried.
bool FillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >= rather than >.
    if (path.size() >= sizeof(address.sun_path))
    {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads a whole regular file of at most MAX_ANNOUNCEMENT bytes into `text`. The buffer is one byte
// larger than the limit, so filling it means the file grew past the limit after fstat, and the
// read is refused rather than truncated.
bool ReadSmallFile(int fd, std::string& text)
{
    struct stat status;
    // Only regular files pass, so a FIFO or device named "*.ann" is refused before any read could
    // wait on it.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<size_t>(status.st_size) > MAX_ANNOUNCEMENT)
    {
        return false;
    }
    char buffer[MAX_ANNOUNCEMENT + 1];
    size_t got = 0;
    for (;;)
    {
        const ssize_t n = read(fd, buffer + got, sizeof(buffer) - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // 0 is end of file. Any other error also ends the loop, and the bytes gathered so far are
        // kept.
        if (n <= 0)
        {
            break;
        }
        got += static_cast<size_t>(n);
        if (got == sizeof(buffer))
        {
            return false;
        }
    }
    text.assign(buffer, got);
    return true;
}
} // namespace

bool PrepareDirectory(const std::string& directory, std::string& reason)
{
    struct stat status;
    if (lstat(directory.c_str(), &status) != 0)
    {
        // Only a missing directory is created. EEXIST covers another process making it between the
        // two calls, and the second lstat fetches the status the checks below need.
        if (errno != ENOENT || (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) ||
            lstat(directory.c_str(), &status) != 0)
        {
            reason = std::string("cannot be made: ") + std::strerror(errno);
            return false;
        }
    }
    // lstat does not follow links, so a symbolic link to a directory is refused here as well.
    if (!S_ISDIR(status.st_mode))
    {
        reason = "is not a directory";
        return false;
    }
    if (status.st_uid != geteuid())
    {
        reason = "belongs to another user";
        return false;
    }
    // Only write bits for group and others are refused; others may still read.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        reason = "may be written by other users";
        return false;
    }
    return true;
}

// Accepts digits, one dash, then digits, at most MAX_ID characters. "123-4" passes, while "-4",
// "123-", "1234" and "1-2-3" fail; the last fails because its second dash is not at `dash` and is
// not a digit. Only digits and one dash can reach the paths built from an id.
bool IsValidId(const std::string& id)
{
    if (id.empty() || id.size() > MAX_ID)
    {
        return false;
    }
    const size_t dash = id.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == id.size())
    {
        return false;
    }
    for (size_t i = 0; i < id.size(); ++i)
    {
        if (i != dash && !std::isdigit(static_cast<unsigned char>(id[i])))
        {
            return false;
        }
    }
    return true;
}

std::string SocketPath(const std::string& directory, const std::string& id)
{
    return directory + "/" + id + ".sock";
}

std::string AnnouncementPath(const std::string& directory, const std::string& id)
{
    return directory + "/" + id + ANNOUNCEMENT_SUFFIX;
}

// Everything after URL_SCHEME is taken as the id. Another scheme, a null URL or an id IsValidId
// rejects all give an empty string.
std::string IdOfUrl(const char* url)
{
    if (url == nullptr)
    {
        return std::string();
    }
    const size_t schemeLength = std::strlen(URL_SCHEME);
    if (std::strncmp(url, URL_SCHEME, schemeLength) != 0)
    {
        return std::string();
    }
    const std::string id(url + schemeLength);
    return IsValidId(id) ? id : std::string();
}

// Cuts to maxLength bytes first, then turns every byte below 0x20 and DEL into a blank; a null
// text gives an empty string.
std::string Printable(const char* text, size_t maxLength)
{
    std::string out = text != nullptr ? text : "";
    if (out.size() > maxLength)
    {
        out.resize(maxLength);
    }
    for (char& c : out)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
        {
            c = ' ';
        }
    }
    return out;
}

// Values are written as given, so a newline inside one would start another line, and another key,
// for the reader.
bool WriteAnnouncement(const std::string& directory, const Announcement_t& announcement)
{
    const std::string temporary = directory + "/." + announcement.id + ".tmp";
    // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC discards anything left
    // from an earlier failed attempt.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return false;
    }
    const std::string text = "name=" + announcement.name + "\ngroups=" + announcement.groups + "\nurl=" +
                             announcement.url + "\npid=" + std::to_string(announcement.pid) + "\n";
    // The file goes out in one write call, and a short write counts as failure.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // Renamed into place, so a finder never reads half a file.
    if (!written || rename(temporary.c_str(), AnnouncementPath(directory, announcement.id).c_str()) != 0)
    {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Entries are skipped without notice when the id is invalid, the file cannot be opened or is
// oversized or not regular, the name is missing or empty, or the URL names another id. Returns an
// empty vector when the directory cannot be opened.
std::vector<Announcement_t> ReadAnnouncements(const std::string& directory)
{
    std::vector<Announcement_t> found;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr)
    {
        return found;
    }
    const size_t suffixLength = std::strlen(ANNOUNCEMENT_SUFFIX);
    while (dirent* entry = readdir(listing))
    {
        const std::string file = entry->d_name;
        if (file.size() <= suffixLength || file.compare(file.size() - suffixLength, suffixLength, ANNOUNCEMENT_SUFFIX) != 0)
        {
            continue;
        }
        Announcement_t announcement;
        announcement.id = file.substr(0, file.size() - suffixLength);
        if (!IsValidId(announcement.id))
        {
            continue;
        }
        // Opening relative to the listing avoids resolving the directory path again. O_NONBLOCK
        // keeps a FIFO from waiting for a writer, and ReadSmallFile then refuses it.
        const int fd = openat(dirfd(listing), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
        {
            continue;
        }
        std::string text;
        const bool read = ReadSmallFile(fd, text);
        close(fd);
        if (!read)
        {
            continue;
        }
        bool hasName = false;
        // Lines without '=' and unknown keys are ignored, a key given twice keeps its last value,
        // and a value may itself contain '='.
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
            {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            const size_t equals = line.find('=');
            if (equals == std::string::npos)
            {
                continue;
            }
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "name")
            {
                announcement.name = value;
                hasName = true;
            }
            else if (key == "groups")
            {
                announcement.groups = value;
            }
            else if (key == "url")
            {
                announcement.url = value;
            }
            else if (key == "pid")
            {
                // The result of strtol is not checked, so a pid that is not a number becomes 0.
                announcement.pid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
            }
        }
        // The URL must name the file's own socket: an announcement cannot point elsewhere.
        if (hasName && !announcement.name.empty() && IdOfUrl(announcement.url.c_str()) == announcement.id)
        {
            found.push_back(announcement);
        }
    }
    closedir(listing);
    // readdir order is unspecified, and sorting makes it stable. Ids compare as strings, so "10-1"
    // comes before "9-1".
    std::sort(found.begin(), found.end(),
              [](const Announcement_t& a, const Announcement_t& b) { return a.id < b.id; });
    return found;
}

// Splits on commas, trims spaces and tabs, lower-cases, and drops duplicates while keeping first
// order, so " News, a ,news" gives {"news", "a"}. Blank or null text gives {"public"}.
std::vector<std::string> ParseGroups(const char* groups)
{
    std::vector<std::string> out;
    const std::string text = groups != nullptr ? groups : "";
    size_t start = 0;
    // With <=, the segment after the last comma, or the whole text when there is no comma, is
    // still taken. start then becomes size + 1 and the loop ends.
    while (start <= text.size())
    {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
        {
            comma = text.size();
        }
        std::string group = text.substr(start, comma - start);
        start = comma + 1;
        const size_t first = group.find_first_not_of(" \t");
        if (first == std::string::npos)
        {
            continue;
        }
        group = group.substr(first, group.find_last_not_of(" \t") - first + 1);
        std::transform(group.begin(), group.end(), group.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (std::find(out.begin(), out.end(), group) == out.end())
        {
            out.push_back(group);
        }
    }
    if (out.empty())
    {
        out.push_back("public");
    }
    return out;
}

// True when any name in `a` is also in `b`; false when either list is empty.
bool GroupsMeet(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    for (const std::string& group : a)
    {
        if (std::find(b.begin(), b.end(), group) != b.end())
        {
            return true;
        }
    }
    return false;
}

// The id is checked before any path is built from it. SOCK_SEQPACKET keeps each send as one packet
// with its boundary.
int ConnectToSender(const std::string& directory, const std::string& id, bool nonBlocking)
{
    sockaddr_un address;
    if (!IsValidId(id) || !FillAddress(SocketPath(directory, id), address))
    {
        return -1;
    }
    // Probes use a nonblocking socket, so a scan never waits on a listener.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
    {
        return -1;
    }
    // A full backlog makes a blocking connect wait; not for long.
    timeval timeout{0, 500000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        // A listener with a full backlog still answers.
        if (nonBlocking && errno == EAGAIN)
        {
            return fd;
        }
        close(fd);
        return -1;
    }
    return fd;
}
} // namespace NdiStandin
