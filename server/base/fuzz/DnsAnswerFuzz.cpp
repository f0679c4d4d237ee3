// Answers from a name server are outside input: read them as a look-up of the device's name
// servers does, following CNAME chains and taking only A records of the asked name or the end
// of its chain. The first byte picks the name asked for; the rest is the answer packet.
#include "HostResolver.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace
{
const char* const NAMES[] = {"encoder.example", "10.1.2.3", "a.b.c.d.example.", "x"};

// What a look-up follows is printed dig-like on the console: away with it while fuzzing.
const bool QUIET = std::freopen("/dev/null", "w", stdout) != nullptr;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const std::string name = NAMES[data[0] % (sizeof(NAMES) / sizeof(NAMES[0]))];
    const unsigned int address = DnsReadAnswer(data + 1, size - 1, name);
    return address == 0xFFFFFFFFu && !QUIET ? 1 : 0;
}
