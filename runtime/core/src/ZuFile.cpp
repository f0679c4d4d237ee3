/*
 * Wraps a raw descriptor (CFile), a C stream (CBufferedFile) and mmap regions (CMappedMem). The
 * local helpers turn the enums into open flags, creation permissions, mapping protection and fopen
 * modes. CMappedMem is a friend of CFile and maps through its descriptor, with the protection
 * taken from the Access_e recorded by CFile::Open. A file opened read only with ACCESS_WRITE
 * therefore cannot get a shared writable mapping.
 */
#include "ZuFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zu
{

namespace
{

int OpenFlags(CFile::Mode_e mode)
{
    switch (mode)
    {
    case CFile::MODE_READ_WRITE:
        // Neither this mode nor MODE_WRITE has O_CREAT, so a missing file makes the open fail.
        return O_RDWR;
    case CFile::MODE_WRITE:
        return O_WRONLY;
    case CFile::MODE_APPEND:
        return O_WRONLY | O_CREAT | O_APPEND;
    case CFile::MODE_CREATE_NEW:
        return O_WRONLY | O_CREAT | O_EXCL;
    case CFile::MODE_CREATE_ALWAYS:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case CFile::MODE_READ:
    default:
        return O_RDONLY;
    }
}

mode_t Permissions(CFile::Access_e access)
{
    switch (access)
    {
    case CFile::ACCESS_READ:
        // The permissions only matter when the flags include O_CREAT, and open then applies the
        // umask.
        return 0444;
    case CFile::ACCESS_WRITE:
        return 0666;
    case CFile::ACCESS_EXECUTE:
        return 0777;
    default:
        // 0 permissions and PROT_NONE, used for values outside the enum.
        return 0;
    }
}

int Protection(CFile::Access_e access)
{
    switch (access)
    {
    case CFile::ACCESS_READ:
        return PROT_READ;
    case CFile::ACCESS_WRITE:
        return PROT_READ | PROT_WRITE;
    case CFile::ACCESS_EXECUTE:
        return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
        return PROT_NONE;
    }
}

const char* StreamMode(CBufferedFile::Mode_e mode)
{
    switch (mode)
    {
    case CBufferedFile::MODE_READ_WRITE:
        return "r+b";
    case CBufferedFile::MODE_APPEND:
        return "ab";
    case CBufferedFile::MODE_WRITE:
        return "wb";
    case CBufferedFile::MODE_READ:
    default:
        return "rb";
    }
}

} // namespace

// ---- CFile ----

CFile::CFile()
    : m_pFd(new int(-1))
    , m_Access(ACCESS_READ)
{
}

// The result of Open is dropped here; check IsValid after constructing.
CFile::CFile(const std::string& path, Mode_e mode, Access_e access, bool sync)
    : CFile()
{
    Open(path, mode, access, sync);
}

CFile::~CFile()
{
    Close();
}

bool CFile::Open(const std::string& path, Mode_e mode, Access_e access, bool sync)
{
    // An open file is not replaced; Close it first.
    if (IsValid())
        return false;
    int flags = OpenFlags(mode) | O_CLOEXEC;
    if (sync)
        flags |= O_SYNC;
    *m_pFd = open(path.c_str(), flags, Permissions(access));
    // Recorded even when the open failed.
    m_Access = access;
    return IsValid();
}

void CFile::Close()
{
    if (!IsValid())
        return;
    close(*m_pFd);
    *m_pFd = -1;
}

unsigned long CFile::Read(CSlice<unsigned char>& buffer)
{
    if (!IsValid() || buffer.GetSize() == 0)
        return 0;
    const ssize_t got = read(*m_pFd, buffer.GetData(), buffer.GetSize());
    // An error and the end of the file both give 0, and a count below the slice size is possible.
    return got > 0 ? static_cast<unsigned long>(got) : 0;
}

unsigned long CFile::Write(const CSlice<unsigned char>& buffer)
{
    if (!IsValid() || buffer.GetSize() == 0)
        return 0;
    const ssize_t put = write(*m_pFd, buffer.GetData(), buffer.GetSize());
    return put > 0 ? static_cast<unsigned long>(put) : 0;
}

bool CFile::Flush()
{
    return IsValid() && fsync(*m_pFd) == 0;
}

long CFile::GetOffset()
{
    // Moving 0 from the current position reports that position.
    return Seek(0);
}

long CFile::Seek(long offset)
{
    return IsValid() ? static_cast<long>(lseek(*m_pFd, offset, SEEK_CUR)) : -1;
}

long CFile::SeekBegin(long offset)
{
    return IsValid() ? static_cast<long>(lseek(*m_pFd, offset, SEEK_SET)) : -1;
}

long CFile::SeekEnd(long offset)
{
    return IsValid() ? static_cast<long>(lseek(*m_pFd, offset, SEEK_END)) : -1;
}

long CFile::GetSize()
{
    // At offset 100 in a 4096-byte file: here is 100, SeekEnd returns 4096, and SeekBegin(100)
    // moves back.
    const long here = GetOffset();
    if (here < 0)
        return -1;
    const long size = SeekEnd(0);
    SeekBegin(here);
    return size;
}

bool CFile::IoControl(unsigned int request, void* argument)
{
    return IsValid() && ioctl(*m_pFd, request, argument) != -1;
}

// ---- CBufferedFile ----

CBufferedFile::CBufferedFile()
    : m_pStream(nullptr)
{
}

CBufferedFile::CBufferedFile(const std::string& path, Mode_e mode, unsigned long bufferSize)
    : CBufferedFile()
{
    Open(path, mode, bufferSize);
}

CBufferedFile::~CBufferedFile()
{
    Close();
}

bool CBufferedFile::Open(const std::string& path, Mode_e mode, unsigned long bufferSize)
{
    if (IsValid())
        return false;
    m_pStream = fopen(path.c_str(), StreamMode(mode));
    if (m_pStream == nullptr)
        return false;
    // The C library ignores the size when it allocates the buffer itself, so the stream gets
    // one of ours.
    if (bufferSize > 0)
        m_Buffer.reset(new char[bufferSize]);
    // Must come before any I/O on the stream. The buffer must outlive the stream, which is why
    // Close frees it only after fclose.
    setvbuf(m_pStream, m_Buffer.get(), _IOFBF, bufferSize);
    return true;
}

void CBufferedFile::Close()
{
    if (m_pStream == nullptr)
        return;
    fclose(m_pStream);
    m_pStream = nullptr;
    m_Buffer.reset();
}

unsigned long CBufferedFile::Read(CSlice<unsigned char>& buffer)
{
    if (!IsValid() || buffer.GetSize() == 0)
        return 0;
    // With an element size of 1, fread's count is in bytes.
    return fread(buffer.GetData(), 1, buffer.GetSize(), m_pStream);
}

unsigned long CBufferedFile::Write(const CSlice<unsigned char>& buffer)
{
    if (!IsValid() || buffer.GetSize() == 0)
        return 0;
    return fwrite(buffer.GetData(), 1, buffer.GetSize(), m_pStream);
}

bool CBufferedFile::Flush()
{
    return IsValid() && fflush(m_pStream) == 0;
}

long CBufferedFile::GetOffset()
{
    // 0 when closed, unlike CFile, which returns -1.
    return IsValid() ? ftell(m_pStream) : 0;
}

long CBufferedFile::GetSize()
{
    if (!IsValid())
        return 0;
    const long here = ftell(m_pStream);
    fseek(m_pStream, 0, SEEK_END);
    const long size = ftell(m_pStream);
    fseek(m_pStream, here, SEEK_SET);
    return size;
}

long CBufferedFile::Seek(long offset)
{
    if (!IsValid())
        return 0;
    // The result of fseek is ignored; ftell reports where the stream actually is.
    fseek(m_pStream, offset, SEEK_CUR);
    return ftell(m_pStream);
}

long CBufferedFile::SeekBegin(long offset)
{
    if (!IsValid())
        return 0;
    fseek(m_pStream, offset, SEEK_SET);
    return ftell(m_pStream);
}

long CBufferedFile::SeekEnd(long offset)
{
    if (!IsValid())
        return 0;
    fseek(m_pStream, offset, SEEK_END);
    return ftell(m_pStream);
}

int CBufferedFile::GetFileNo() const
{
    return IsValid() ? fileno(m_pStream) : -1;
}

// ---- CMappedMem ----

CMappedMem::CMappedMem()
    : m_pAddress(nullptr)
    , m_Size(0)
{
}

CMappedMem::CMappedMem(CFile& file, unsigned long size, unsigned long offset)
    : CMappedMem()
{
    MapFile(file, size, offset);
}

CMappedMem::CMappedMem(unsigned long size, CFile::Access_e access)
    : CMappedMem()
{
    MapMemory(size, access);
}

CMappedMem::~CMappedMem()
{
    PerformUnmap();
}

bool CMappedMem::MapFile(CFile& file, unsigned long size, unsigned long offset)
{
    if (IsValid() || !file.IsValid())
        return false;
    if (size == 0)
    {
        // The whole file from the offset on: a mapping that reached past the end of the file
        // would fault on the first touch of its tail.
        const long fileSize = file.GetSize();
        // For a 1000-byte file, offset 200 maps 800 bytes, and an offset of 1000 or more fails.
        if (fileSize <= 0 || static_cast<unsigned long>(fileSize) <= offset)
            return false;
        size = static_cast<unsigned long>(fileSize) - offset;
    }
    // PerformMap reads m_Size, so it is set first and put back to 0 on failure.
    m_Size = size;
    if (!PerformMap(file, offset))
    {
        m_Size = 0;
        return false;
    }
    return true;
}

bool CMappedMem::MapMemory(unsigned long size, CFile::Access_e access)
{
    if (IsValid() || size == 0)
        return false;
    // Anonymous memory starts filled with zeros and is not backed by any file.
    void* address = mmap(nullptr, size, Protection(access), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED)
        return false;
    m_pAddress = address;
    m_Size = size;
    return true;
}

bool CMappedMem::PerformMap(const CFile& file, unsigned long offset)
{
    if (IsValid() || !file.IsValid() || m_Size == 0)
        return false;
    // mmap requires the offset to be a multiple of the page size, and the call fails otherwise.
    void* address =
        mmap(nullptr, m_Size, Protection(file.m_Access), MAP_SHARED, *file.m_pFd, static_cast<off_t>(offset));
    if (address == MAP_FAILED)
        return false;
    m_pAddress = address;
    return true;
}

void CMappedMem::PerformUnmap()
{
    if (m_pAddress == nullptr)
        return;
    // m_Size must still be the length that was mapped, so it is cleared only afterwards.
    munmap(m_pAddress, m_Size);
    m_pAddress = nullptr;
    m_Size = 0;
}

} // namespace Zu
