/*
 * Maps PMT stream_type codes to the Program stream kinds and back, and renders a whole program map
 * as one text. GetStreamKind decides from the stream_type alone, except for type 0x06, where it
 * walks the ES_info descriptors looking for a BSSD registration. GetProgramMapString prints each
 * program's numbers, hex descriptors, length-prefixed texts and streams, so comparing two strings
 * compares two maps.
 */
#include "QorProgram.h"

#include <cstdio>

namespace Qor
{
namespace
{
// The registration descriptor (tag 5) with the format identifier "BSSD" marks SMPTE 302M.
bool HasBssdRegistration(const std::vector<unsigned char>& descriptors)
{
    // Each descriptor is a tag byte, a length byte and that many body bytes; pos always sits on a
    // tag.
    size_t pos = 0;
    while (pos + 2 <= descriptors.size())
    {
        const unsigned char tag = descriptors[pos];
        const size_t length = descriptors[pos + 1];
        // A descriptor whose declared body runs past the end stops the search with false rather
        // than reading beyond the vector.
        if (pos + 2 + length > descriptors.size())
        {
            return false;
        }
        // The length >= 4 test keeps the reads at pos+2 to pos+5 inside the descriptor, which the
        // check above keeps inside the vector.
        if (tag == 0x05 && length >= 4 && descriptors[pos + 2] == 'B' && descriptors[pos + 3] == 'S' &&
            descriptors[pos + 4] == 'S' && descriptors[pos + 5] == 'D')
        {
            return true;
        }
        pos += 2 + length;
    }
    return false;
}

void AppendHex(std::string& out, const std::vector<unsigned char>& bytes)
{
    // Two hex digits and the terminating NUL; byte 0x0A appends "0a", and an empty vector appends
    // nothing.
    char hex[3];
    for (unsigned char byte : bytes)
    {
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        out += hex;
    }
}

// Texts are written with their length first, so no text can imitate a field boundary.
void AppendText(std::string& out, const std::string& text)
{
    // For example "abc" appends "3:abc" and an empty text appends "0:".
    out += std::to_string(text.size());
    out += ':';
    out += text;
}
} // namespace

uint32_t GetStreamKind(uint8_t streamType, const std::vector<unsigned char>& descriptors)
{
    switch (streamType)
    {
    case 0x01:
        return Program::STREAM_KIND_MPEG1_VIDEO;
    case 0x02:
        return Program::STREAM_KIND_MPEG2_VIDEO;
    case 0x03:
    case 0x04:
        return Program::STREAM_KIND_MPEG_AUDIO;
    case 0x06:
        return HasBssdRegistration(descriptors) ? Program::STREAM_KIND_SMPTE302M : Program::STREAM_KIND_PRIVATE_DATA;
    case 0x0F:
        return Program::STREAM_KIND_AAC_ADTS;
    case 0x11:
        return Program::STREAM_KIND_AAC_LATM;
    case 0x15:
        return Program::STREAM_KIND_METADATA;
    case 0x1B:
        return Program::STREAM_KIND_H264;
    case 0x24:
        return Program::STREAM_KIND_H265;
    case 0x81:
        return Program::STREAM_KIND_AC3;
    case 0x87:
        return Program::STREAM_KIND_EAC3;
    default:
        return Program::STREAM_KIND_UNKNOWN;
    }
}

uint8_t GetStreamType(uint32_t kind)
{
    switch (kind)
    {
    case Program::STREAM_KIND_MPEG1_VIDEO:
        return 0x01;
    case Program::STREAM_KIND_MPEG2_VIDEO:
        return 0x02;
    case Program::STREAM_KIND_AAC_LATM:
        return 0x11;
    case Program::STREAM_KIND_AAC_ADTS:
    // Both AAC kinds share 0x0F, so an HE-AAC stream comes back from GetStreamKind as
    // STREAM_KIND_AAC_ADTS; likewise MPEG audio read from 0x03 is written as 0x04.
    case Program::STREAM_KIND_HE_AAC_ADTS:
        return 0x0F;
    case Program::STREAM_KIND_MPEG_AUDIO:
        return 0x04;
    case Program::STREAM_KIND_AC3:
        return 0x81;
    case Program::STREAM_KIND_EAC3:
        return 0x87;
    case Program::STREAM_KIND_SMPTE302M:
    case Program::STREAM_KIND_PRIVATE_DATA:
        // Both map to 0x06; only a BSSD registration in the stream's descriptors lets
        // GetStreamKind tell them apart again.
        return 0x06;
    case Program::STREAM_KIND_METADATA:
        return 0x15;
    case Program::STREAM_KIND_H264:
        return 0x1B;
    case Program::STREAM_KIND_H265:
        return 0x24;
    default:
        return 0;
    }
}

std::string GetProgramMapString(const std::map<unsigned int, Program>& programs)
{
    std::string out;
    // std::map iterates in key order, and the key is printed apart from programNumber because
    // nothing here makes the two equal.
    for (const auto& entry : programs)
    {
        const Program& program = entry.second;
        out += "program ";
        out += std::to_string(entry.first);
        out += " number ";
        out += std::to_string(program.programNumber);
        out += " service ";
        out += std::to_string(program.serviceType);
        out += " pmt ";
        out += std::to_string(program.pmtPid);
        out += " pcr ";
        out += std::to_string(program.pcrPid);
        out += " descriptors ";
        AppendHex(out, program.descriptors);
        // Each text follows a space, so the texts "a" and "b" print " texts 1:a 1:b".
        out += " texts";
        for (const std::string& text : program.texts)
        {
            out += ' ';
            AppendText(out, text);
        }
        for (const Program::Stream_t& stream : program.streams)
        {
            out += " | stream pid ";
            out += std::to_string(stream.pid);
            out += " kind ";
            out += std::to_string(stream.kind);
            out += " descriptors ";
            AppendHex(out, stream.descriptors);
        }
        // A stream with pid 256, kind 12 and no descriptors prints " | stream pid 256 kind 12
        // descriptors " before this terminator.
        out += ";\n";
    }
    return out;
}
} // namespace Qor
