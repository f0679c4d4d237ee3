// Capture files come from anywhere: read whatever the fuzzer makes through PcapNetFile, into
// frames of several buffer sizes (each exactly as large as it says, so the address sanitizer
// sees any write past one), and seek about in it.

#include "PcapNetFile.h"

#include "QorEthFrame.h"

#include "ZuPrintf.h"
#include "ZuSlice.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace
{
int Silent(const char*, ...)
{
    return 0;
}

const std::string& TempPath()
{
    static const std::string path = "/tmp/qor-pcap-fuzz-" + std::to_string(getpid()) + ".pcap";
    return path;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
    {
        return false;
    }
    const bool written = size == 0 || fwrite(data, 1, size, file) == size;
    return fclose(file) == 0 && written;
}

// Capacities from a whole jumbo frame with a made-up header down to none at all.
const unsigned long CAPACITIES[] = {PcapNetFile::MAX_PACKET_SIZE + Qor::EthFrame::HEADER_SIZE,
                                    PcapNetFile::MAX_PACKET_SIZE, 1514, 64, 20, 14, 1};

void ReadSome(PcapNetFile& file, size_t limit, size_t& turn)
{
    for (size_t i = 0; i < limit; ++i)
    {
        const size_t which = turn++ % (sizeof(CAPACITIES) / sizeof(CAPACITIES[0]) + 1);
        Qor::EthFrame frame;
        if (which < sizeof(CAPACITIES) / sizeof(CAPACITIES[0]))
        {
            frame = Qor::EthFrame(Zu::CSlice<unsigned char>(CAPACITIES[which]), 0);
        }
        if (!file.Read(frame) && which == 0)
        {
            return;
        }
        (void)file.GetPosition();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool silenced = (Zu::Init(&Silent), true);
    (void)silenced;
    if (!WriteFile(TempPath(), data, size))
    {
        return 0;
    }
    PcapNetFile file;
    if (!file.ConfigureFile(TempPath(), Qor::NetFile::NET_FILE_MODE_READ, 0))
    {
        return 0;
    }
    // Every packet record takes at least 16 bytes of the input.
    const size_t limit = 8 + size / 16;
    size_t turn = size;
    ReadSome(file, limit, turn);
    const unsigned long duration = file.GetDuration();
    if (duration != 0)
    {
        file.SeekBegin(duration / 2);
        ReadSome(file, limit, turn);
        file.SeekBegin(duration - 1);
        ReadSome(file, 4, turn);
    }
    file.SeekBegin(0);
    ReadSome(file, limit, turn);
    return 0;
}
