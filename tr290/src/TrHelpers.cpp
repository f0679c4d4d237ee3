/*
 * Small conversions for the analyser's reports: a PCR interval in tenths of a millisecond, and
 * numbers as short hexadecimal or one-decimal text.
 */
#include "TrHelpers.h"

#include <cstdio>

namespace Tr
{
uint64_t CheckOccTime10K(const Qor::Pcr& earlier, const Qor::Pcr& later)
{
    if (!earlier.IsValid() || !later.IsValid() || Qor::Pcr::SignedDiff(earlier, later) < 0)
    {
        return 0;
    }
    // Only the base of the difference counts, and the scaled result is truncated toward zero.
    const uint64_t base = Qor::Pcr::AbsDiff(earlier, later).GetBase();
    return static_cast<uint64_t>(static_cast<double>(base) * 10000.0 / static_cast<double>(Qor::Pcr::BASE_FREQUENCY));
}

std::string ConvertNumberToHexString(unsigned int value)
{
    char text[15];
    std::snprintf(text, sizeof(text), "0x%02x", value);
    return text;
}

std::string ConvertNumberToDecimalString(unsigned int value, unsigned int divisor)
{
    // Example: 1234 with divisor 10 gives "123.4".
    const double number = divisor == 0 ? static_cast<double>(value) : static_cast<double>(value) / divisor;
    char text[15];
    std::snprintf(text, sizeof(text), "%.1lf", number);
    return text;
}
} // namespace Tr
