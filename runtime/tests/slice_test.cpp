/*
 * Tests reference-counted slices and shared pointers. A slice holds a CPtrRef count block, a data
 * pointer and a size, and copies and views (Head, SubSlice) share that block and raise its count.
 * The last release runs the block's deleter. CountedBuffer builds a slice whose deleter bumps
 * g_Deletes, and the fixture zeroes that counter before each test, so tests can check how many
 * frees happened and when. The later tests cover CSharedPtr and the raw CPtrRef AddRef/DelRef
 * calls directly.
 */
#include "ZuPtrRef.h"
#include "ZuSharedPtr.h"
#include "ZuSlice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
typedef Zu::CSlice<unsigned char> ByteSlice;

// A buffer whose deleter counts its runs, as a plug-in's pool would hand out.
std::atomic<int> g_Deletes{0};

// Object deleter for CountedBuffer's block: counts the run, then frees with delete[] to match the
// new[] there.
void CountingDelete(void* object)
{
    ++g_Deletes;
    delete[] static_cast<unsigned char*>(object);
}

// Byte i holds i truncated to a byte, so index 1130 holds 106; later tests check view contents
// against this pattern. The slice ends up with the block's only reference, since one Head later
// gives a count of 2.
ByteSlice CountedBuffer(uint64_t size)
{
    unsigned char* bytes = new unsigned char[size];
    for (uint64_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<unsigned char>(i);
    }
    Zu::CPtrRef* ref = new Zu::CPtrRef(bytes, &CountingDelete, &Zu::CPtrRef::Deleter_t<Zu::CPtrRef>::Delete);
    return ByteSlice(ref, bytes, size, false);
}

class SliceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // g_Deletes is global, so without this reset counts would carry over from earlier tests.
        g_Deletes = 0;
    }
};

TEST_F(SliceTest, EmptySliceHasNoBlock)
{
    ByteSlice empty;
    EXPECT_EQ(nullptr, empty.GetRef());
    EXPECT_EQ(nullptr, empty.GetData());
    EXPECT_EQ(0u, empty.GetSize());
    ByteSlice copy(empty);
    ByteSlice assigned = CountedBuffer(4);
    // Assigning the empty slice drops the only reference to the 4-byte block, so its deleter runs
    // once.
    assigned = empty;
    EXPECT_EQ(1, g_Deletes.load());
    EXPECT_EQ(nullptr, copy.GetRef());
    EXPECT_EQ(nullptr, assigned.GetRef());
}

TEST_F(SliceTest, AllocatedBufferIsSharedByCopiesAndViews)
{
    // A size-only slice allocates its own block, starting at count 1.
    ByteSlice buffer(1500);
    ASSERT_NE(nullptr, buffer.GetRef());
    EXPECT_EQ(1u, buffer.GetRef()->GetCount());
    EXPECT_EQ(1500u, buffer.GetSize());

    ByteSlice copy = buffer;
    EXPECT_EQ(2u, buffer.GetRef()->GetCount());
    EXPECT_EQ(buffer.GetData(), copy.GetData());
    copy[10] = 0x47;
    EXPECT_EQ(0x47, buffer[10]);  // copies share the bytes

    ByteSlice received = buffer.Head(188);
    EXPECT_EQ(3u, buffer.GetRef()->GetCount());
    EXPECT_EQ(buffer.GetData(), received.GetData());
    EXPECT_EQ(188u, received.GetSize());

    ByteSlice inner = buffer.SubSlice(100, 50);
    EXPECT_EQ(buffer.GetData() + 100, inner.GetData());
    EXPECT_EQ(50u, inner.GetSize());
    // A view is clipped to the slice it comes from.
    EXPECT_EQ(0u, received.SubSlice(200, 10).GetSize());
    EXPECT_EQ(8u, received.SubSlice(180, 100).GetSize());
    // The two clipped temporaries are already released, leaving buffer, copy, received and inner.
    EXPECT_EQ(4u, buffer.GetRef()->GetCount());
}

TEST_F(SliceTest, BytesLiveUntilTheLastHolderAndAreFreedOnce)
{
    ByteSlice tail;
    {
        // 1316 is 7 * 188, so the view at 1128 is exactly the last 188 bytes.
        ByteSlice buffer = CountedBuffer(1316);
        ByteSlice copy = buffer;
        tail = buffer.SubSlice(1128, 188);
        ByteSlice moved(std::move(copy));
        EXPECT_EQ(nullptr, copy.GetRef());
        // The move left copy without a block, so the holders are buffer, moved and tail.
        EXPECT_EQ(3u, buffer.GetRef()->GetCount());
    }
    EXPECT_EQ(0, g_Deletes.load());
    ASSERT_EQ(188u, tail.GetSize());
    EXPECT_EQ(1u, tail.GetRef()->GetCount());
    for (uint64_t i = 0; i < tail.GetSize(); ++i)
    {
        // The first byte is 1128 truncated to a byte, which is 104.
        ASSERT_EQ(static_cast<unsigned char>(1128 + i), tail[i]);  // ASan: still allocated
    }
    tail.Reset();
    EXPECT_EQ(1, g_Deletes.load());
    // A second Reset on an already empty slice releases nothing.
    tail.Reset();
    EXPECT_EQ(1, g_Deletes.load());
}

TEST_F(SliceTest, AssignmentWithinOneBlockLeavesTheCount)
{
    ByteSlice buffer = CountedBuffer(64);
    ByteSlice view = buffer.Head(16);
    Zu::CPtrRef* ref = buffer.GetRef();
    EXPECT_EQ(2u, ref->GetCount());

    const ByteSlice& self = view;
    view = self;
    EXPECT_EQ(2u, ref->GetCount());
    view = buffer;  // another view of the same block
    EXPECT_EQ(2u, ref->GetCount());
    EXPECT_EQ(64u, view.GetSize());
    buffer = buffer.SubSlice(8, 8);
    EXPECT_EQ(2u, ref->GetCount());
    // view now spans all 64 bytes, so the 8-byte view taken at offset 8 starts 8 bytes into it.
    EXPECT_EQ(view.GetData() + 8, buffer.GetData());

    // Assigning another block releases this one; the last release frees it.
    ByteSlice other(8);
    // Both holders move to other; the counted block loses its last reference only on the second
    // assignment.
    view = other;
    buffer = other;
    EXPECT_EQ(1, g_Deletes.load());
    EXPECT_EQ(3u, other.GetRef()->GetCount());
}

// A slice may hold the last reference to the object that holds the slice it is assigned from.
TEST_F(SliceTest, AssigningFromInsideTheReleasedBufferIsSafe)
{
    struct Holder
    {
        ByteSlice inner;
    };
    Holder* holder = new Holder;
    holder->inner = CountedBuffer(8);
    Zu::CPtrRef* ref = new Zu::CPtrRef(holder, &Zu::CPtrRef::Deleter_t<Holder>::Delete,
                                       &Zu::CPtrRef::Deleter_t<Zu::CPtrRef>::Delete);
    // outer owns holder through ref, and ref's deleter destroys holder together with the slice
    // inside it.
    Zu::CSharedPtr<Holder> outer(ref, holder, false);
    ByteSlice bytes;
    bytes = outer->inner;
    // This frees holder and its inner slice, which leaves bytes as the only reference to the
    // 8-byte block.
    outer.Reset();
    EXPECT_EQ(0, g_Deletes.load());
    EXPECT_EQ(1u, bytes.GetRef()->GetCount());
    EXPECT_EQ(7, bytes[7]);
}

TEST_F(SliceTest, CopyOfDuplicatesBytes)
{
    const unsigned char source[] = {1, 2, 3, 4};
    ByteSlice copy = ByteSlice::CopyOf(source, sizeof(source));
    ASSERT_EQ(4u, copy.GetSize());
    EXPECT_NE(source, copy.GetData());
    EXPECT_EQ(0, std::memcmp(source, copy.GetData(), 4));

    // Sizes and offsets count elements here, so SubSlice(2, 1) is the third float.
    Zu::CSlice<float> samples(3);
    samples[2] = 0.5f;
    Zu::CSlice<float> view = samples.SubSlice(2, 1);
    EXPECT_EQ(0.5f, view[0]);
}

// Media is handed from a receive thread to send threads: copies and releases of views of one
// buffer race on its count, and the buffer must be freed exactly once, after all of them.
TEST_F(SliceTest, ViewsReleasedOnManyThreadsFreeTheBufferOnce)
{
    const int rounds = 200;
    for (int round = 0; round < rounds; ++round)
    {
        ByteSlice buffer = CountedBuffer(1316);
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t)
        {
            // Each view is made on this thread before its sender starts, at offsets 0, 188 and
            // 376; mutable lets the thread reset its own copy.
            senders.emplace_back([view = buffer.SubSlice(188 * t, 188), t]() mutable {
                unsigned sum = 0;
                for (int i = 0; i < 50; ++i)
                {
                    ByteSlice copy = view;
                    sum += copy[static_cast<uint64_t>(i)];
                }
                EXPECT_GT(sum + static_cast<unsigned>(t), 0u);
                // Releases this view on the sender thread itself.
                view = ByteSlice();
            });
        }
        // The main thread's release races with the senders' copies and releases; whichever holder
        // is last frees the buffer.
        buffer.Reset();
        for (std::thread& sender : senders)
        {
            sender.join();
        }
        // After the joins no view remains, so each round adds exactly one free.
        ASSERT_EQ(round + 1, g_Deletes.load());
    }
}

// Counts its own destructions through the given pointer.
struct Tracked
{
    explicit Tracked(int* destroyed)
        : m_pDestroyed(destroyed)
    {
    }
    ~Tracked()
    {
        ++*m_pDestroyed;
    }
    int Value() const
    {
        return 17;
    }
    int* m_pDestroyed;
};

TEST(SharedPtrTest, LastHolderDeletesTheObjectOnce)
{
    int destroyed = 0;
    Zu::CSharedPtr<Tracked> first(new Tracked(&destroyed));
    EXPECT_EQ(1u, first.GetRef()->GetCount());
    {
        Zu::CSharedPtr<Tracked> second = first;
        Zu::CSharedPtr<Tracked> third;
        third = second;
        EXPECT_EQ(3u, first.GetRef()->GetCount());
        EXPECT_EQ(17, third->Value());
        EXPECT_EQ(first.Get(), third.Get());
        EXPECT_TRUE(first == third);
    }
    EXPECT_EQ(1u, first.GetRef()->GetCount());
    EXPECT_EQ(0, destroyed);

    Zu::CSharedPtr<Tracked> moved(std::move(first));
    // Moving from first leaves it empty, so it tests false.
    EXPECT_FALSE(first);
    EXPECT_EQ(0, destroyed);
    // Assigning a new object releases the old one, whose count was 1, so it is destroyed.
    moved = Zu::CSharedPtr<Tracked>(new Tracked(&destroyed));
    EXPECT_EQ(1, destroyed);
    moved.Reset();
    EXPECT_EQ(2, destroyed);

    // A null pointer gets no count block.
    Zu::CSharedPtr<Tracked> none(nullptr);
    EXPECT_EQ(nullptr, none.GetRef());
}

TEST(PtrRefTest, DelRefCallsTheSelfDeleterAtZero)
{
    int destroyed = 0;
    // The block starts at count 1; AddRef and one DelRef return it there.
    Zu::CPtrRef* ref = Zu::MakePtrRef(new Tracked(&destroyed));
    ref->AddRef();
    ref->DelRef();
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(1u, ref->GetCount());
    // Reaching zero destroys the object; the block is not used after this.
    ref->DelRef();
    EXPECT_EQ(1, destroyed);

    // The deleters ignore null pointers.
    Zu::CPtrRef::Deleter_t<Tracked>::Delete(nullptr);
    Zu::CPtrRef::Deleter_t<unsigned char[]>::Delete(nullptr);
    Zu::CPtrRef::Deleter_t<Zu::CPtrRef>::Delete(nullptr);
}
} // namespace
