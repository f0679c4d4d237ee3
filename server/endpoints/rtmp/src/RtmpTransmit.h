#ifndef RTMP_TRANSMIT_H
#define RTMP_TRANSMIT_H

// The worker of one RTMP destination: it owns one Qor::RtmpOutput of the media plug-in
// ("ffmpeg") and its settings. Enabling makes an output and configures it with the settings
// held then (it publishes from Configure on); a later settings change replaces it by a new one;
// disabling deletes it. The route's access units and codec information go to the output.
//
// The URL is the base URL, "/" and the stream key (the base URL alone without a key). It and the
// credentials go only into the output's configuration: nothing here prints them.
//
// Threads: settings, state changes and rebuilds on the configuration path; the media calls on
// the route's thread. The output is swapped under a lock that every media call holds while it
// is inside the output, so no output is deleted (nor replaced) while a route thread uses it; the
// old output is deleted outside that lock, on the worker's transport work (it sends what it
// still holds for up to two seconds and ends its stream): the configuration path never waits. The last
// codec information of each kind is kept and handed to every new output, which cannot start its
// stream without it.

#include "CommonEnums.h"
#include "ConcurrentDelegate.h"
#include "TransportWork.h"

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorRtmpOutput.h"

#include "ZuFunctor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class RtmpTransmit
{
public:
    static constexpr const char* PLUGIN_KEY = "ffmpeg";

    typedef Zu::CFunctor<void()> StatusFunctor_t;

    RtmpTransmit();
    ~RtmpTransmit();

    RtmpTransmit(const RtmpTransmit&) = delete;
    RtmpTransmit& operator=(const RtmpTransmit&) = delete;

    // Each stores the value and marks the settings changed.
    void SetNic(const std::string& name);
    void SetUrl(const std::string& url);
    void SetStreamKey(const std::string& key);
    void SetUserName(const std::string& user);
    void SetPassword(const std::string& password);

    // 1 makes and configures an output with the settings held now; anything else deletes it.
    void SetTransmitState(Common::Enable_e state);
    // Replaces an existing output by a new one with the current settings when they changed (or
    // with force). Without an output nothing is made.
    void ResetOutput(bool force);

    void PutVideoAccessUnit(const Qor::AccessUnit& unit);
    void PutVideoInfo(Qor::VideoCodecInfo_t info);
    void PutAudioAccessUnit(const Qor::AccessUnit& unit);
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info);

    // Called after every change of the output (made, replaced, deleted).
    void SubscribeRtmpStatus(const StatusFunctor_t& functor);
    void UnsubscribeRtmpStatus(const StatusFunctor_t& functor);

    Common::Enable_e GetTransmitState() const
    {
        return m_State;
    }
    bool HasOutput() const;
    // The output took its configuration (a usable rtmp:// URL).
    bool IsConfigured() const;
    // Units the current output dropped or held back; 0 without one.
    uint64_t GetDroppedUnits() const;
    // Outputs made so far.
    uint64_t GetOutputCount() const
    {
        return m_OutputCount.load();
    }
    // The configuration a new output gets (it carries the secrets: never print it).
    Qor::RtmpOutputConfig_t GetConfig() const;
    // Until the outputs handed over for deletion so far are gone (tests).
    void WaitForTransport()
    {
        m_Work.Wait();
    }

private:
    // A new configured output, or null (after "No plugin found for ffmpeg").
    std::unique_ptr<Qor::RtmpOutput> MakeOutput(bool& configured);
    void Replace(std::unique_ptr<Qor::RtmpOutput> output, bool configured);
    void UpdateUrl();

    Common::Enable_e m_State;
    bool m_Dirty;
    std::string m_Url;
    std::string m_Nic;
    std::string m_UserName;
    std::string m_Password;
    std::string m_StreamKey;
    std::string m_BaseUrl;

    // The output and what the media calls need of it.
    mutable std::mutex m_OutputMutex;
    std::unique_ptr<Qor::RtmpOutput> m_pOutput;
    bool m_Configured;
    bool m_HaveVideoInfo;
    bool m_HaveAudioInfo;
    Qor::VideoCodecInfo_t m_VideoInfo;
    Qor::AudioCodecInfo_t m_AudioInfo;
    std::atomic<uint64_t> m_OutputCount;

    ConcurrentDelegate<void()> m_StatusDelegate;
    TransportWork m_Work;
};

#endif
