#pragma once
// Program-specific tables written by hand, byte by byte from the standard's layout, for the
// demultiplexer's tests: long-form sections with their CRC, a PAT and a PMT.

#include "QorCrc32.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace TsTables
{
// A long-form section (the syntax indicator set, one section of its table) with its CRC.
inline std::vector<unsigned char> Section(uint8_t tableId, uint16_t idExtension, uint8_t version,
                                          const std::vector<unsigned char>& body)
{
    std::vector<unsigned char> section = {tableId,
                                          0,
                                          0,
                                          static_cast<unsigned char>(idExtension >> 8),
                                          static_cast<unsigned char>(idExtension),
                                          static_cast<unsigned char>(0xC1 | (version << 1)),
                                          0,
                                          0};
    section.insert(section.end(), body.begin(), body.end());
    const size_t length = section.size() + 4 - 3;
    section[1] = static_cast<unsigned char>(0xB0 | (length >> 8));
    section[2] = static_cast<unsigned char>(length);
    const uint32_t crc = Qor::Crc32(section.data(), section.size());
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        section.push_back(static_cast<unsigned char>(crc >> shift));
    }
    return section;
}

// The PAT of transport stream 1: {program_number, PMT PID} in table order.
inline std::vector<unsigned char> Pat(uint8_t version, const std::vector<std::pair<uint16_t, uint16_t>>& programs)
{
    std::vector<unsigned char> body;
    for (const auto& p : programs)
    {
        body.insert(body.end(), {static_cast<unsigned char>(p.first >> 8), static_cast<unsigned char>(p.first),
                                 static_cast<unsigned char>(0xE0 | (p.second >> 8)), static_cast<unsigned char>(p.second)});
    }
    return Section(0x00, 1, version, body);
}

// The PMT of program `number`, its PCR on its first stream (none without streams):
// {stream_type, PID} in table order.
inline std::vector<unsigned char> Pmt(uint16_t number, uint8_t version,
                                      const std::vector<std::pair<uint8_t, uint16_t>>& streams)
{
    const uint16_t pcr = streams.empty() ? 0x1FFF : streams.front().second;
    std::vector<unsigned char> body = {static_cast<unsigned char>(0xE0 | (pcr >> 8)), static_cast<unsigned char>(pcr), 0xF0, 0};
    for (const auto& stream : streams)
    {
        body.insert(body.end(), {stream.first, static_cast<unsigned char>(0xE0 | (stream.second >> 8)),
                                 static_cast<unsigned char>(stream.second), 0xF0, 0});
    }
    return Section(0x02, number, version, body);
}
} // namespace TsTables
