// Compressed frames come from any sender on the network: the packet reader, the frame helpers
// that unpack it, and the converter that reads the parameter sets of a unit must survive any
// bytes. The first byte picks the path.

#include "NdiConverter.h"
#include "NdiFrame.h"

#include "NdiSdk.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
void Drop(const Qor::NdiFrame_t& frame)
{
    Qor::DestroyNdiFrameRecord(frame);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const uint8_t selector = data[0];
    // A copy of exactly the remaining bytes, so any read past them is caught.
    std::vector<uint8_t> bytes(data + 1, data + size);
    uint8_t* packet = bytes.empty() ? nullptr : bytes.data();
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    switch (selector % 4)
    {
    case 0:
    {
        Qor::VideoFrame_t sdk{};
        sdk.format = (selector & 0x10) != 0 ? Qor::VIDEO_FORMAT_HEVC : Qor::VIDEO_FORMAT_H264;
        sdk.width = 1920;
        sdk.height = 1080;
        sdk.planes[0] = packet;
        sdk.dataSize = length;
        Qor::VideoFrame_t* frame = Qor::CreateAndSetVideoFrame(sdk);
        if (frame != nullptr)
        {
            if (frame->compressedSize > length || frame->extraDataSize > length)
            {
                __builtin_trap(); // a frame that claims more than arrived
            }
            Qor::VideoFrame_t* clone = Qor::CloneVideoFrame(*frame);
            Qor::DestroyVideoFrame(clone);
        }
        Qor::DestroyVideoFrame(frame);
        break;
    }
    case 1:
    {
        Qor::AudioFrame_t* frame =
            Qor::CreateAudioFrame(packet, Qor::AUDIO_FORMAT_COMPRESSED, 2, 1024, 48000, 1, 1, length);
        if (frame != nullptr && frame->compressedSize + frame->extraDataSize > length)
        {
            __builtin_trap();
        }
        Qor::DestroyAudioFrame(frame);
        break;
    }
    case 2:
    case 3:
    {
        // A route's access unit: its parameter sets are read and carried on.
        Qor::VideoToNdiFrame converter;
        converter.Subscribe(Zu::CFunctor<void(const Qor::NdiFrame_t&)>(nullptr, [](const void*, const Qor::NdiFrame_t& f) {
            Drop(f);
        }));
        Qor::VideoCodecInfo_t info;
        info.codec = selector % 4 == 2 ? Qor::VideoCodecInfo_t::CODEC_H264 : Qor::VideoCodecInfo_t::CODEC_H265;
        converter.ReceiveCodecInfo(info);
        converter.ReceiveAccessUnit(
            Qor::AccessUnit(Zu::CSlice<unsigned char>::CopyOf(bytes.data(), bytes.size()), Qor::Pcr::FromTimestamp(0)));
        break;
    }
    }
    return 0;
}
