#ifndef TR_CONFIG_H
#define TR_CONFIG_H

namespace Tr
{
// The ten check switches of one analyser, in the order of the analyser record's priority-1
// and priority-2 switches. TS sync loss, continuity and PID presence have no switch.
struct Tr290Config_t
{
    bool syncByteErrorCheck = true;
    bool patErrorCheck = true;
    bool pmtErrorCheck = true;
    bool transportErrorCheck = true;
    bool crcErrorCheck = true;
    bool pcrRepetitionErrorCheck = true;
    bool pcrDiscontinuityErrorCheck = true;
    bool pcrAccuracyErrorCheck = true;
    bool ptsErrorCheck = true;
    bool catErrorCheck = true;
};
} // namespace Tr

#endif
