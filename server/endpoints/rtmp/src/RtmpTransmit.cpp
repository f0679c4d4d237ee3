/*
 * Holds one RTMP destination's settings and owns at most one plug-in output built from them.
 * Enabling, or a rebuild after a settings change, asks the plug-in factory for a new output,
 * configures it from GetConfig and swaps it in through Replace under m_OutputMutex. Every media
 * call takes the same mutex before touching the output. The displaced output goes to m_Work for
 * disposal, and subscribers are notified after each swap. The last video and audio codec
 * information is kept so that every new output receives it before its first unit.
 */
#include "RtmpTransmit.h"

#include "QorPlugin.h"
#include "QorPluginFactory.h"

// Starts disabled with no output. m_OutputCount counts only the outputs the factory actually
// returned.
RtmpTransmit::RtmpTransmit()
    : m_State(Common::ENABLE_DISABLED)
    , m_Dirty(false)
    , m_Configured(false)
    , m_HaveVideoInfo(false)
    , m_HaveAudioInfo(false)
    , m_OutputCount(0)
{
}

// Disabling here hands any live output to m_Work and notifies subscribers while every member still
// exists.
RtmpTransmit::~RtmpTransmit()
{
    SetTransmitState(Common::ENABLE_DISABLED);
}

void RtmpTransmit::UpdateUrl()
{
    // For example, base B with key K gives B/K, while an empty key leaves B unchanged. Both
    // setters below call this, so m_Url always reflects the latest pair.
    m_Url = m_StreamKey.empty() ? m_BaseUrl : m_BaseUrl + "/" + m_StreamKey;
}

// The setters only store the value and mark it dirty. A running output keeps its old settings
// until ResetOutput or the next enable builds a new one.
void RtmpTransmit::SetNic(const std::string& name)
{
    m_Nic = name;
    m_Dirty = true;
}

void RtmpTransmit::SetUrl(const std::string& url)
{
    m_BaseUrl = url;
    UpdateUrl();
    m_Dirty = true;
}

void RtmpTransmit::SetStreamKey(const std::string& key)
{
    m_StreamKey = key;
    UpdateUrl();
    m_Dirty = true;
}

void RtmpTransmit::SetUserName(const std::string& user)
{
    m_UserName = user;
    m_Dirty = true;
}

void RtmpTransmit::SetPassword(const std::string& password)
{
    m_Password = password;
    m_Dirty = true;
}

Qor::RtmpOutputConfig_t RtmpTransmit::GetConfig() const
{
    Qor::RtmpOutputConfig_t config;
    config.common.url = m_Url;
    config.common.nicName = m_Nic;
    config.userName = m_UserName;
    config.password = m_Password;
    return config;
}

// The plug-in is initialized before the factory is asked. On a null result the count stays
// unchanged and configured stays false. Otherwise configured is whatever Configure returns for the
// settings held at this moment.
std::unique_ptr<Qor::RtmpOutput> RtmpTransmit::MakeOutput(bool& configured)
{
    configured = false;
    Qor::Plugin::Instance().Initialize(PLUGIN_KEY);
    std::unique_ptr<Qor::RtmpOutput> output(Qor::PluginFactory<Qor::RtmpOutput>::Instance().Create(PLUGIN_KEY));
    if (!output)
    {
        return output;
    }
    ++m_OutputCount;
    configured = output->Configure(GetConfig());
    return output;
}

// The stored codec information is given to the new output before it becomes m_pOutput. Because
// media calls take the same mutex, no unit can reach the new output ahead of that information.
void RtmpTransmit::Replace(std::unique_ptr<Qor::RtmpOutput> output, bool configured)
{
    std::unique_ptr<Qor::RtmpOutput> old;
    {
        std::lock_guard<std::mutex> lock(m_OutputMutex);
        // The codec information the route gave before goes to the new output first.
        if (output && m_HaveVideoInfo)
        {
            output->PutVideoInfo(m_VideoInfo);
        }
        if (output && m_HaveAudioInfo)
        {
            output->PutAudioInfo(m_AudioInfo);
        }
        old.swap(m_pOutput);
        m_pOutput = std::move(output);
        // With a null output this is false whatever the caller passed, so IsConfigured never
        // reports a missing output as configured.
        m_Configured = m_pOutput && configured;
    }
    // Outside the lock and off the configuration path: the route goes on with the new output
    // while the old one sends what it holds and ends its stream.
    m_Work.Dispose(std::move(old));
    // Subscribers run after the swap, so IsConfigured and GetDroppedUnits already describe the new
    // output (or its absence).
    m_StatusDelegate();
}

void RtmpTransmit::SetTransmitState(Common::Enable_e state)
{
    // A repeated enable returns here without building anything and leaves m_Dirty as it was.
    if (state == m_State)
    {
        return;
    }
    m_State = state;
    if (state == Common::ENABLE_ENABLED)
    {
        bool configured = false;
        std::unique_ptr<Qor::RtmpOutput> output = MakeOutput(configured);
        Replace(std::move(output), configured);
    }
    else
    {
        // Any value other than ENABLE_ENABLED removes the output.
        Replace(nullptr, false);
    }
    // The output made here has the settings held now; nothing is left to rebuild.
    m_Dirty = false;
}

void RtmpTransmit::ResetOutput(bool force)
{
    // With no output, neither dirty nor force builds one. The flag is still cleared, which loses
    // nothing, because the next enable reads the current settings anyway.
    if ((m_Dirty || force) && HasOutput())
    {
        bool configured = false;
        std::unique_ptr<Qor::RtmpOutput> output = MakeOutput(configured);
        Replace(std::move(output), configured);
    }
    m_Dirty = false;
}

bool RtmpTransmit::HasOutput() const
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    return m_pOutput != nullptr;
}

bool RtmpTransmit::IsConfigured() const
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    return m_Configured;
}

uint64_t RtmpTransmit::GetDroppedUnits() const
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    // The count belongs to the current output, so a replacement starts its own count. A caller
    // comparing readings must re-base after each output change.
    return m_pOutput ? m_pOutput->GetDroppedUnits() : 0;
}

void RtmpTransmit::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (m_pOutput)
    {
        m_pOutput->PutVideoAccessUnit(unit);
    }
}

// The information is stored even without an output, so that Replace can give it to the next one.
void RtmpTransmit::PutVideoInfo(Qor::VideoCodecInfo_t info)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    m_VideoInfo = info;
    m_HaveVideoInfo = true;
    if (m_pOutput)
    {
        m_pOutput->PutVideoInfo(info);
    }
}

void RtmpTransmit::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (m_pOutput)
    {
        m_pOutput->PutAudioAccessUnit(unit);
    }
}

void RtmpTransmit::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    m_AudioInfo = info;
    m_HaveAudioInfo = true;
    if (m_pOutput)
    {
        m_pOutput->PutAudioInfo(info);
    }
}

void RtmpTransmit::SubscribeRtmpStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Subscribe(functor);
}

void RtmpTransmit::UnsubscribeRtmpStatus(const StatusFunctor_t& functor)
{
    m_StatusDelegate.Unsubscribe(functor);
}
