#ifndef QOR_ACCESS_UNIT_H
#define QOR_ACCESS_UNIT_H

#include "QorCodecInfo.h"
#include "QorPcr.h"
#include "ZuSlice.h"

#include <cstdint>

namespace Qor
{
// One coded access unit (a picture, or one audio frame) with its presentation and decoding
// times. The bytes are a shared slice: building a unit over part of another unit's buffer
// costs a reference, never a copy. Times are Pcr values whose base is the 90 kHz time stamp;
// an invalid decoding time means "decode at the presentation time".
class AccessUnit
{
public:
    AccessUnit() noexcept = default;

    AccessUnit(const Zu::CSlice<unsigned char>& data, const Pcr& pts, const Pcr& dts = Pcr()) noexcept
        : m_Data(data)
        , m_Pts(pts)
        , m_Dts(dts)
    {
    }

    virtual ~AccessUnit() = default;
    AccessUnit(const AccessUnit&) = default;
    AccessUnit& operator=(const AccessUnit&) = default;

    // A new object of the same kind sharing the same bytes; the caller owns it.
    virtual AccessUnit* Clone() const
    {
        return new AccessUnit(*this);
    }

    const Zu::CSlice<unsigned char>& GetData() const noexcept
    {
        return m_Data;
    }

    uint64_t GetSize() const noexcept
    {
        return m_Data.GetSize();
    }

    const Pcr& GetPts() const noexcept
    {
        return m_Pts;
    }

    const Pcr& GetDts() const noexcept
    {
        return m_Dts;
    }

    // The decoding time, or the presentation time when the unit has no decoding time.
    const Pcr& GetDecodingTime() const noexcept
    {
        return m_Dts.IsValid() ? m_Dts : m_Pts;
    }

    // Other times for the same unit (an output that keeps a time line of its own restamps its
    // copy); the kind and the bytes stay.
    void SetTimes(const Pcr& pts, const Pcr& dts) noexcept
    {
        m_Pts = pts;
        m_Dts = dts;
    }

private:
    Zu::CSlice<unsigned char> m_Data;
    Pcr m_Pts;
    Pcr m_Dts;
};

// A coded picture of H.264 or H.265 in the canonical Annex B form (QorAnnexB.h), as the
// defragmenters and RTP depacketizers of this library hand them on. Consumers that take one
// codec only can tell the two apart; a plain AccessUnit names no codec.
class AvcAu : public AccessUnit
{
public:
    AvcAu() = default;

    AvcAu(const Zu::CSlice<unsigned char>& data, const Pcr& pts, const Pcr& dts = Pcr()) noexcept
        : AccessUnit(data, pts, dts)
    {
    }

    AccessUnit* Clone() const override
    {
        return new AvcAu(*this);
    }
};

class HevcAu : public AccessUnit
{
public:
    HevcAu() = default;

    HevcAu(const Zu::CSlice<unsigned char>& data, const Pcr& pts, const Pcr& dts = Pcr()) noexcept
        : AccessUnit(data, pts, dts)
    {
    }

    AccessUnit* Clone() const override
    {
        return new HevcAu(*this);
    }
};

// An audio unit with the codec information it belongs to and a per-unit number the producer
// gives along (the sample rate, or the samples of the unit); it is stored as given.
class AudioAccessUnit : public AccessUnit
{
public:
    AudioAccessUnit() = default;

    AudioAccessUnit(const AccessUnit& unit, const AudioCodecInfo_t& info, unsigned long sampleRate)
        : AccessUnit(unit)
        , m_Info(info)
        , m_SampleRate(sampleRate)
    {
    }

    AccessUnit* Clone() const override
    {
        return new AudioAccessUnit(*this);
    }

    const AudioCodecInfo_t& GetCodecInfo() const noexcept
    {
        return m_Info;
    }

    unsigned long GetSampleRate() const noexcept
    {
        return m_SampleRate;
    }

private:
    AudioCodecInfo_t m_Info;
    unsigned long m_SampleRate = 0;
};

// One ADTS frame (AAC with its 7-byte header, 9 bytes with a CRC) as a unit. The header
// fields are read from the bytes; a unit too short for a header reads as 0.
class AdtsFrame : public AccessUnit
{
public:
    static constexpr uint32_t HEADER_SIZE = 7;
    static constexpr uint32_t HEADER_SIZE_WITH_CRC = 9;

    AdtsFrame() = default;

    AdtsFrame(const Zu::CSlice<unsigned char>& data, const Pcr& pts, const Pcr& dts = Pcr()) noexcept
        : AccessUnit(data, pts, dts)
    {
    }

    AccessUnit* Clone() const override
    {
        return new AdtsFrame(*this);
    }

    // The 12-bit sync word 0xFFF is in place.
    bool HasSyncWord() const noexcept
    {
        return Byte(0) == 0xFF && (Byte(1) & 0xF0) == 0xF0;
    }

    // protection_absent: true when the header carries no CRC.
    bool GetProtectionAbsent() const noexcept
    {
        return (Byte(1) & 0x01) != 0;
    }

    uint32_t GetHeaderSize() const noexcept
    {
        return GetProtectionAbsent() ? HEADER_SIZE : HEADER_SIZE_WITH_CRC;
    }

    // profile_ObjectType (0 main, 1 LC, 2 SSR, 3 LTP).
    uint8_t GetProfile() const noexcept
    {
        return static_cast<uint8_t>(Byte(2) >> 6);
    }

    uint8_t GetSamplingFrequencyIndex() const noexcept
    {
        return static_cast<uint8_t>((Byte(2) >> 2) & 0x0F);
    }

    // The sampling rate of the index in Hz (0 for a reserved index).
    uint32_t GetSampleRate() const noexcept;

    // number_of_raw_data_blocks_in_frame + 1: AAC frames of 1024 samples in this ADTS frame.
    uint32_t GetRawDataBlockCount() const noexcept
    {
        return static_cast<uint32_t>(Byte(6) & 0x03) + 1;
    }

    // The largest frame an ADTS header can describe (13-bit aac_frame_length).
    static constexpr uint32_t MAX_FRAME_LENGTH = 0x1FFF;

    // The sampling_frequency_index of a rate in Hz, or -1 when ADTS has none for it.
    static int GetSamplingFrequencyIndex(uint32_t sampleRate) noexcept;

    // Writes the 7-byte header (no CRC) of an ADTS frame that carries `payloadSize` bytes of raw
    // AAC described by `info`: profile, sampling frequency and channel configuration come from
    // the information (HE-AAC kinds are written as their AAC LC core at half the rate, the
    // implicit signalling of SBR), buffer fullness 0x7FF (variable rate), one raw data block.
    // False, and nothing written, when the information is not AAC, names a rate ADTS cannot
    // code, or the frame would be longer than the 13-bit frame length (logged).
    static bool WriteHeader(unsigned char* header, const AudioCodecInfo_t& info, uint64_t payloadSize);

    uint8_t GetChannelConfiguration() const noexcept
    {
        return static_cast<uint8_t>(((Byte(2) & 0x01) << 2) | (Byte(3) >> 6));
    }

    // aac_frame_length: the frame with its header, in bytes.
    uint16_t GetFrameLength() const noexcept
    {
        return static_cast<uint16_t>(((Byte(3) & 0x03) << 11) | (Byte(4) << 3) | (Byte(5) >> 5));
    }

private:
    uint8_t Byte(uint64_t index) const noexcept
    {
        return index < GetData().GetSize() ? GetData()[index] : 0;
    }
};

// A piece of one elementary stream's PES payload, as the demultiplexer delivers it per PID:
// the bytes (shared with the transport packet), the presentation time of the PES packet it
// belongs to and flags.
class Fragment
{
public:
    enum Flags_e : uint32_t
    {
        FLAG_UNIT_START = 0x01,    // the first piece of a PES packet
        FLAG_DISCONTINUITY = 0x02  // data was lost before this piece
    };

    Fragment() noexcept = default;

    Fragment(const Zu::CSlice<unsigned char>& data, const Pcr& pts, uint32_t flags = 0) noexcept
        : m_Data(data)
        , m_Pts(pts)
        , m_Flags(flags)
    {
    }

    const Zu::CSlice<unsigned char>& GetData() const noexcept
    {
        return m_Data;
    }

    uint64_t GetSize() const noexcept
    {
        return m_Data.GetSize();
    }

    const Pcr& GetPts() const noexcept
    {
        return m_Pts;
    }

    const Pcr& GetDts() const noexcept
    {
        return m_Dts;
    }

    void SetDts(const Pcr& dts) noexcept
    {
        m_Dts = dts;
    }

    uint32_t GetFlags() const noexcept
    {
        return m_Flags;
    }

    bool IsUnitStart() const noexcept
    {
        return (m_Flags & FLAG_UNIT_START) != 0;
    }

private:
    Zu::CSlice<unsigned char> m_Data;
    Pcr m_Pts;
    Pcr m_Dts;
    uint32_t m_Flags = 0;
};
} // namespace Qor

#endif
