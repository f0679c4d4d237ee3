// SMPTE 2022-1 FEC recovery on its own: row and column together, unequal lengths, and FEC
// datagrams that must be refused.
#include "QorFecCorrector.h"
#include "QorRtp.h"
#include "QorTsInputIp.h"

#include "net_test_helpers.h"

#include <gtest/gtest.h>

using namespace NetTest;

namespace {

Zu::CSlice<unsigned char> Slice(const Bytes& bytes)
{
    return Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size());
}

Zu::CSlice<unsigned char> AfterRtpHeader(const Bytes& datagram)
{
    return Zu::CSlice<unsigned char>::CopyOf(datagram.data() + 12, datagram.size() - 12);
}

// A 4 x 4 matrix with two losses in column 0 (rows 0 and 1): the column cannot rebuild them,
// the rows can, one each; both come back byte for byte.
TEST(FecCorrector, RowsAndColumnsTogetherRebuildWhatNeitherCanAlone)
{
    constexpr int L = 4, D = 4;
    Qor::BufferPool pool(8, 2048);
    Qor::FecCorrector fec(pool);
    std::vector<Bytes> media;
    for (int i = 0; i < L * D; ++i)
        media.push_back(Rtp(static_cast<uint16_t>(100 + i), i * 3000, 1, 33, TsPayload(i)));
    std::vector<Qor::FecCorrector::Recovered_t> out;
    for (int i = 0; i < L * D; ++i)
        if (i != 0 && i != L)
            fec.AddMedia(static_cast<uint16_t>(100 + i), AfterRtpHeader(media[i]), out);
    std::vector<Bytes> column;
    for (int r = 0; r < D; ++r)
        column.push_back(media[r * L]);
    EXPECT_TRUE(fec.AddFec(Slice(Fec(1, column, false, L)), out));
    EXPECT_TRUE(out.empty()) << "two missing in the column";
    for (int r = 0; r < 2; ++r) {
        std::vector<Bytes> row(media.begin() + r * L, media.begin() + (r + 1) * L);
        EXPECT_TRUE(fec.AddFec(Slice(Fec(static_cast<uint16_t>(2 + r), row, true, 1)), out));
    }
    ASSERT_EQ(out.size(), 2u);
    for (const auto& recovered : out) {
        const int index = recovered.m_Sequence - 100;
        ASSERT_TRUE(index == 0 || index == L);
        EXPECT_EQ(Bytes(recovered.m_Data.begin(), recovered.m_Data.end()),
                  Bytes(media[index].begin() + 12, media[index].end()));
    }
    const auto status = fec.GetStatus(true);
    EXPECT_EQ(status.m_Corrected, 2u);
    EXPECT_EQ(status.m_FecReceived, 3u);
    EXPECT_EQ(status.m_Columns, uint32_t(L));
    EXPECT_EQ(status.m_Rows, uint32_t(D));
    EXPECT_EQ(fec.GetStatus(false).m_Corrected, 0u);
    EXPECT_EQ(fec.GetStatus(false).m_Columns, uint32_t(L)) << "the matrix size survives a reset";
}

TEST(FecCorrector, LengthRecoveryRestoresAShortDatagram)
{
    Qor::BufferPool pool(8, 2048);
    Qor::FecCorrector fec(pool);
    const Bytes a = Rtp(10, 0, 1, 33, TsPayload(1, 7));
    const Bytes b = Rtp(11, 0, 1, 33, TsPayload(2, 1)); // one packet only
    const Bytes c = Rtp(12, 0, 1, 33, TsPayload(3, 4));
    std::vector<Qor::FecCorrector::Recovered_t> out;
    fec.AddMedia(10, AfterRtpHeader(a), out);
    fec.AddMedia(12, AfterRtpHeader(c), out);
    ASSERT_TRUE(fec.AddFec(Slice(Fec(5, {a, b, c}, true, 1)), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m_Sequence, 11);
    EXPECT_EQ(Bytes(out[0].m_Data.begin(), out[0].m_Data.end()), Bytes(b.begin() + 12, b.end()));
}

TEST(FecCorrector, RefusesFecDatagramsItCannotUse)
{
    Qor::BufferPool pool(8, 2048);
    Qor::FecCorrector fec(pool);
    const Bytes media = Rtp(1, 0, 1, 33, TsPayload(1, 1));
    const Bytes good = Fec(9, {media, media}, true, 1);
    std::vector<Bytes> bad;
    bad.push_back(Bytes(good.begin(), good.begin() + 20)); // FEC header cut short
    Bytes type = good;
    type[12 + 12] |= 0x08; // type 1: not XOR
    bad.push_back(type);
    Bytes offset = good;
    offset[12 + 13] = 0;
    bad.push_back(offset);
    Bytes rowOffset = good;
    rowOffset[12 + 13] = 3; // a row FEC datagram protects consecutive datagrams only
    bad.push_back(rowOffset);
    Bytes version = good;
    version[0] = 0x40;
    bad.push_back(version);
    std::vector<Qor::FecCorrector::Recovered_t> out;
    for (const auto& datagram : bad)
        EXPECT_FALSE(fec.AddFec(Slice(datagram), out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(fec.IsPresent());
    EXPECT_EQ(fec.GetStatus(false).m_FecDiscarded, bad.size());
}

} // namespace

// RTP padding (RFC 3550 section 5.1: the last octet counts the padding octets, itself
// included) is read the same way by every reader: the packet view, the IP input's datagram
// recognition and the FEC corrector. A count of 0, or one beyond the octets after the header,
// makes the packet invalid for all three; none reads it as unpadded.
TEST(RtpPadding, EveryReaderAgreesWhatIsPaddingAndWhatIsInvalid)
{
    struct Case {
        const char* what;
        uint8_t firstByte;             // V=2 plus P, X and CC bits
        Bytes betweenHeaderAndPayload; // CSRCs and extension
        Bytes padding;                 // appended; its last octet is the count
        bool valid;
    } cases[] = {
        {"no padding", 0x80, {}, {}, true},
        {"one octet of padding", 0xA0, {}, {1}, true},
        {"four octets of padding", 0xA0, {}, {0, 0, 0, 4}, true},
        {"padding after a CSRC and an extension", 0xB1, {0, 0, 0, 7, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4}, {0, 2}, true},
        {"count of 0", 0xA0, {}, {0}, false},
        {"count beyond what follows the header", 0xA0, {}, {0, 255}, false},
    };
    Qor::BufferPool pool(8, 2048);
    const Bytes media = Rtp(1, 0, 1, 33, TsPayload(1, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same padding around a TS packet and around an FEC payload, both under 255 octets.
        for (bool fecPayload : {false, true}) {
            SCOPED_TRACE(fecPayload ? "FEC payload" : "TS payload");
            const Bytes plain = fecPayload ? Fec(9, {media, media}, true, 1) : Rtp(5, 0, 1, 33, TsPayload(5, 1));
            Bytes datagram(plain.begin(), plain.begin() + 12);
            datagram[0] = c.firstByte;
            datagram.insert(datagram.end(), c.betweenHeaderAndPayload.begin(), c.betweenHeaderAndPayload.end());
            const uint64_t begin = datagram.size();
            datagram.insert(datagram.end(), plain.begin() + 12, plain.end());
            const uint64_t end = datagram.size();
            datagram.insert(datagram.end(), c.padding.begin(), c.padding.end());

            uint64_t from = 0;
            uint64_t to = 0;
            EXPECT_EQ(c.valid, Qor::ParseRtpLayout(datagram.data(), datagram.size(), from, to));
            const Qor::RtpPacket packet(Slice(datagram));
            EXPECT_EQ(c.valid, packet.IsValid());
            if (c.valid) {
                EXPECT_EQ(begin, from);
                EXPECT_EQ(end, to);
                EXPECT_EQ(end - begin, packet.GetPayloadSize());
            }
            if (fecPayload) {
                Qor::FecCorrector fec(pool);
                std::vector<Qor::FecCorrector::Recovered_t> out;
                EXPECT_EQ(c.valid, fec.AddFec(Slice(datagram), out));
            } else {
                bool rtp = false;
                EXPECT_EQ(c.valid, Qor::ParseTsDatagram(datagram.data(), datagram.size(), true, rtp, from, to));
                EXPECT_EQ(c.valid, rtp);
                if (c.valid) {
                    EXPECT_EQ(begin, from);
                    EXPECT_EQ(end, to);
                }
            }
        }
    }
}
