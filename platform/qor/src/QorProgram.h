#ifndef QOR_PROGRAM_H
#define QOR_PROGRAM_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Qor
{
// One program of a transport stream as the demultiplexer announces it and the generator
// carries it.
//
// Stream kinds are the framework's own values, not stream_type: see StreamKind_e and
// GetStreamKind / GetStreamType. The PMT PID and PCR PID 0 let the generator choose (the PMT
// on 0x1000 + program index, the PCR on the first video stream); the demultiplexer fills in
// what it found.
struct Program
{
    enum StreamKind_e : uint32_t
    {
        STREAM_KIND_UNKNOWN = 0,
        STREAM_KIND_MPEG1_VIDEO = 1,  // stream_type 0x01
        STREAM_KIND_MPEG2_VIDEO = 2,  // 0x02
        STREAM_KIND_AAC_LATM = 3,     // 0x11
        STREAM_KIND_AAC_ADTS = 4,     // 0x0F, AAC LC and main
        STREAM_KIND_HE_AAC_ADTS = 5,  // 0x0F, HE-AAC v2 in ADTS
        STREAM_KIND_MPEG_AUDIO = 6,   // 0x03, 0x04
        STREAM_KIND_AC3 = 7,          // 0x81
        STREAM_KIND_EAC3 = 8,         // 0x87
        STREAM_KIND_SMPTE302M = 9,    // 0x06 with the BSSD registration
        STREAM_KIND_PRIVATE_DATA = 10,// 0x06
        STREAM_KIND_METADATA = 11,    // 0x15
        STREAM_KIND_H264 = 12,        // 0x1B
        STREAM_KIND_H265 = 13         // 0x24
    };

    // Service types of the program.
    enum ServiceType_e : uint32_t
    {
        SERVICE_TYPE_UNKNOWN = 0,
        SERVICE_TYPE_TELEVISION = 1,
        SERVICE_TYPE_RADIO = 2
    };

    struct Stream_t
    {
        uint32_t pid = 0;
        uint32_t kind = STREAM_KIND_UNKNOWN;
        std::vector<unsigned char> descriptors; // ES_info descriptors, raw

        bool operator==(const Stream_t& other) const
        {
            return pid == other.pid && kind == other.kind && descriptors == other.descriptors;
        }
        bool operator!=(const Stream_t& other) const
        {
            return !(*this == other);
        }
    };

    uint32_t programNumber = 0;
    uint32_t serviceType = SERVICE_TYPE_TELEVISION;
    uint16_t pmtPid = 0;
    uint32_t pcrPid = 0;
    std::vector<unsigned char> descriptors; // program_info descriptors, raw
    std::vector<std::string> texts;         // service provider, service name
    std::vector<Stream_t> streams;          // in PMT order

    bool operator==(const Program& other) const
    {
        return programNumber == other.programNumber && serviceType == other.serviceType &&
               pmtPid == other.pmtPid && pcrPid == other.pcrPid && descriptors == other.descriptors &&
               texts == other.texts && streams == other.streams;
    }
    bool operator!=(const Program& other) const
    {
        return !(*this == other);
    }
};

// The stream kind of a PMT stream_type (with its ES_info descriptors for the private types).
uint32_t GetStreamKind(uint8_t streamType, const std::vector<unsigned char>& descriptors);

// The stream_type that carries a stream kind (0 for an unknown kind).
uint8_t GetStreamType(uint32_t kind);

// A text that names every field of every program of the map, in key order: two maps give the
// same text exactly when their contents are equal.
std::string GetProgramMapString(const std::map<unsigned int, Program>& programs);
} // namespace Qor

#endif
