#ifndef HAIVISION_SRT_MODULE_H
#define HAIVISION_SRT_MODULE_H

// The SRT module the plug-in registers under "haivision". Each module brackets libsrt's global
// state (srt_startup when made, srt_cleanup when destroyed); the objects it creates share
// nothing and do not refer back to it.

#include "QorSrt.h"

class HaivisionSrtModule : public Qor::SrtModule
{
public:
    HaivisionSrtModule();
    ~HaivisionSrtModule() override;

    Qor::SrtTsInput* CreateSrtTsInput() override;
    Qor::SrtTsOutput* CreateSrtTsOutput() override;
    Qor::SrtRtpInput* CreateSrtRtpInput() override;
    Qor::SrtRtpOutput* CreateSrtRtpOutput() override;
};

#endif
