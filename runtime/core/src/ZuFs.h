#ifndef ZU_FS_H
#define ZU_FS_H

// Static helpers on paths and files. Every failure is a false or an unchanged text; nothing
// here throws or prints.
#include <string>

namespace Zu
{

class CFs
{
public:
    // The text after the last "\\"; without a backslash, after the last "/"; else the whole text.
    static std::string StripPath(const std::string& path);
    // StripPath, cut before its last ".".
    static std::string RemoveExtension(const std::string& path);
    // Backslashes become slashes and a drive prefix ("C:") is dropped. The second text is unused.
    static std::string NormalizeFilename(const std::string& path, const std::string& unused = std::string());
    // NormalizeFilename with a trailing "/" on a non-empty result. The second text is unused.
    static std::string NormalizePath(const std::string& path, const std::string& unused = std::string());

    // The path names anything (links are followed).
    static bool FsNodeExists(const std::string& path);
    // One directory; its parent must exist and an existing one gives false. The umask applies.
    static bool MkDir(const std::string& path, unsigned int mode);
    static bool DelFile(const std::string& path);
    // Within one file system.
    static bool RenameFile(const std::string& from, const std::string& to);
    // Copies the bytes, the permission bits, the owner and the group. A failed copy leaves no target.
    static bool CopyFile(const std::string& from, const std::string& to);
    // Rename, else copy and remove the source when the copy succeeded; the result is the copy's.
    static bool MoveFile(const std::string& from, const std::string& to);
};

} // namespace Zu

#endif
