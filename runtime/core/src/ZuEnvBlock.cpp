/*
 * Keeps environment entries in a map ordered by name. Every way in — the process environment, a
 * file, a text, a pointer list or a block — passes each piece to SplitAdd. SplitAdd splits at the
 * first "=" and then calls SetValue, so the same rules for empty names and values apply
 * everywhere. A later duplicate name replaces the earlier one. Serialize and GetSerializedSize
 * walk the same map, so the size matches the bytes written.
 */
#include "ZuEnvBlock.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace Zu
{

CEnvBlock::CEnvBlock(bool readEnvironment)
{
    if (readEnvironment && environ != nullptr)
    {
        Deserialize(environ);
    }
}

CEnvBlock::CEnvBlock(const char* path)
{
    if (path == nullptr)
    {
        return;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return;
    }
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_size > 0)
    {
        const size_t size = static_cast<size_t>(info.st_size);
        // One extra byte holds the terminator added after a complete read.
        std::unique_ptr<char[]> buffer(new char[size + 1]);
        size_t done = 0;
        while (done < size)
        {
            const ssize_t count = read(fd, buffer.get() + done, size - done);
            // An error or an early end stops reading. The entries are taken only when the full
            // size arrived.
            if (count <= 0)
            {
                break;
            }
            done += static_cast<size_t>(count);
        }
        if (done == size)
        {
            buffer[size] = '\0';
            // Converting through a char pointer drops everything after the first zero byte in the
            // file.
            Deserialize(std::string(buffer.get()), '\n');
        }
    }
    close(fd);
}

CEnvBlock::CEnvBlock(unsigned char* text)
{
    if (text != nullptr)
    {
        Deserialize(std::string(reinterpret_cast<const char*>(text)), '\n');
    }
}

CEnvBlock::~CEnvBlock()
{
    EmptyList();
}

std::string CEnvBlock::GetValue(const std::string& name, const std::string& defaultValue) const
{
    const auto found = m_Entries.find(name);
    if (found == m_Entries.end())
    {
        return defaultValue;
    }
    return std::string(found->second.c_str());
}

void CEnvBlock::SetValue(const std::string& name, const std::string& value)
{
    if (name.empty() || value.empty())
    {
        return;
    }
    // operator[] adds the name or overwrites its value.
    m_Entries[name] = value;
}

bool CEnvBlock::RemoveItem(std::string name)
{
    m_Entries.erase(name);
    return true;
}

void CEnvBlock::EmptyList()
{
    m_Entries.clear();
}

void CEnvBlock::SplitAdd(const std::string& entry)
{
    const size_t equals = entry.find('=');
    if (equals == std::string::npos)
    {
        return;
    }
    // "A=b=c" gives name "A" and value "b=c". "=x" and "A=" are both dropped by SetValue.
    SetValue(entry.substr(0, equals), entry.substr(equals + 1));
}

void CEnvBlock::Deserialize(const std::string& text, char separator)
{
    size_t start = 0;
    for (;;)
    {
        // "A=1\n\nB=2" gives "A=1", skips the empty piece, and takes "B=2" as the tail that has no
        // separator after it.
        const size_t end = text.find(separator, start);
        if (end == std::string::npos)
        {
            if (start < text.size())
            {
                SplitAdd(text.substr(start));
            }
            return;
        }
        if (end > start)
        {
            SplitAdd(text.substr(start, end - start));
        }
        start = end + 1;
    }
}

void CEnvBlock::Deserialize(char** list)
{
    if (list == nullptr)
    {
        return;
    }
    for (; *list != nullptr; ++list)
    {
        SplitAdd(*list);
    }
}

void CEnvBlock::Deserialize(char* block)
{
    if (block == nullptr)
    {
        return;
    }
    // A block that begins with a zero byte yields nothing. "A=1\0B=2\0\0" yields two entries.
    while (*block != '\0')
    {
        const size_t length = std::strlen(block);
        SplitAdd(std::string(block, length));
        block += length + 1;
    }
}

void CEnvBlock::Serialize(char* destination) const
{
    if (m_Entries.empty() || destination == nullptr)
    {
        return;
    }
    for (const auto& entry : m_Entries)
    {
        // Each entry is written as "NAME=value\0", with no terminator copied from the strings
        // themselves.
        std::memcpy(destination, entry.first.data(), entry.first.size());
        destination += entry.first.size();
        *destination++ = '=';
        std::memcpy(destination, entry.second.data(), entry.second.size());
        destination += entry.second.size();
        *destination++ = '\0';
    }
    *destination = '\0';
}

unsigned long CEnvBlock::GetSerializedSize() const
{
    if (m_Entries.empty())
    {
        return 0;
    }
    unsigned long size = 1;
    for (const auto& entry : m_Entries)
    {
        // {"A":"1"} gives 1 + 1 + 2 + 1 = 5: four bytes for "A=1\0" and one for the closing zero.
        size += entry.first.size() + entry.second.size() + 2;
    }
    return size;
}

} // namespace Zu
