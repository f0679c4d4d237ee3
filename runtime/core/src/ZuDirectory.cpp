/*
 * Lists, measures and removes the directory at a stored path. Open keeps that path with a trailing
 * "/" and holds a DIR stream in a heap Listing. GetNextEntry reads from that stream. GetNextFile
 * and GetSize are built on GetNextEntry, so they move the same listing forward. The file helpers
 * join the stored path and a name. DeleteAllFiles uses only the stored path, not the listing, and
 * goes down the tree by descriptor through EmptyDirectory.
 */
#include "ZuDirectory.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zu
{

struct CDirectory::Listing
{
    DIR* stream = nullptr;
    // Points into storage the stream owns, so it is only good until the next readdir or closedir
    // on that stream.
    dirent* entry = nullptr; // the last entry read
};

namespace
{

bool IsDots(const char* name)
{
    // True only for exactly "." and ".."; names such as ".a" or "..x" are ordinary entries and get
    // removed.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes everything inside the open directory `dirFd` (which this call closes). Works on
// descriptors relative to their parent, so names with any characters are taken as they are and
// a link met on the way is removed itself, never followed.
bool EmptyDirectory(int dirFd)
{
    // On success fdopendir takes over the descriptor, so the closedir at the end also closes
    // dirFd. On failure the descriptor is still ours and is closed by hand.
    DIR* stream = fdopendir(dirFd);
    if (stream == nullptr)
    {
        close(dirFd);
        return false;
    }
    bool ok = true;
    for (;;)
    {
        // readdir returns null both at the end and on error. Clearing errno first is what tells
        // the two apart: at the end errno stays 0.
        errno = 0;
        dirent* entry = readdir(stream);
        if (entry == nullptr)
        {
            if (errno != 0)
                ok = false;
            break;
        }
        if (IsDots(entry->d_name))
            continue;
        struct stat status;
        // ENOENT means the entry vanished after it was listed, which counts as removed. Any other
        // failure marks the result false, but the loop goes on with the next entry.
        if (fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno != ENOENT)
                ok = false;
            continue;
        }
        if (S_ISDIR(status.st_mode))
        {
            // O_NOFOLLOW makes the open fail if the entry was swapped for a link after fstatat.
            // The recursive call closes the child descriptor.
            const int child = openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
            {
                if (errno != ENOENT)
                    ok = false;
                continue;
            }
            if (!EmptyDirectory(child))
                ok = false;
            // The subdirectory is removed only after it has been emptied. If emptying failed, this
            // rmdir normally fails too and leaves ok false.
            if (unlinkat(dirFd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                ok = false;
        }
        else if (unlinkat(dirFd, entry->d_name, 0) != 0 && errno != ENOENT)
        {
            ok = false;
        }
    }
    // Closes dirFd as well, since the stream owns it.
    closedir(stream);
    return ok;
}

} // namespace

CDirectory::CDirectory()
    : m_pListing(nullptr)
{
}

CDirectory::~CDirectory()
{
    Close();
}

bool CDirectory::Open(const std::string& path)
{
    // An empty path is refused before any directory that is already open is closed.
    if (path.empty())
        return false;
    Close();
    m_Path = path;
    // With the slash added, the other methods only append a name: "data" and "x.txt" give
    // "data/x.txt". m_Path keeps the new path even if the open below fails.
    if (m_Path.back() != '/')
        m_Path += '/';

    DIR* stream = opendir(m_Path.c_str());
    if (stream == nullptr && errno == ENOENT)
    {
        // Tried only when the directory is missing. mkdir creates no parents, and its result is
        // not checked: the second opendir decides.
        mkdir(m_Path.c_str(), 0777);
        stream = opendir(m_Path.c_str());
    }
    if (stream == nullptr)
        return false;
    m_pListing = new Listing;
    m_pListing->stream = stream;
    return true;
}

void CDirectory::Close()
{
    if (m_pListing == nullptr)
        return;
    closedir(m_pListing->stream);
    delete m_pListing;
    m_pListing = nullptr;
}

void CDirectory::Rewind()
{
    if (m_pListing != nullptr)
        rewinddir(m_pListing->stream);
}

std::string CDirectory::GetNextEntry()
{
    if (m_pListing == nullptr)
        return std::string();
    // The name is returned as a copy, so it stays valid after later reads.
    m_pListing->entry = readdir(m_pListing->stream);
    if (m_pListing->entry == nullptr)
        return std::string();
    return m_pListing->entry->d_name;
}

std::string CDirectory::GetNextFile()
{
    if (m_pListing == nullptr)
        return std::string();
    for (;;)
    {
        const std::string name = GetNextEntry();
        if (name.empty())
            return name;
        struct stat status;
        // Entries that cannot be examined are skipped rather than ending the listing.
        if (lstat((m_Path + name).c_str(), &status) != 0)
            continue;
        if (!S_ISDIR(status.st_mode))
            return name;
    }
}

FILE* CDirectory::OpenFile(const std::string& name, const std::string& mode)
{
    return fopen((m_Path + name).c_str(), mode.c_str());
}

void CDirectory::CloseFile(FILE* stream)
{
    if (stream != nullptr)
        fclose(stream);
}

bool CDirectory::CreateFile(const std::string& name)
{
    const int fd = open((m_Path + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

unsigned long CDirectory::GetFileSize(const std::string& name)
{
    struct stat status;
    if (stat((m_Path + name).c_str(), &status) != 0)
        return 0;
    return static_cast<unsigned long>(status.st_size);
}

unsigned long CDirectory::GetSize(unsigned int depth)
{
    unsigned long total = 0;
    // Reads from where the listing stands and leaves it at the end, so Rewind first to count
    // everything.
    for (std::string name = GetNextEntry(); !name.empty(); name = GetNextEntry())
    {
        struct stat status;
        // stat follows links, so a link to a directory is counted as a directory and is entered
        // when depth allows.
        if (stat((m_Path + name).c_str(), &status) != 0)
            continue;
        if (!S_ISDIR(status.st_mode))
        {
            total += GetFileSize(name);
        }
        else if (name != "." && name != ".." && depth > 0)
        {
            // Each subdirectory is opened fresh and counted from its start. With depth 1, files
            // here and in each direct subdirectory count, and nothing deeper.
            CDirectory sub;
            if (sub.Open(m_Path + name))
                total += sub.GetSize(depth - 1);
        }
    }
    return total;
}

bool CDirectory::DeleteAllFiles()
{
    if (m_Path.empty())
        return true;
    // The stored path ends in "/", which would make the calls below follow a link named by the
    // path itself; without it a link is removed as a link.
    std::string path = m_Path;
    // "/tmp/a/" becomes "/tmp/a". A path of only "/" keeps one character.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();

    struct stat status;
    // lstat, so a link at the path itself is unlinked below rather than its target being emptied.
    if (lstat(path.c_str(), &status) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return unlink(path.c_str()) == 0 || errno == ENOENT;

    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    // EmptyDirectory closes fd. rmdir is still tried after a partial failure, and a missing
    // directory counts as success.
    bool ok = EmptyDirectory(fd);
    if (rmdir(path.c_str()) != 0 && errno != ENOENT)
        ok = false;
    return ok;
}

} // namespace Zu
