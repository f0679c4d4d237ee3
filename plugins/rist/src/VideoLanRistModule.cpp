/*
 * Implements the module's two factory methods, each returning a newly allocated input or output.
 */
#include "VideoLanRistModule.h"

#include "VideoLanRistTsInput.h"
#include "VideoLanRistTsOutput.h"

Qor::RistTsInput* VideoLanRistModule::CreateRistTsInput()
{
    return new VideoLanRistTsInput();
}

Qor::RistTsOutput* VideoLanRistModule::CreateRistTsOutput()
{
    return new VideoLanRistTsOutput();
}
