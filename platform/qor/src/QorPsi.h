#ifndef QOR_PSI_H
#define QOR_PSI_H

#include "QorSection.h"

#include <cstdint>
#include <vector>

namespace Qor
{
// The program association table of a complete section list.
//
// Valid when the list holds every section, each one complete, with table_id 0, the syntax
// indicator, the same transport_stream_id and version, a correct CRC and a whole number of
// program entries. Program number 0 (the network PID) is not listed among the programs; it is
// kept apart (GetNetworkPid), so every listed entry is a program with its PMT PID.
class Pat
{
public:
    static constexpr uint8_t TABLE_ID = 0x00;

    Pat() = default;
    explicit Pat(const SectionList& list);

    bool GetValid() const noexcept
    {
        return m_Valid;
    }

    uint16_t GetTransportStreamId() const noexcept
    {
        return m_TransportStreamId;
    }

    uint8_t GetVersionNumber() const noexcept
    {
        return m_Version;
    }

    uint32_t GetProgramCount() const noexcept
    {
        return static_cast<uint32_t>(m_Programs.size());
    }

    // 0 for an index out of range.
    uint16_t GetPidFromIndex(uint32_t index) const noexcept
    {
        return index < m_Programs.size() ? m_Programs[index].pid : 0;
    }

    uint16_t GetProgramNumberFromIndex(uint32_t index) const noexcept
    {
        return index < m_Programs.size() ? m_Programs[index].programNumber : 0;
    }

    // The network PID (program number 0), or 0 when the table names none.
    uint16_t GetNetworkPid() const noexcept
    {
        return m_NetworkPid;
    }

private:
    struct Program_t
    {
        uint16_t programNumber;
        uint16_t pid;
    };

    bool m_Valid = false;
    uint16_t m_TransportStreamId = 0;
    uint8_t m_Version = 0;
    uint16_t m_NetworkPid = 0;
    std::vector<Program_t> m_Programs;
};

// The program map table of one program from a complete section list.
//
// Valid when the list holds every section, each one complete, with table_id 2, the syntax
// indicator, the same program_number, a correct CRC and well-formed descriptor loops. Streams
// are listed in table order.
class Pmt
{
public:
    static constexpr uint8_t TABLE_ID = 0x02;

    struct Stream_t
    {
        uint8_t streamType;
        uint16_t pid;
        std::vector<unsigned char> descriptors; // ES_info descriptors, raw
    };

    Pmt() = default;
    explicit Pmt(const SectionList& list);

    bool GetValid() const noexcept
    {
        return m_Valid;
    }

    uint16_t GetProgramNumber() const noexcept
    {
        return m_ProgramNumber;
    }

    uint8_t GetVersionNumber() const noexcept
    {
        return m_Version;
    }

    uint16_t GetPcrPid() const noexcept
    {
        return m_PcrPid;
    }

    uint32_t GetStreamCount() const noexcept
    {
        return static_cast<uint32_t>(m_Streams.size());
    }

    // 0 for an index out of range.
    uint16_t GetStreamPid(uint32_t index) const noexcept
    {
        return index < m_Streams.size() ? m_Streams[index].pid : 0;
    }

    uint8_t GetStreamType(uint32_t index) const noexcept
    {
        return index < m_Streams.size() ? m_Streams[index].streamType : 0;
    }

    const std::vector<Stream_t>& GetStreams() const noexcept
    {
        return m_Streams;
    }

    // program_info descriptors, raw.
    const std::vector<unsigned char>& GetProgramDescriptors() const noexcept
    {
        return m_ProgramDescriptors;
    }

private:
    bool m_Valid = false;
    uint16_t m_ProgramNumber = 0;
    uint8_t m_Version = 0;
    uint16_t m_PcrPid = 0x1FFF;
    std::vector<unsigned char> m_ProgramDescriptors;
    std::vector<Stream_t> m_Streams;
};
} // namespace Qor

#endif
