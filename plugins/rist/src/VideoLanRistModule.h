#ifndef VIDEOLAN_RIST_MODULE_H
#define VIDEOLAN_RIST_MODULE_H

#include "QorRist.h"

// The factory the server obtains under "videolan". It has no state: every input and output it
// makes is independent and owned by the caller.
class VideoLanRistModule : public Qor::RistModule
{
public:
    ~VideoLanRistModule() override = default;

    Qor::RistTsInput* CreateRistTsInput() override;
    Qor::RistTsOutput* CreateRistTsOutput() override;
};

#endif
