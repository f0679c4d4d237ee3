/*
 * Brackets libsrt's global state for the module's lifetime and hands out new transport objects,
 * which the caller then owns.
 */
#include "HaivisionSrtModule.h"

#include "HaivisionSrtRtp.h"
#include "HaivisionSrtTsInput.h"
#include "HaivisionSrtTsOutput.h"

#include <srt/srt.h>

HaivisionSrtModule::HaivisionSrtModule()
{
    srt_startup();
    HaivisionSrtSocketBase::InstallLogHandler();
}

HaivisionSrtModule::~HaivisionSrtModule()
{
    // The log handler is removed before srt_cleanup, so that it is taken away while libsrt is
    // still running.
    HaivisionSrtSocketBase::RemoveLogHandler();
    srt_cleanup();
}

Qor::SrtTsInput* HaivisionSrtModule::CreateSrtTsInput()
{
    return new HaivisionSrtTsInput;
}

Qor::SrtTsOutput* HaivisionSrtModule::CreateSrtTsOutput()
{
    return new HaivisionSrtTsOutput;
}

Qor::SrtRtpInput* HaivisionSrtModule::CreateSrtRtpInput()
{
    return new HaivisionSrtRtpInput;
}

Qor::SrtRtpOutput* HaivisionSrtModule::CreateSrtRtpOutput()
{
    return new HaivisionSrtRtpOutput;
}
