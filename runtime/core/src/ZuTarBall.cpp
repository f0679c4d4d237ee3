#include "ZuTarBall.h"

#include <climits>
#include <cstring>

namespace
{
const uint32_t NAME_LENGTH = 100;
const uint32_t SIZE_OFFSET = 124;
const uint32_t SIZE_LENGTH = 12;
const uint32_t MAGIC_OFFSET = 257;
const char MAGIC[] = "ustar"; // "ustar\0" (POSIX) and "ustar " (GNU) alike

bool IsOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

// The size field is read within its own 12 bytes: a field without terminator ends there.
uint32_t ParseSizeField(const char* field)
{
    char text[SIZE_LENGTH + 1];
    std::memcpy(text, field, SIZE_LENGTH);
    text[SIZE_LENGTH] = '\0';
    return Zu::CTarBall::OctStr2DecInt(text);
}
} // namespace

namespace Zu
{

CTarBall::CTarBall(const std::string& path)
    : m_File()
    , m_Mapping()
    , m_Offset(0)
    , m_pHeader(nullptr)
    , m_pData(nullptr)
    , m_pStart(nullptr)
    , m_Size(0)
    , m_Padding(0)
    , m_FileSize(0)
    , m_Status(STATUS_OK)
{
    if (!m_File.Open(path, CFile::MODE_READ, CFile::ACCESS_READ, false))
    {
        m_Status = STATUS_OPEN_FAILED;
        return;
    }
    if (!m_Mapping.MapFile(m_File, 0, 0))
    {
        m_Status = STATUS_MAP_FAILED;
        return;
    }
    if (m_Mapping.GetSize() > UINT32_MAX)
    {
        m_Mapping.PerformUnmap();
        m_Status = STATUS_MAP_FAILED;
        return;
    }
    m_pStart = static_cast<const unsigned char*>(m_Mapping.GetPointer());
    m_Size = static_cast<uint32_t>(m_Mapping.GetSize());
    if (GetRecord() != 0)
    {
        m_Status = STATUS_NOT_USTAR;
    }
}

CTarBall::~CTarBall()
{
    m_Mapping.PerformUnmap();
    m_File.Close();
}

bool CTarBall::IsFileOk() const
{
    return m_Mapping.IsValid() && m_Status == STATUS_OK;
}

int CTarBall::GetRecord()
{
    if (m_pStart == nullptr || m_Offset < 0 || static_cast<uint64_t>(m_Offset) + BLOCK_SIZE > m_Size)
    {
        return -1;
    }
    const char* header = reinterpret_cast<const char*>(m_pStart + m_Offset);
    if (std::memcmp(header + MAGIC_OFFSET, MAGIC, sizeof(MAGIC) - 1) != 0)
    {
        return -1;
    }
    const uint32_t size = ParseSizeField(header + SIZE_OFFSET);
    // A member cut off by the end of the file is not handed out: its data would reach
    // past the mapping.
    if (static_cast<uint64_t>(m_Offset) + BLOCK_SIZE + size > m_Size)
    {
        return -1;
    }
    m_pHeader = header;
    m_FileSize = size;
    m_Padding = (size % BLOCK_SIZE) == 0 ? 0 : BLOCK_SIZE - (size % BLOCK_SIZE);
    m_pData = m_pStart + m_Offset + BLOCK_SIZE;
    return 0;
}

int CTarBall::NextFile()
{
    if (m_pHeader == nullptr)
    {
        return -1;
    }
    const uint64_t next = static_cast<uint64_t>(m_Offset) + BLOCK_SIZE + m_FileSize + m_Padding;
    if (next >= m_Size || next > static_cast<uint64_t>(INT_MAX))
    {
        return -1;
    }
    const int64_t previous = m_Offset;
    m_Offset = static_cast<int64_t>(next);
    if (GetRecord() != 0)
    {
        // Stay wholly on the member we have: offset and header keep agreeing.
        m_Offset = previous;
        return -2;
    }
    return static_cast<int>(m_Offset);
}

int CTarBall::Rewind()
{
    m_Offset = 0;
    return GetRecord() == 0 ? 0 : -1;
}

const unsigned char* CTarBall::Find(const std::string& name)
{
    if (m_pHeader == nullptr)
    {
        return nullptr;
    }
    for (;;)
    {
        const size_t length = strnlen(m_pHeader, NAME_LENGTH);
        if (length == 0)
        {
            break;
        }
        if (name.size() == length && std::memcmp(m_pHeader, name.data(), length) == 0)
        {
            return m_pData;
        }
        if (NextFile() < 0)
        {
            break;
        }
    }
    Rewind();
    return nullptr;
}

uint32_t CTarBall::OctStr2DecInt(const char* text)
{
    uint32_t value = 0;
    if (text == nullptr)
    {
        return value;
    }
    while (*text == ' ')
    {
        ++text;
    }
    for (; IsOctalDigit(*text); ++text)
    {
        // Beyond 32 bits the value stays at the largest one, which no member of an archive
        // below 4 GiB can have, rather than wrapping to a small size.
        if (value > (UINT32_MAX >> 3))
        {
            return UINT32_MAX;
        }
        value = value * 8 + static_cast<uint32_t>(*text - '0');
    }
    return value;
}

} // namespace Zu
