/*
 * Turns PES fragments into access units and reads the AAC codec settings from ADTS frames.
 * VideoDefragmenter collects the payload pieces of one unit until the next unit starts, then joins
 * them, rewrites them to canonical Annex B form if needed, and hands them on. AdtsDefragmenter
 * cuts frames out of the byte stream by sync word and frame length, keeping a running presentation
 * time in m_PesPts. A frame split across fragments waits in m_Partial until it is whole.
 * AdtsDataExtractor turns each frame header into an AudioCodecInfo_t and notifies subscribers only
 * when it changes.
 */
#include "QorDefragmenter.h"

#include <algorithm>
#include <cstring>

namespace Qor
{
namespace
{
constexpr uint32_t AAC_SAMPLES_PER_BLOCK = 1024;

const uint32_t ADTS_RATES[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// The 90 kHz duration of the ADTS frame whose 7-byte header is at `p` (0 for a reserved rate):
// exact over whole frames of 1024 samples at the 48 kHz family; the 44.1 kHz family rounds down
// by less than a tick per frame, which the next PES time corrects.
uint64_t FrameDuration(const unsigned char* p)
{
    // Bits 2 to 5 of the third header byte are the sampling frequency index; indexes 13 to 15 map
    // to 0.
    const uint32_t rate = ADTS_RATES[(p[2] >> 2) & 0x0F];
    if (rate == 0)
    {
        return 0;
    }
    // The low two bits of byte 6 hold the raw data block count minus one. One block at 48000 Hz
    // gives 1024 * 90000 / 48000 = 1920 ticks; at 44100 Hz it gives 2089.79, truncated to 2089.
    const uint64_t blocks = static_cast<uint64_t>(p[6] & 0x03) + 1;
    return AAC_SAMPLES_PER_BLOCK * blocks * Pcr::BASE_FREQUENCY / rate;
}

// A unit that grows beyond this without ever ending is not video any decoder takes.
constexpr uint64_t MAX_VIDEO_UNIT = 32ULL * 1024 * 1024;
} // namespace

// ---- VideoDefragmenter ---------------------------------------------------------------------
void VideoDefragmenter::PutFragment(const Fragment& fragment)
{
    if ((fragment.GetFlags() & Fragment::FLAG_DISCONTINUITY) != 0)
    {
        Reset();
    }
    const Zu::CSlice<unsigned char>& data = fragment.GetData();
    if (fragment.IsUnitStart())
    {
        // A unit-start fragment continues the current unit unless it has a PTS or begins with an
        // access unit delimiter. With no unit in progress, it always starts one.
        const bool starts = !m_Active || fragment.GetPts().IsValid() ||
                            AnnexB::StartsWithAud(data.GetData(), data.GetSize(), m_Hevc);
        if (starts)
        {
            Finish();
            m_Active = true;
            m_Pts = fragment.GetPts();
            m_Dts = fragment.GetDts();
        }
    }
    // After an oversize reset, or before any unit start, continuation fragments are dropped until
    // the next unit start.
    if (!m_Active || data.IsEmpty())
    {
        return;
    }
    // Growing past the limit drops the whole unit, not just this fragment.
    if (m_Size + data.GetSize() > MAX_VIDEO_UNIT)
    {
        Reset();
        return;
    }
    m_Pieces.push_back(data);
    m_Size += data.GetSize();
}

void VideoDefragmenter::Flush()
{
    Finish();
}

void VideoDefragmenter::Reset()
{
    m_Active = false;
    m_Pieces.clear();
    m_Size = 0;
    m_Pts = Pcr();
    m_Dts = Pcr();
}

void VideoDefragmenter::Finish()
{
    if (!m_Active || m_Size == 0)
    {
        Reset();
        return;
    }
    Zu::CSlice<unsigned char> joined;
    if (m_Pieces.size() == 1)
    {
        // A single piece is used as it is, so no bytes are copied.
        joined = m_Pieces.front();
    }
    else
    {
        joined = Zu::CSlice<unsigned char>(m_Size);
        uint64_t offset = 0;
        for (const Zu::CSlice<unsigned char>& piece : m_Pieces)
        {
            std::memcpy(joined.GetData() + offset, piece.GetData(), piece.GetSize());
            offset += piece.GetSize();
        }
    }
    // The times are taken before Reset clears them, and the state is cleared before subscribers
    // run.
    const Pcr pts = m_Pts;
    const Pcr dts = m_Dts;
    Reset();
    AnnexB::FindNals(joined.GetData(), joined.GetSize(), m_Nals);
    if (m_Nals.empty())
    {
        return;
    }
    // Only units that are not already canonical get a second buffer, sized by CanonicalSize.
    if (!AnnexB::IsCanonical(m_Nals, joined.GetSize()))
    {
        Zu::CSlice<unsigned char> canonical(AnnexB::CanonicalSize(m_Nals));
        AnnexB::WriteCanonical(joined.GetData(), m_Nals, canonical.GetData());
        joined = canonical;
    }
    if (m_Hevc)
    {
        m_Delegate(HevcAu(joined, pts, dts));
    }
    else
    {
        m_Delegate(AvcAu(joined, pts, dts));
    }
}

// ---- AdtsDefragmenter ----------------------------------------------------------------------
uint32_t AdtsDefragmenter::ValidFrameLength(const unsigned char* p)
{
    // Sync word and layer 0 (the ID bit may be either).
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0)
    {
        return 0;
    }
    if (((p[2] >> 2) & 0x0F) >= 13)
    {
        return 0;
    }
    // The 13-bit frame length spans the low two bits of byte 3, all of byte 4 and the top three
    // bits of byte 5. For example, bytes 3 to 5 of 0x00, 0x20, 0x00 give 256.
    const uint32_t length = (static_cast<uint32_t>(p[3] & 0x03) << 11) | (static_cast<uint32_t>(p[4]) << 3) | (p[5] >> 5);
    // A set protection_absent bit means no CRC follows the header, so the shorter header size
    // applies.
    const uint32_t header = (p[1] & 0x01) != 0 ? AdtsFrame::HEADER_SIZE : AdtsFrame::HEADER_SIZE_WITH_CRC;
    return length < header ? 0 : length;
}

void AdtsDefragmenter::Reset()
{
    m_Partial.clear();
    m_HaveTime = false;
    m_PesPts = Pcr();
    m_PartialPts = Pcr();
}

void AdtsDefragmenter::Emit(const Zu::CSlice<unsigned char>& frame)
{
    // Every frame passed the header check, so its length covers its header.
    const AdtsFrame unit(frame, m_HaveTime ? m_PesPts : Pcr());
    // The unit is built with the time before Advance, so it carries its own start time while
    // m_PesPts moves on to the next frame.
    Advance(frame.GetData());
    m_Delegate(unit);
}

void AdtsDefragmenter::Advance(const unsigned char* header)
{
    if (m_HaveTime)
    {
        m_PesPts = m_PesPts + Pcr::FromTimestamp(FrameDuration(header));
    }
}

void AdtsDefragmenter::PutFragment(const Fragment& fragment)
{
    if ((fragment.GetFlags() & Fragment::FLAG_DISCONTINUITY) != 0)
    {
        Reset();
    }
    const bool newTime = fragment.IsUnitStart() && fragment.GetPts().IsValid();
    if (newTime)
    {
        m_PesPts = fragment.GetPts();
        m_HaveTime = true;
    }
    const Zu::CSlice<unsigned char>& data = fragment.GetData();
    const unsigned char* bytes = data.GetData();
    const uint64_t size = data.GetSize();
    uint64_t pos = 0;

    // The rest of a frame that began in an earlier fragment.
    if (!m_Partial.empty())
    {
        // The stored piece is shorter than a header, so bytes are taken from this fragment until
        // the header is complete, or until the fragment runs out.
        if (m_Partial.size() < AdtsFrame::HEADER_SIZE)
        {
            const uint64_t take = std::min<uint64_t>(AdtsFrame::HEADER_SIZE - m_Partial.size(), size);
            m_Partial.insert(m_Partial.end(), bytes, bytes + take);
            pos = take;
        }
        if (m_Partial.size() >= AdtsFrame::HEADER_SIZE)
        {
            const uint32_t length = ValidFrameLength(m_Partial.data());
            if (length == 0)
            {
                // A false sync word at the end of the last fragment: look again from here.
                m_Skipped += m_Partial.size() - pos;
                m_Partial.clear();
            }
            else
            {
                // The samples of a frame stored with an incomplete header were not counted yet.
                // When this fragment brings a new PES time, that time belongs to the next frame
                // that starts in it, so no advance is made.
                if (!m_PartialCounted && !newTime)
                {
                    Advance(m_Partial.data());
                }
                m_PartialCounted = true;
                const uint64_t need = length - m_Partial.size();
                const uint64_t take = std::min<uint64_t>(need, size - pos);
                m_Partial.insert(m_Partial.end(), bytes + pos, bytes + pos + take);
                pos += take;
                // The frame is still incomplete, so the rest of this fragment has been consumed
                // into m_Partial.
                if (m_Partial.size() < length)
                {
                    return;
                }
                // The joined bytes are copied into their own slice, because m_Partial is cleared
                // and reused.
                const AdtsFrame unit(Zu::CSlice<unsigned char>::CopyOf(m_Partial.data(), m_Partial.size()),
                                     m_PartialPts);
                m_Partial.clear();
                m_Delegate(unit);
            }
        }
        else
        {
            return;
        }
    }

    while (pos < size)
    {
        if (bytes[pos] != 0xFF)
        {
            // The search jumps to the next 0xFF byte, or to the end, and counts the bytes it
            // passes over as skipped.
            const void* sync = std::memchr(bytes + pos, 0xFF, size - pos);
            const uint64_t next = sync == nullptr ? size : static_cast<uint64_t>(static_cast<const unsigned char*>(sync) - bytes);
            m_Skipped += next - pos;
            pos = next;
            continue;
        }
        const uint64_t remain = size - pos;
        if (remain < AdtsFrame::HEADER_SIZE)
        {
            // A header cut short by the fragment end cannot be checked yet, so its samples stay
            // uncounted until the header is complete.
            m_Partial.assign(bytes + pos, bytes + size);
            m_PartialPts = m_HaveTime ? m_PesPts : Pcr();
            m_PartialCounted = false;
            return;
        }
        const uint32_t length = ValidFrameLength(bytes + pos);
        if (length == 0)
        {
            ++m_Skipped;
            ++pos;
            continue;
        }
        if (remain < length)
        {
            m_Partial.assign(bytes + pos, bytes + size);
            m_PartialPts = m_HaveTime ? m_PesPts : Pcr();
            // The frame's samples are counted now, so the next frame's time follows it.
            Advance(bytes + pos);
            m_PartialCounted = true;
            return;
        }
        Emit(data.SubSlice(pos, length));
        pos += length;
    }
}

// ---- AdtsDataExtractor ---------------------------------------------------------------------
void AdtsDataExtractor::PutAu(const AccessUnit& unit)
{
    const AdtsFrame frame(unit.GetData(), unit.GetPts(), unit.GetDts());
    // Units shorter than a header, or without a sync word, leave the stored information as it is.
    if (unit.GetSize() < AdtsFrame::HEADER_SIZE || !frame.HasSyncWord())
    {
        return;
    }
    AudioCodecInfo_t info;
    switch (frame.GetProfile())
    {
    case 0:
        info.codec = AudioCodecInfo_t::CODEC_AAC_MAIN;
        break;
    case 1:
        info.codec = AudioCodecInfo_t::CODEC_AAC_LC;
        break;
    default:
        info.codec = AudioCodecInfo_t::CODEC_NONE;
        break;
    }
    info.sampleRate = frame.GetSampleRate();
    info.channel = AudioCodecInfo_t::ChannelLayoutFromConfiguration(frame.GetChannelConfiguration());
    info.bitsPerSample = AudioCodecInfo_t::BITS_PER_SAMPLE_16;
    // Subscribers hear only the first result and later changes, so a stream of identical frames
    // triggers one notification.
    if (!m_HasInfo || info != m_Info)
    {
        m_Info = info;
        m_HasInfo = true;
        m_Delegate(m_Info);
    }
}
} // namespace Qor
