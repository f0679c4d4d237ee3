/*
 * Static helpers for paths and files. The name helpers only work on strings. The rest are thin
 * POSIX calls that report success as a bool. CopyFile copies in 4096-byte chunks, gives the copy
 * the source's permission bits and owner, and removes the partial target on any failure. MoveFile
 * tries rename first and falls back to copying and then deleting.
 */
#include "ZuFs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zu
{

namespace
{

constexpr size_t COPY_CHUNK = 4096;

// Closes both files and removes the half-made target.
bool AbandonCopy(int source, int target, const std::string& to)
{
    if (source >= 0)
        close(source);
    close(target);
    unlink(to.c_str());
    return false;
}

} // namespace

std::string CFs::StripPath(const std::string& path)
{
    // The backslash is searched first, and "/" only when there is none: "a/b\c/d" cuts after the
    // backslash and gives "c/d".
    std::string::size_type cut = path.rfind('\\');
    if (cut == std::string::npos)
        cut = path.rfind('/');
    if (cut == std::string::npos)
        return path;
    return path.substr(cut + 1);
}

std::string CFs::RemoveExtension(const std::string& path)
{
    std::string name = StripPath(path);
    // "dir/archive.tar.gz" gives "archive.tar", and "dir/.profile" gives an empty name.
    const std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

std::string CFs::NormalizeFilename(const std::string& path, const std::string&)
{
    std::string result = path;
    for (char& c : result)
    {
        if (c == '\\')
            c = '/';
    }
    // A drive prefix is dropped: "C:\Temp\x" becomes "/Temp/x". The second argument is not used.
    if (result.size() >= 2 && result[1] == ':')
        result.erase(0, 2);
    return result;
}

std::string CFs::NormalizePath(const std::string& path, const std::string& unused)
{
    std::string result = NormalizeFilename(path, unused);
    // An empty path stays empty instead of becoming "/".
    if (!result.empty() && result.back() != '/')
        result += '/';
    return result;
}

bool CFs::FsNodeExists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

bool CFs::MkDir(const std::string& path, unsigned int mode)
{
    return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool CFs::DelFile(const std::string& path)
{
    return unlink(path.c_str()) == 0;
}

bool CFs::RenameFile(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

bool CFs::CopyFile(const std::string& from, const std::string& to)
{
    struct stat status;
    if (stat(from.c_str(), &status) != 0)
        return false;

    // Permission bits come from the source, and open applies the umask to them. O_TRUNC overwrites
    // an existing target.
    const int target = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 07777);
    if (target < 0)
        return false;
    // The target is given the source's owner and group, and the copy is abandoned if that fails.
    if (fchown(target, status.st_uid, status.st_gid) != 0)
        return AbandonCopy(-1, target, to);

    const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return AbandonCopy(-1, target, to);

    char buffer[COPY_CHUNK];
    for (;;)
    {
        const ssize_t got = read(source, buffer, sizeof(buffer));
        // 0 means the end of the source.
        if (got == 0)
            break;
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return AbandonCopy(source, target, to);
        }
        // The last chunk of a file is usually shorter than COPY_CHUNK: what must be written is
        // what was read.
        if (write(target, buffer, static_cast<size_t>(got)) != got)
            return AbandonCopy(source, target, to);
    }
    close(source);
    // A failed close also discards the target, since written data may not have reached it.
    if (close(target) != 0)
    {
        unlink(to.c_str());
        return false;
    }
    return true;
}

bool CFs::MoveFile(const std::string& from, const std::string& to)
{
    // rename fails, for example, across file systems, and the copy below handles that case.
    if (RenameFile(from, to))
        return true;
    if (!CopyFile(from, to))
        return false;
    // The result is ignored, so true is returned even if the source could not be deleted.
    DelFile(from);
    return true;
}

} // namespace Zu
