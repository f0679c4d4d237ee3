#pragma once
// What the NDI endpoint tests share: a private stand-in directory with the server parts and an
// NDI module on the test's Redis, an H.264 + AAC stream made by ffmpeg and cut into access
// units, and the stand-in's tool as a sender of another process.

#include "EndpointTestSupport.h"
#include "SdkTestSupport.h"

#include "NdiSdkModule.h"

#include "QorAccessUnit.h"
#include "QorAnnexB.h"
#include "QorCodecInfo.h"

#include "TestSupport/TestProcess.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace NdiTest
{
typedef std::vector<unsigned char> Bytes;

inline std::string Binary(const std::string& name)
{
    const char* dir = std::getenv("QOR_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/bin/" + name;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Zu::CSlice<unsigned char> Slice(const Bytes& bytes)
{
    Zu::CSlice<unsigned char> slice(bytes.size());
    std::copy(bytes.begin(), bytes.end(), slice.GetData());
    return slice;
}

// The stand-in directory (NDI_STANDIN_DIR), the server parts and the NDI module of the server.
class Fixture : public ::testing::Test
{
protected:
    // Each case starts from an empty Redis: a record of an earlier case with the same id would
    // otherwise show in this one's statuses, or not, by how long that record lived.
    Fixture()
        : m_pParts((TestSupport::RedisCli({"FLUSHALL"}), new EndpointTest::ServerParts()))
        , m_Context(m_pParts->m_Context)
    {
        m_Context.ndiModule = std::make_shared<NdiSdkModule>();
    }

    ~Fixture() override
    {
        m_Context.ndiModule.reset();
        m_pParts.reset();
    }

    // A stream made by ffmpeg: `seconds` of 160x120 H.264 at 25 frames a second (no B-frames,
    // a key frame every second, a delimiter before each unit) and of stereo AAC at 48 kHz.
    void MakeStream(int seconds, std::string& video, std::string& audio)
    {
        video = m_Directory.Path() + "/in.h264";
        audio = m_Directory.Path() + "/in.aac";
        const std::string duration = std::to_string(seconds);
        ASSERT_EQ(0, TestSupport::Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                       "sine=frequency=1000:sample_rate=48000", "-map", "0:v", "-t", duration, "-g",
                                       "25", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-bf",
                                       "0", "-x264-params", "aud=1", "-f", "h264", video, "-map", "1:a", "-t",
                                       duration, "-c:a", "aac", "-b:a", "64k", "-ac", "2", "-f", "adts", audio}));
    }

    // The access units of an H.264 byte stream, with 25 Hz times (90 kHz ticks, as 27 MHz).
    static std::vector<Qor::AccessUnit> VideoUnits(const Bytes& stream)
    {
        std::vector<Qor::AnnexB::Nal_t> nals;
        Qor::AnnexB::FindNals(stream.data(), stream.size(), nals);
        std::vector<Qor::AnnexB::AccessUnitRange_t> ranges;
        Qor::AnnexB::SplitAccessUnits(stream.data(), nals, false, ranges);
        std::vector<Qor::AccessUnit> units;
        for (size_t i = 0; i < ranges.size(); ++i)
        {
            const Qor::AnnexB::Nal_t& first = nals[ranges[i].first];
            const Qor::AnnexB::Nal_t& last = nals[ranges[i].end - 1];
            const uint64_t begin = first.offset - first.startLength;
            const Bytes bytes(stream.begin() + static_cast<long>(begin),
                              stream.begin() + static_cast<long>(last.offset + last.size));
            const Qor::Pcr time(static_cast<uint64_t>(90000 + i * 3600) * 300);
            units.emplace_back(Slice(bytes), time, time);
        }
        return units;
    }

    SdkTest::StandinDirectory m_Directory;
    std::unique_ptr<EndpointTest::ServerParts> m_pParts;
    ServerContext& m_Context;
};

// The NAL unit types of a byte stream, in order.
inline std::vector<uint8_t> NalTypes(const unsigned char* data, uint64_t size)
{
    std::vector<Qor::AnnexB::Nal_t> nals;
    Qor::AnnexB::FindNals(data, size, nals);
    std::vector<uint8_t> types;
    for (const Qor::AnnexB::Nal_t& nal : nals)
    {
        types.push_back(Qor::AnnexB::AvcNalType(data[nal.offset]));
    }
    return types;
}
} // namespace NdiTest
