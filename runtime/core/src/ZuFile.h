#ifndef ZU_FILE_H
#define ZU_FILE_H

// Unbuffered and buffered files and memory mappings. The path helpers and directories live in
// their own headers and come along with this one.
#include "ZuDirectory.h"
#include "ZuFs.h"
#include "ZuSlice.h"

#include <cstdio>
#include <memory>
#include <string>

namespace Zu
{

class CMappedMem;

// A file descriptor.
class CFile
{
public:
    // Of type int: a number outside the named modes is still a value of the type, and opens
    // read only.
    enum Mode_e : int
    {
        MODE_READ = 0,          // read only
        MODE_READ_WRITE = 1,    // read and write
        MODE_WRITE = 2,         // write only
        MODE_APPEND = 3,        // write only, created when missing, every write appended
        MODE_CREATE_NEW = 4,    // write only, created; fails when the file exists
        MODE_CREATE_ALWAYS = 5, // write only, created when missing, truncated
    };

    // Permission bits of a file that Open creates, and protection of mappings of the file.
    enum Access_e
    {
        ACCESS_READ = 0,    // 0444, mapped readable
        ACCESS_WRITE = 1,   // 0666, mapped readable and writable
        ACCESS_EXECUTE = 2, // 0777, mapped readable, writable and executable
    };

    CFile();
    CFile(const std::string& path, Mode_e mode, Access_e access, bool sync);
    ~CFile();

    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // False when already open. `sync` makes every write synchronous.
    bool Open(const std::string& path, Mode_e mode, Access_e access, bool sync);
    void Close();

    // Up to the slice's size; 0 on failure or at the end.
    unsigned long Read(CSlice<unsigned char>& buffer);
    // The count written; 0 on failure.
    unsigned long Write(const CSlice<unsigned char>& buffer);
    bool Flush();

    // The new offset, -1 on failure. Seek is relative to the current offset.
    long GetOffset();
    long Seek(long offset);
    long SeekBegin(long offset);
    long SeekEnd(long offset);
    // Seeks to the end and back to where it was.
    long GetSize();

    bool IoControl(unsigned int request, void* argument);

    bool IsValid() const { return *m_pFd >= 0; }
    Access_e GetAccess() const { return m_Access; }

private:
    friend class CMappedMem;

    std::unique_ptr<int> m_pFd; // -1 when closed
    Access_e m_Access;
};

// A buffered stream with a buffer of a chosen size.
class CBufferedFile
{
public:
    enum Mode_e
    {
        MODE_READ = 0,       // "rb"
        MODE_READ_WRITE = 1, // "r+b"
        MODE_APPEND = 2,     // "ab"
        MODE_WRITE = 3,      // "wb"
    };

    CBufferedFile();
    CBufferedFile(const std::string& path, Mode_e mode, unsigned long bufferSize);
    ~CBufferedFile();

    CBufferedFile(const CBufferedFile&) = delete;
    CBufferedFile& operator=(const CBufferedFile&) = delete;

    // False when already open; the stream is fully buffered with `bufferSize` bytes.
    bool Open(const std::string& path, Mode_e mode, unsigned long bufferSize);
    void Close();

    // Counts of bytes; 0 when not open.
    unsigned long Read(CSlice<unsigned char>& buffer);
    unsigned long Write(const CSlice<unsigned char>& buffer);
    bool Flush();

    // 0 when not open. Seek is relative to the current offset; the others return the new offset.
    long GetOffset();
    long GetSize();
    long Seek(long offset);
    long SeekBegin(long offset);
    long SeekEnd(long offset);
    int GetFileNo() const;

    bool IsValid() const { return m_pStream != nullptr; }

private:
    FILE* m_pStream;
    std::unique_ptr<char[]> m_Buffer; // lives as long as the stream uses it
};

// A memory mapping of a file (shared: writes reach the file) or of anonymous private memory.
class CMappedMem
{
public:
    CMappedMem();
    CMappedMem(CFile& file, unsigned long size, unsigned long offset);
    CMappedMem(unsigned long size, CFile::Access_e access);
    ~CMappedMem();

    CMappedMem(const CMappedMem&) = delete;
    CMappedMem& operator=(const CMappedMem&) = delete;

    // False when something is mapped already or the file is not open. A size of 0 maps the
    // whole file from the offset on.
    bool MapFile(CFile& file, unsigned long size, unsigned long offset);
    // False when something is mapped already.
    bool MapMemory(unsigned long size, CFile::Access_e access);

    void* GetPointer() const { return m_pAddress; }
    unsigned long GetSize() const { return m_Size; }
    bool IsValid() const { return m_pAddress != nullptr; }

    bool PerformMap(const CFile& file, unsigned long offset);
    void PerformUnmap();

private:
    void* m_pAddress;
    unsigned long m_Size;
};

} // namespace Zu

#endif
