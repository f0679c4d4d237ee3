#ifndef QOR_TEST_DATA_H
#define QOR_TEST_DATA_H

// Reading the committed transport-stream fixture and cutting simple sections out of it.

#include "QorSection.h"
#include "QorTsPacket.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace QorTest
{
inline std::string DataPath(const std::string& name)
{
    const char* root = std::getenv("QOR_SOURCE_DIR");
    if (root != nullptr)
    {
        const std::string path = std::string(root) + "/platform/qor/tests/data/" + name;
        if (FILE* file = std::fopen(path.c_str(), "rb"))
        {
            std::fclose(file);
            return path;
        }
    }
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/data/" + name;
}

// The whole file as one slice (empty when it cannot be read).
inline Zu::CSlice<unsigned char> ReadFile(const std::string& path)
{
    std::vector<unsigned char> bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb"))
    {
        unsigned char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        {
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        std::fclose(file);
    }
    return Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size());
}

// The packets of a file, each a view of the file's buffer.
inline std::vector<Qor::TsPacket> Packets(const Zu::CSlice<unsigned char>& file)
{
    std::vector<Qor::TsPacket> packets;
    for (uint64_t pos = 0; pos + Qor::TsPacket::SIZE <= file.GetSize(); pos += Qor::TsPacket::SIZE)
    {
        packets.emplace_back(file.SubSlice(pos, Qor::TsPacket::SIZE));
    }
    return packets;
}

// The first section that starts and ends inside one packet of the PID (enough for the small
// tables of the fixture).
inline Qor::Section FirstSection(const std::vector<Qor::TsPacket>& packets, uint16_t pid)
{
    for (const Qor::TsPacket& packet : packets)
    {
        if (packet.GetPid() != pid || !packet.GetPayloadUnitStartIndicator() || packet.GetPayloadSize() < 4)
        {
            continue;
        }
        Zu::CSlice<unsigned char> payload = packet.GetPayload();
        const uint64_t start = 1 + payload[0];
        Zu::CSlice<unsigned char> rest = payload.SubSlice(start, payload.GetSize() - start);
        return Qor::Section(rest, true);
    }
    return Qor::Section();
}
} // namespace QorTest

#endif
