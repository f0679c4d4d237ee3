#ifndef HAIVISION_TIMINGS_H
#define HAIVISION_TIMINGS_H

#include <functional>

// The waits of the SRT engines, in milliseconds. The defaults are what peers and operators
// know; tests shorten them.
struct HaivisionTimings_t
{
    unsigned int reconfigurePause = 5000;   // Configure with changed links (outputs: or TTL/TOS)
    unsigned int bondedCallerPause = 2000;  // Configure of a bonded caller with unchanged links
    unsigned int retryPause = 1000;         // after a failed connection attempt
    unsigned int checkInterval = 1000;      // a connected engine looks at its socket this often
    unsigned int reestablishInterval = 5000; // a broken member link of a bonded caller is retried
    unsigned int sleepNap = 100;            // an output parked by Configure naps this long
    // Takes Configure's pause (the milliseconds above it chose); empty: the calling thread
    // sleeps. Tests see which pause was taken without timing the call.
    std::function<void(unsigned int)> takePause;
};

#endif
