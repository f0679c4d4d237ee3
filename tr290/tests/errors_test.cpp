// The error table (slots, notifications, printing) and the time and text helpers.

#include "TrErrors.h"
#include "TrHelpers.h"

#include "ZuPrintf.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <ctime>

#include <string>
#include <vector>

namespace
{
class Subscriber
{
public:
    // Stores each notified set by value, so earlier entries keep their counts.
    void OnErrors(const Tr::TrErrors::Errors_t& errors)
    {
        sets.push_back(errors);
    }

    Zu::CFunctor<void(const Tr::TrErrors::Errors_t&)> Functor()
    {
        return Zu::MakeFunctor<&Subscriber::OnErrors>(this);
    }

    std::vector<Tr::TrErrors::Errors_t> sets;
};

class ErrorsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test sees every notification from its own table.
        errors.Subscribe(subscriber.Functor());
    }

    void TearDown() override
    {
        errors.Unsubscribe(subscriber.Functor());
    }

    Tr::TrErrors errors;
    Subscriber subscriber;
};

TEST_F(ErrorsTest, EveryKindCountsInItsSlot)
{
    // Slot each of the 25 kinds counts in; several kinds share a slot, such as kinds 2 to 4 in
    // slot 2 and kinds 11 to 18 in slot 7.
    const size_t expected[25] = {0, 1, 2, 2, 2, 3, 4, 4, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 8, 9, 10, 11, 12, 12};
    for (int kind = 0; kind < 25; ++kind)
    {
        // A fresh table per kind, so the only count is the one from this kind.
        Tr::TrErrors table;
        table.GenerateError(static_cast<Tr::TrErrors::ErrorType_e>(kind), 17, "x");
        const Tr::TrErrors::Errors_t set = table.GetErrors();
        for (size_t slot = 0; slot < Tr::TrErrors::SLOT_COUNT; ++slot)
        {
            EXPECT_EQ(Tr::TrErrors::GetSlot(set, slot).count, slot == expected[kind] ? 1u : 0u)
                << "kind " << kind << " slot " << slot;
        }
    }
}

TEST_F(ErrorsTest, EveryReportNotifiesAndCounts)
{
    errors.GenerateError(Tr::TrErrors::PAT_INTERVAL_ERROR, 0, "first");
    // Both kinds count in patError, so the count reaches 2 and the message is the latest one.
    errors.GenerateError(Tr::TrErrors::PAT_TABLE_ID_ERROR, 0, "second");
    ASSERT_EQ(subscriber.sets.size(), 2u);
    const Tr::TrErrors::Error_t& pat = subscriber.sets.back().patError;
    EXPECT_TRUE(pat.status);
    EXPECT_EQ(pat.count, 2u);
    EXPECT_EQ(pat.message, "second");
    EXPECT_GT(pat.firstTime, 0);
    EXPECT_GE(pat.lastTime, pat.firstTime);
    // The first snapshot still shows count 1.
    EXPECT_EQ(subscriber.sets.front().patError.count, 1u);
}

TEST_F(ErrorsTest, ClearingKeepsTheReportAndNotifiesOnlyOnChange)
{
    errors.GenerateError(Tr::TrErrors::PAT_INTERVAL_ERROR, 0, "interval");
    errors.UpdateErrorStatus(Tr::TrErrors::PAT_TABLE_ID_ERROR, false);
    // The second clear changes nothing, so only two notifications are sent in all.
    errors.UpdateErrorStatus(Tr::TrErrors::PAT_TABLE_ID_ERROR, false);
    ASSERT_EQ(subscriber.sets.size(), 2u);
    const Tr::TrErrors::Error_t& pat = subscriber.sets.back().patError;
    EXPECT_FALSE(pat.status);
    EXPECT_EQ(pat.count, 1u);
    EXPECT_EQ(pat.message, "interval");

    // Raising a status by hand does not count.
    errors.UpdateErrorStatus(Tr::TrErrors::CC_ERROR, true);
    ASSERT_EQ(subscriber.sets.size(), 3u);
    EXPECT_TRUE(subscriber.sets.back().ccError.status);
    EXPECT_EQ(subscriber.sets.back().ccError.count, 0u);
}

TEST_F(ErrorsTest, ResetAlwaysNotifiesACleanSet)
{
    // Reset notifies even on a table that is already clean, giving three notifications.
    errors.Reset();
    errors.GenerateError(Tr::TrErrors::CC_ERROR, 5, "cc");
    errors.Reset();
    ASSERT_EQ(subscriber.sets.size(), 3u);
    EXPECT_EQ(subscriber.sets.back().ccError, Tr::TrErrors::Error_t());
}

TEST_F(ErrorsTest, KindsOutOfRangeTouchNoSlot)
{
    // Kind 25 is past the 25 defined kinds. Across both calls there is one notification and the
    // updated flag is set, but every slot stays at its default.
    errors.GenerateError(static_cast<Tr::TrErrors::ErrorType_e>(25), 1, "beyond");
    errors.UpdateErrorStatus(static_cast<Tr::TrErrors::ErrorType_e>(25), true);
    ASSERT_EQ(subscriber.sets.size(), 1u);
    EXPECT_TRUE(errors.IsUpdated());
    const Tr::TrErrors::Errors_t set = errors.GetErrors();
    for (size_t slot = 0; slot < Tr::TrErrors::SLOT_COUNT; ++slot)
    {
        EXPECT_EQ(Tr::TrErrors::GetSlot(set, slot), Tr::TrErrors::Error_t());
    }
}

TEST_F(ErrorsTest, GetErrorsClearsTheUpdatedFlag)
{
    EXPECT_FALSE(errors.IsUpdated());
    errors.GenerateError(Tr::TrErrors::PTS_ERROR, 0x100, "pts");
    EXPECT_TRUE(errors.IsUpdated());
    EXPECT_EQ(errors.GetErrors().ptsError.message, "pts");
    EXPECT_FALSE(errors.IsUpdated());
}

TEST(ErrorSlot, ComparesEveryField)
{
    Tr::TrErrors::Error_t a;
    a.status = true;
    a.pid = 3;
    a.count = 4;
    a.lastTime = 10;
    a.firstTime = 5;
    a.message = "m";
    Tr::TrErrors::Error_t b = a;
    EXPECT_FALSE(a != b);
    // Only firstTime differs, and that is enough to make the slots unequal.
    b.firstTime = 6;
    EXPECT_TRUE(a != b);
}

std::vector<std::string> g_Lines;

// Stands in for Zu::pPrintf. It records only the first argument after the format, as a string, so
// it fits only calls that pass one string.
int CaptureLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const char* line = va_arg(args, const char*);
    va_end(args);
    g_Lines.push_back(line);
    return 0;
}

TEST(ErrorOutput, PrintsOnlyReportedSlots)
{
    Tr::TrErrors::Errors_t set;
    set.crcError.count = 3;
    set.crcError.message = "PAT crc error on PID 0(expected: 0x01, found: 0x02)";
    struct tm when = {};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 5;
    when.tm_hour = 12;
    when.tm_isdst = -1;
    // mktime reads the fields as local time, and tm_isdst -1 lets it choose daylight saving, so
    // the time prints back as it was set.
    set.crcError.firstTime = mktime(&when);
    // 61 seconds later prints as one minute and one second later.
    set.crcError.lastTime = set.crcError.firstTime + 61;

    const Zu::Printf_f previous = Zu::pPrintf;
    Zu::Init(&CaptureLine);
    g_Lines.clear();
    Tr::TrErrors::OutputErrors(set);
    // Puts the saved printer back so later tests print as normal.
    Zu::Init(previous);

    // Only the CRC slot has a count, so only its block is printed, between two blank-ish lines.
    const std::vector<std::string> expected = {" ",
                                               "Error type: CRC error",
                                               "First Time: 2024-01-05 12:00:00",
                                               "Last Time: 2024-01-05 12:01:01",
                                               "Error count: 3",
                                               "Error message: PAT crc error on PID 0(expected: 0x01, found: 0x02)",
                                               " "};
    EXPECT_EQ(g_Lines, expected);
}

TEST(Helpers, IntervalsInTenthsOfMilliseconds)
{
    // Base ticks run at 90 kHz: 900 ticks are 10 ms, so 100 tenths of a millisecond.
    const Qor::Pcr t0(1000000, 0);
    EXPECT_EQ(Tr::CheckOccTime10K(t0, Qor::Pcr(1000900, 0)), 100u);
    // A later first time gives 0, not a negative interval.
    EXPECT_EQ(Tr::CheckOccTime10K(Qor::Pcr(1000900, 0), t0), 0u);
    EXPECT_EQ(Tr::CheckOccTime10K(t0, Qor::Pcr(1000000 + 45000, 0)), 5000u);
    // 9 ticks are 0.1 ms, so 45009 ticks give 500.1 ms, 5001 tenths.
    EXPECT_EQ(Tr::CheckOccTime10K(t0, Qor::Pcr(1000000 + 45009, 0)), 5001u);
    // A default Pcr as the start gives 0.
    EXPECT_EQ(Tr::CheckOccTime10K(Qor::Pcr(), t0), 0u);
    // Across the wrap of the 33-bit base: 900 ticks forward, not backwards.
    const uint64_t top = (1ULL << 33) - 400;
    EXPECT_EQ(Tr::CheckOccTime10K(Qor::Pcr(top, 0), Qor::Pcr(500, 0)), 100u);
    EXPECT_EQ(Tr::CheckOccTime10K(Qor::Pcr(500, 0), Qor::Pcr(top, 0)), 0u);
}

TEST(Helpers, NumberTexts)
{
    EXPECT_EQ(Tr::ConvertNumberToHexString(2), "0x02");
    EXPECT_EQ(Tr::ConvertNumberToHexString(255), "0xff");
    EXPECT_EQ(Tr::ConvertNumberToHexString(0xDEADBEEF), "0xdeadbeef");
    EXPECT_EQ(Tr::ConvertNumberToDecimalString(5012, 10), "501.2");
    EXPECT_EQ(Tr::ConvertNumberToDecimalString(6123, 10), "612.3");
    // With second argument 10 the value is shown divided by ten; with 0 or 1 it is shown whole
    // with ".0" added.
    EXPECT_EQ(Tr::ConvertNumberToDecimalString(7, 0), "7.0");
    EXPECT_EQ(Tr::ConvertNumberToDecimalString(4294967295u, 1), "4294967295.0");
}
} // namespace
