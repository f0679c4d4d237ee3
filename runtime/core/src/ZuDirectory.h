#ifndef ZU_DIRECTORY_H
#define ZU_DIRECTORY_H

// A directory that is created when missing, listed, measured and removed with all it holds.
#include <cstdio>
#include <string>

namespace Zu
{

class CDirectory
{
public:
    CDirectory();
    virtual ~CDirectory();

    CDirectory(const CDirectory&) = delete;
    CDirectory& operator=(const CDirectory&) = delete;

    // Opens the listing of `path`, creating the directory (only its last component, mode 0777
    // less the umask) when it is missing. A directory already open is closed first.
    bool Open(const std::string& path);
    void Close();
    // Starts the listing again.
    void Rewind();

    // The next entry's name ("." and ".." included); empty at the end or when nothing is open.
    std::string GetNextEntry();
    // The next entry that is not a directory (links are not followed, so a link to a directory
    // counts as a file); empty at the end or when nothing is open.
    std::string GetNextFile();

    // Opens path + name with an fopen mode; null on failure.
    FILE* OpenFile(const std::string& name, const std::string& mode);
    void CloseFile(FILE* stream);
    // Creates (or truncates) path + name with mode 0644.
    bool CreateFile(const std::string& name);
    // Size of path + name in bytes (links followed); 0 when it cannot be read.
    unsigned long GetFileSize(const std::string& name);

    // Bytes of the entries from the listing's current position on; subdirectories are counted
    // down to `depth` levels (0: the files of this directory only).
    unsigned long GetSize(unsigned int depth);

    // Removes the directory itself and everything below it without following links. True when
    // all of it is gone (a missing tree counts as removed) or when nothing was ever opened.
    bool DeleteAllFiles();

    const std::string& GetPath() const { return m_Path; }

private:
    struct Listing;
    Listing* m_pListing;
    std::string m_Path;
};

} // namespace Zu

#endif
