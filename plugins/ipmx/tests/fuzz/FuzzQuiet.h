#ifndef IPMX_FUZZ_QUIET_H
#define IPMX_FUZZ_QUIET_H

// The plug-in's log lines about malformed input are not what the fuzz targets look for: the
// first call of Quiet() sends them nowhere.

#include "ZuPrintf.h"

namespace IpmxFuzz
{
inline int Discard(const char*, ...)
{
    return 0;
}

inline void Quiet()
{
    static const bool quiet = (Zu::Init(&Discard), true);
    (void)quiet;
}
} // namespace IpmxFuzz

#endif
