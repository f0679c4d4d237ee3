#ifndef ZU_TAR_BALL_H
#define ZU_TAR_BALL_H

// Reads the members of a ustar (or GNU) tar archive in place: the archive is mapped read only
// and members are handed out as pointers into the mapping, never copied. Archives must be below
// 4 GiB. No read ever goes past the end of the mapping, whatever the archive holds.
#include "ZuFile.h"

#include <cstdint>
#include <string>

namespace Zu
{

class CTarBall
{
public:
    enum Status_e
    {
        STATUS_OK = 0,
        STATUS_OPEN_FAILED = -2, // the file cannot be opened
        STATUS_MAP_FAILED = -3,  // it cannot be mapped (also: empty, or 4 GiB and more)
        STATUS_NOT_USTAR = -4,   // the first header is not a ustar header
    };

    static const uint32_t BLOCK_SIZE = 512;

    explicit CTarBall(const std::string& path);
    ~CTarBall();

    CTarBall(const CTarBall&) = delete;
    CTarBall& operator=(const CTarBall&) = delete;

    int GetStatus() const { return m_Status; }
    bool IsFileOk() const;

    // The current header; its first bytes are the member's name, zero-terminated unless the
    // name fills all of its 100 bytes. Null when the archive is not usable.
    const char* GetCurrFile() const { return m_pHeader; }
    // The current member's data inside the mapping, GetFileSize() bytes.
    const unsigned char* GetFileOffset() const { return m_pData; }
    uint32_t GetFileSize() const { return m_FileSize; }

    // The new header's offset; -1 at the end of the archive; -2 when the block there is not a
    // ustar header, or its member would reach past the end of the file.
    int NextFile();
    // Back to the first member: 0, or -1 when it cannot be read.
    int Rewind();
    // Searches from the current member on. On a match the reader stays on that member; without
    // one it rewinds and gives null.
    const unsigned char* Find(const std::string& name);

    // Reads the header at the current offset: 0, or -1 when it is not a complete ustar header
    // whose member lies inside the file. The reader's member is unchanged on failure.
    int GetRecord();

    // The value of an octal number field: leading blanks are skipped and the digits end at the
    // first character that is no octal digit (the zero byte or blank that closes the field).
    // A value beyond 32 bits gives 4294967295.
    static uint32_t OctStr2DecInt(const char* text);

private:
    CFile m_File;
    CMappedMem m_Mapping;
    int64_t m_Offset;        // of the current header
    const char* m_pHeader;
    const unsigned char* m_pData;
    const unsigned char* m_pStart;
    uint32_t m_Size;         // of the archive
    uint32_t m_Padding;      // after the current member's data, up to the next block
    uint32_t m_FileSize;     // of the current member
    int32_t m_Status;
};

} // namespace Zu

#endif
