#include "AuToTsProcess.h"

#include "ZuFunctor.h"
#include "ZuPrintf.h"

#include <cstring>

namespace
{
// The PTS window of the system time clock.
constexpr unsigned int STC_WINDOW = 10;
} // namespace

AuToTsProcess::AuToTsProcess(Zu::CSchedule& schedule)
    : Qor::TsTransportGenerator()
    , m_Stc(STC_WINDOW)
    , m_ProgramKey(PROGRAM_KEY)
    , m_VideoPid(VIDEO_PID)
    , m_AudioPid(AUDIO_PID)
    , m_RateRefusalLogged(false)
    , m_RefusedAudioUnits(0)
    , m_Schedule(schedule)
    , m_TsOutputBitrate(0)
    , m_Running(false)
{
    InitProgramMap();
    InitTsGenerator();
}

AuToTsProcess::~AuToTsProcess()
{
    Stop();
}

void AuToTsProcess::InitProgramMap()
{
    m_Program.programNumber = m_ProgramKey;
    m_Program.serviceType = Qor::Program::SERVICE_TYPE_TELEVISION;
    m_Program.pmtPid = 0;
    m_Program.pcrPid = 0;
    m_ProgramMap[m_ProgramKey] = m_Program;
}

void AuToTsProcess::InitTsGenerator()
{
    SetTsStandard(Qor::TsTransportGenerator::TS_STANDARD_DVB);
    Qor::TsTransportGenerator::TimingIntervals_t intervals;
    intervals.psi = 400;
    intervals.pcr = 30;
    intervals.si = 400;
    SetCustomTimingIntervals(intervals);
    SetTimingIntervalMethod(Qor::TsTransportGenerator::TIMING_INTERVAL_CUSTOM);
}

void AuToTsProcess::Start(bool now)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    if (!m_Running.exchange(true))
    {
        m_ProgramMapEvent =
            m_Schedule.AddEvent(Zu::MakeFunctor<&AuToTsProcess::UpdateProgramMap>(this), PROGRAM_MAP_CHECK_MS, true);
    }
    // Otherwise the generator starts at the first check: a route that is without a source form
    // only for the moment of its wiring sends nothing of its own ahead of its source's stream.
    if (now && !IsStarted())
    {
        UpdateProgramMap();
    }
}

void AuToTsProcess::Stop()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    if (!m_Running.exchange(false))
    {
        return;
    }
    // First the check, which starts the generator: once no run of it is left, the generator
    // stays stopped.
    m_Schedule.CancelAndWait(m_ProgramMapEvent);
    Qor::TsTransportGenerator::Stop();
}

void AuToTsProcess::SetTsOutputBitrate(unsigned long bitrate)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    if (bitrate == 0 || bitrate == m_TsOutputBitrate)
    {
        return;
    }
    SetBitrate(bitrate);
    m_TsOutputBitrate = bitrate;
}

uint32_t AuToTsProcess::GetVideoStreamKind(int32_t codec)
{
    switch (codec)
    {
    case Qor::VideoCodecInfo_t::CODEC_H264:
        return Qor::Program::STREAM_KIND_H264;
    case Qor::VideoCodecInfo_t::CODEC_H265:
        return Qor::Program::STREAM_KIND_H265;
    default:
        return 0;
    }
}

uint32_t AuToTsProcess::GetAudioStreamKind(int32_t codec)
{
    switch (codec)
    {
    case Qor::AudioCodecInfo_t::CODEC_AAC_LC:
    case Qor::AudioCodecInfo_t::CODEC_AAC_HE:
    case Qor::AudioCodecInfo_t::CODEC_AAC_MAIN:
        return Qor::Program::STREAM_KIND_AAC_ADTS;
    case Qor::AudioCodecInfo_t::CODEC_AAC_HE_V2:
        return Qor::Program::STREAM_KIND_HE_AAC_ADTS;
    case Qor::AudioCodecInfo_t::CODEC_SMPTE302M:
        return Qor::Program::STREAM_KIND_SMPTE302M;
    default:
        return 0;
    }
}

bool AuToTsProcess::SetStream(uint32_t pid, uint32_t kind)
{
    bool found = false;
    bool changed = false;
    for (Qor::Program::Stream_t& stream : m_Program.streams)
    {
        if (stream.pid == pid)
        {
            found = true;
            if (stream.kind != kind)
            {
                stream.kind = kind;
                changed = true;
            }
        }
    }
    if (!found)
    {
        Qor::Program::Stream_t stream;
        stream.pid = pid;
        stream.kind = kind;
        m_Program.streams.push_back(stream);
        changed = true;
    }
    // Sources repeat their codec information with every unit; an unchanged program is not
    // copied again.
    if (changed)
    {
        m_ProgramMap[m_Program.programNumber] = m_Program;
    }
    return changed;
}

void AuToTsProcess::ApplyProgramMap()
{
    // Under the state lock: a Stop cannot slip between the test and the generator's start.
    std::lock_guard<std::mutex> lock(m_StateMutex);
    if (m_Running.load())
    {
        UpdateProgramMap();
    }
}

void AuToTsProcess::PutVideoInfo(const Qor::VideoCodecInfo_t& info)
{
    const uint32_t kind = GetVideoStreamKind(info.codec);
    if (kind == 0)
    {
        return;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        changed = SetStream(m_VideoPid, kind);
    }
    // The units that come with this information follow it at once: the generator must know
    // their stream by then, or it drops them until the next check.
    if (changed)
    {
        ApplyProgramMap();
    }
}

void AuToTsProcess::PutAudioInfo(const Qor::AudioCodecInfo_t& info)
{
    const uint32_t kind = GetAudioStreamKind(info.codec);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The header follows the audio that arrives, whatever the program carries.
        if (info != m_AudioInfo)
        {
            m_AudioInfo = info;
            m_RateRefusalLogged = false;
        }
        if (kind == 0)
        {
            m_CodecRefusalLog.Print("AuToTsProcess::PutAudioInfo: Unsupported audio codec " +
                                    std::to_string(static_cast<int>(info.codec)));
            return;
        }
        changed = SetStream(m_AudioPid, kind);
    }
    if (changed)
    {
        ApplyProgramMap();
    }
}

void AuToTsProcess::UpdateProgramMap()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_ProgramMap != m_SentProgramMap)
        {
            m_SentProgramMap = m_ProgramMap;
            PutProgramMap(m_ProgramMap);
            SetStc(m_Program.programNumber, &m_Stc);
        }
    }
    if (!IsStarted())
    {
        Qor::TsTransportGenerator::Start();
    }
}

void AuToTsProcess::PutVideoAccessUnit(const Qor::AccessUnit& unit)
{
    // The clock follows the video's presentation times as they arrive; one producer at a time.
    if (unit.GetPts().IsValid())
    {
        m_Stc.AddSample(unit.GetPts());
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    PutAccessUnit(m_VideoPid, unit);
}

void AuToTsProcess::PutAudioAccessUnit(const Qor::AccessUnit& unit)
{
    const uint64_t size = unit.GetSize();
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_AudioInfo.IsAac())
    {
        // No ADTS framing for anything but AAC: the unit goes on as it is.
        PutAccessUnit(m_AudioPid, unit);
        return;
    }
    if (size + ADTS_HEADER_SIZE > Qor::AdtsFrame::MAX_FRAME_LENGTH)
    {
        ++m_RefusedAudioUnits;
        m_UnitRefusalLog.Print("AuToTsProcess::PutAudioAccessUnit: An AAC unit of " + std::to_string(size) +
                               " bytes is too long for an ADTS frame, dropped.");
        return;
    }
    // The information's rate is the one the stream's own frames carry (the demultiplexer reads it
    // from their headers), so every AAC kind is framed as its core profile at that rate: main for
    // the main profile, low complexity for the others.
    Qor::AudioCodecInfo_t headerInfo = m_AudioInfo;
    if (headerInfo.codec != Qor::AudioCodecInfo_t::CODEC_AAC_MAIN)
    {
        headerInfo.codec = Qor::AudioCodecInfo_t::CODEC_AAC_LC;
    }
    unsigned char header[ADTS_HEADER_SIZE];
    if (!Qor::AdtsFrame::WriteHeader(header, headerInfo, size))
    {
        ++m_RefusedAudioUnits;
        if (!m_RateRefusalLogged)
        {
            m_RateRefusalLogged = true;
            Zu::MyPrintf("AuToTsProcess::PutAudioAccessUnit: No ADTS sampling frequency for %u Hz, AAC audio dropped.",
                         static_cast<unsigned int>(m_AudioInfo.sampleRate));
        }
        return;
    }
    Zu::CSlice<unsigned char> framed(size + ADTS_HEADER_SIZE);
    std::memcpy(framed.GetData(), header, ADTS_HEADER_SIZE);
    if (size != 0)
    {
        std::memcpy(framed.GetData() + ADTS_HEADER_SIZE, unit.GetData().GetData(), size);
    }
    PutAccessUnit(m_AudioPid, Qor::AccessUnit(framed, unit.GetPts(), unit.GetDts()));
}

std::map<unsigned int, Qor::Program> AuToTsProcess::GetProgramMap() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ProgramMap;
}

std::map<unsigned int, Qor::Program> AuToTsProcess::GetSentProgramMap() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_SentProgramMap;
}
