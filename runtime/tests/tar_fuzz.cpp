// Feeds arbitrary bytes to the tar reader as an archive file and walks it every way it can be
// walked, touching every byte of every member it hands out: a read past the file faults.
#include "ZuTarBall.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
int g_Fd = -1;

std::string ArchivePath(const uint8_t* data, size_t size)
{
    if (g_Fd < 0)
    {
        g_Fd = memfd_create("tar_fuzz", 0);
    }
    if (ftruncate(g_Fd, 0) != 0 || pwrite(g_Fd, data, size, 0) != static_cast<ssize_t>(size))
    {
        return std::string();
    }
    return "/proc/self/fd/" + std::to_string(g_Fd);
}

// The member lies inside the archive; its bytes are all read.
void Check(const Zu::CTarBall& tar, int64_t offset, size_t size)
{
    const char* start = tar.GetCurrFile() - offset;
    const char* data = reinterpret_cast<const char*>(tar.GetFileOffset());
    if (offset < 0 || data < start || data + tar.GetFileSize() > start + size)
    {
        __builtin_trap();
    }
    unsigned sum = 0;
    for (uint32_t i = 0; i < tar.GetFileSize(); ++i)
    {
        sum += static_cast<unsigned char>(data[i]);
    }
    for (size_t i = 0; i < 100 && tar.GetCurrFile()[i] != '\0'; ++i)
    {
        sum += static_cast<unsigned char>(tar.GetCurrFile()[i]);
    }
    volatile unsigned sink = sum;
    (void)sink;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = ArchivePath(data, size);
    if (path.empty())
    {
        return 0;
    }
    Zu::CTarBall tar(path);
    if (!tar.IsFileOk())
    {
        return 0;
    }
    int64_t offset = 0;
    Check(tar, offset, size);
    std::string firstName(tar.GetCurrFile(), strnlen(tar.GetCurrFile(), 100));
    for (int steps = 0; steps < 100000; ++steps)
    {
        const int next = tar.NextFile();
        if (next < 0)
        {
            break;
        }
        if (next <= offset)
        {
            __builtin_trap(); // the walk must move forward
        }
        offset = next;
        Check(tar, offset, size);
    }
    const std::string lastName(tar.GetCurrFile(), strnlen(tar.GetCurrFile(), 100));
    if (tar.Rewind() != 0)
    {
        __builtin_trap();
    }
    tar.Find(lastName);
    tar.Find(firstName);
    tar.Find("missing");
    return 0;
}
