#ifndef TR_HELPERS_H
#define TR_HELPERS_H

#include "QorPcr.h"

#include <cstdint>
#include <string>

namespace Tr
{
// Time from `earlier` to `later` in units of 0.1 ms (10 kHz ticks); 0 when `later` lies before
// `earlier` or either time is not valid. Times are compared around the 33-bit wrap of the
// clock, so a stream or a clock that passes the wrap gives the short forward distance, not 0.
uint64_t CheckOccTime10K(const Qor::Pcr& earlier, const Qor::Pcr& later);

// "0x%02x": at least two lower-case hexadecimal digits.
std::string ConvertNumberToHexString(unsigned int value);

// value / divisor with one decimal ("%.1lf"); the value itself when the divisor is 0.
std::string ConvertNumberToDecimalString(unsigned int value, unsigned int divisor);
} // namespace Tr

#endif
