/*
 * Checks the slice stitcher that copies whole inputs into buffers taken from an allocator functor
 * and hands each finished buffer to subscribed receivers, along with the space left unused. The
 * fixture wires one 1316-byte Sink as both allocator and receiver. Each input is stamped with its
 * own sequence number, so delivered bytes show where they came from. The tests compare delivered
 * sizes, left counts, fill and allocation counts. The table test reuses one stitcher and clears it
 * between cases. A last test uses a local pool that can run dry and then drops its subscription.
 */
#include "ZuFunctor.h"
#include "ZuSlice.h"
#include "ZuSliceStitcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
typedef Zu::CSlice<unsigned char> ByteSlice;

// One receiver call as the Sink recorded it: the buffer and the unused byte count reported with
// it.
struct Delivery
{
    ByteSlice slice;
    unsigned long left;
};

// A transport plug-in's side of the stitcher: it hands out buffers and collects what is sent.
class Sink
{
public:
    explicit Sink(uint64_t bufferSize)
        : m_BufferSize(bufferSize)
    {
    }

    // Counts calls so the tests can show that a buffer is asked for only when a Put needs one, and
    // not by Clear on an empty stitcher.
    ByteSlice Allocate()
    {
        ++m_Allocations;
        return ByteSlice(m_BufferSize);
    }

    void Receive(const ByteSlice& slice, unsigned long left)
    {
        m_Deliveries.push_back({slice, left});
    }

    uint64_t m_BufferSize;
    int m_Allocations = 0;
    std::vector<Delivery> m_Deliveries;
};

class StitcherTest : public testing::Test
{
protected:
    // 1316 is seven 188-byte packets, so six packets leave room for one more and a seventh fills
    // the buffer exactly.
    StitcherTest()
        : m_Sink(1316)
        , m_Stitcher(Zu::MakeFunctor<&Sink::Allocate>(&m_Sink))
    {
        m_Stitcher.Subscribe(Zu::MakeFunctor<&Sink::Receive>(&m_Sink));
    }

    // An input whose bytes tell which input they came from.
    ByteSlice Input(uint64_t size)
    {
        ByteSlice input(size);
        for (uint64_t i = 0; i < size; ++i)
        {
            // Every byte is the input's index, truncated to a byte; m_Inputs is never reset, so
            // indices keep counting across table cases.
            input[i] = static_cast<unsigned char>(m_Inputs);
        }
        ++m_Inputs;
        return input;
    }

    Sink m_Sink;
    Zu::CSliceStitcher<unsigned char> m_Stitcher;
    int m_Inputs = 0;
};

TEST_F(StitcherTest, PacketSequencesIntoBuffers)
{
    struct Expected
    {
        uint64_t size;
        unsigned long left;
    };
    // Third case traced: six packets fill 1128 of 1316 bytes, the 200-byte input does not fit the
    // 188 left, so the partial buffer goes out as {1128, 188} and the input starts a new buffer,
    // leaving fill 200. In the fifth case the 1400-byte input can never fit, so Put refuses it,
    // yet the 188 bytes already held are delivered with 1128 left and fill drops to 0.
    const struct
    {
        const char* name;
        std::vector<uint64_t> puts;
        std::vector<bool> taken;
        std::vector<Expected> delivered;
        uint64_t fillAfter;
    } cases[] = {
        {"six packets deliver nothing", {188, 188, 188, 188, 188, 188}, {true, true, true, true, true, true}, {}, 1128},
        {"seven packets fill one buffer",
         {188, 188, 188, 188, 188, 188, 188},
         {true, true, true, true, true, true, true},
         {{1316, 0}},
         0},
        {"a larger input ends the buffer early",
         {188, 188, 188, 188, 188, 188, 200},
         {true, true, true, true, true, true, true},
         {{1128, 188}},
         200},
        {"too large for an empty stitcher", {1400}, {false}, {}, 0},
        {"too large after packets", {188, 1400}, {true, false}, {{188, 1128}}, 0},
        {"exact buffer size", {1316, 1316}, {true, true}, {{1316, 0}, {1316, 0}}, 0},
        {"fourteen packets, two buffers", std::vector<uint64_t>(14, 188), std::vector<bool>(14, true),
         {{1316, 0}, {1316, 0}}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Sink.m_Deliveries.clear();
        // Clear(false) drops whatever the previous case left without delivering it, so each case
        // starts from an empty stitcher.
        m_Stitcher.Clear(false);
        for (size_t i = 0; i < c.puts.size(); ++i)
        {
            EXPECT_EQ(c.taken[i], m_Stitcher.Put(Input(c.puts[i]))) << "put " << i;
        }
        // Asserting the count first keeps the indexed loop below from reading past the recorded
        // deliveries.
        ASSERT_EQ(c.delivered.size(), m_Sink.m_Deliveries.size());
        for (size_t i = 0; i < c.delivered.size(); ++i)
        {
            EXPECT_EQ(c.delivered[i].size, m_Sink.m_Deliveries[i].slice.GetSize()) << "delivery " << i;
            EXPECT_EQ(c.delivered[i].left, m_Sink.m_Deliveries[i].left) << "delivery " << i;
        }
        EXPECT_EQ(c.fillAfter, m_Stitcher.GetFill());
    }
}

// Inputs are copied whole and in order into the buffer the allocator handed out.
TEST_F(StitcherTest, DeliveredBuffersHoldWholeInputsInOrder)
{
    for (int i = 0; i < 6; ++i)
    {
        ASSERT_TRUE(m_Stitcher.Put(Input(188)));
    }
    ASSERT_TRUE(m_Stitcher.Put(Input(200)));
    ASSERT_EQ(1u, m_Sink.m_Deliveries.size());
    const ByteSlice& first = m_Sink.m_Deliveries[0].slice;
    for (uint64_t i = 0; i < first.GetSize(); ++i)
    {
        // Each input is 188 bytes stamped with its index, so byte i belongs to input i / 188; the
        // 1128 delivered bytes must be inputs 0 to 5 in order.
        ASSERT_EQ(i / 188, first[i]) << i;
    }
    // The stitcher let go of the delivered buffer: the receiver holds the only reference.
    EXPECT_EQ(1u, first.GetRef()->GetCount());

    // Delivering the partial buffer reports 1316 - 200 = 1116 unused bytes.
    m_Stitcher.Clear(true);
    ASSERT_EQ(2u, m_Sink.m_Deliveries.size());
    const Delivery& second = m_Sink.m_Deliveries[1];
    EXPECT_EQ(200u, second.slice.GetSize());
    EXPECT_EQ(1116u, second.left);
    for (uint64_t i = 0; i < second.slice.GetSize(); ++i)
    {
        ASSERT_EQ(6, second.slice[i]) << i;
    }
    // One buffer for the first six packets and one started by the 200-byte input; Clear(true)
    // asked for none.
    EXPECT_EQ(2, m_Sink.m_Allocations);
}

TEST_F(StitcherTest, ClearOnAnEmptyStitcher)
{
    m_Stitcher.Clear(false);
    EXPECT_TRUE(m_Sink.m_Deliveries.empty());

    // Even with nothing held, Clear(true) calls the receiver with an empty slice and zero left,
    // and asks the allocator for nothing.
    m_Stitcher.Clear(true);
    ASSERT_EQ(1u, m_Sink.m_Deliveries.size());
    EXPECT_EQ(0u, m_Sink.m_Deliveries[0].slice.GetSize());
    EXPECT_EQ(0u, m_Sink.m_Deliveries[0].left);
    EXPECT_EQ(0, m_Sink.m_Allocations);
}

TEST_F(StitcherTest, ClearWithoutDeliveryDropsTheBuffer)
{
    ASSERT_TRUE(m_Stitcher.Put(Input(188)));
    m_Stitcher.Clear(false);
    EXPECT_TRUE(m_Sink.m_Deliveries.empty());
    EXPECT_EQ(0u, m_Stitcher.GetFill());
    // Input 0 was dropped with its buffer, so these seven inputs, numbered 1 to 7, fill a fresh
    // buffer exactly; the second allocation replaces the dropped one.
    for (int i = 0; i < 7; ++i)
    {
        ASSERT_TRUE(m_Stitcher.Put(Input(188)));
    }
    ASSERT_EQ(1u, m_Sink.m_Deliveries.size());
    EXPECT_EQ(1316u, m_Sink.m_Deliveries[0].slice.GetSize());
    EXPECT_EQ(1, m_Sink.m_Deliveries[0].slice[0]);  // the dropped packet is not in it
    EXPECT_EQ(2, m_Sink.m_Allocations);
}

// A pool that has nothing to give returns an empty slice: the input is refused, nothing crashes,
// and the next Put asks the pool again.
TEST(StitcherPoolTest, EmptyAllocationRefusesInput)
{
    struct Pool
    {
        ByteSlice Allocate()
        {
            // m_Free starts at 0, so the first call yields an empty slice; the post-decrement
            // leaves m_Free negative until the test sets it again.
            return m_Free-- > 0 ? ByteSlice(376) : ByteSlice();
        }
        void Receive(const ByteSlice& slice, unsigned long)
        {
            m_Sizes.push_back(slice.GetSize());
        }
        int m_Free = 0;
        std::vector<uint64_t> m_Sizes;
    } pool;
    Zu::CSliceStitcher<unsigned char> stitcher(Zu::MakeFunctor<&Pool::Allocate>(&pool));
    stitcher.Subscribe(Zu::MakeFunctor<&Pool::Receive>(&pool));
    ByteSlice packet(188);
    EXPECT_FALSE(stitcher.Put(packet));
    pool.m_Free = 1;
    // With one buffer available, 376 bytes hold exactly two 188-byte packets, so the second Put
    // completes the buffer and delivers it.
    EXPECT_TRUE(stitcher.Put(packet));
    EXPECT_TRUE(stitcher.Put(packet));
    EXPECT_EQ(std::vector<uint64_t>{376}, pool.m_Sizes);

    // After unsubscribing, a filled buffer still completes, but the pool sees no further delivery.
    stitcher.Unsubscribe(Zu::MakeFunctor<&Pool::Receive>(&pool));
    pool.m_Free = 1;
    EXPECT_TRUE(stitcher.Put(packet));
    EXPECT_TRUE(stitcher.Put(packet));
    EXPECT_EQ(1u, pool.m_Sizes.size());
}
} // namespace
