#ifndef AU_TO_TS_PROCESS_H
#define AU_TO_TS_PROCESS_H

// Multiplexes the video and audio access units of a route whose source is not a transport
// stream into one single-program transport stream for the route's transport-stream
// destinations. The multiplexing itself is the framework's transport-stream generator; this
// class fixes the program (number 80, video on PID 0x100, audio on PID 0x200), the generator
// settings, the ADTS framing of AAC audio, the clock, and when the program map is handed on.
//
// Codec information that changes the program hands the program map to the generator at once
// while started (and starts the generator if it waits for its first check): the units that
// follow the information are in a stream the generator knows, so none of a new source's first
// units is dropped. The check (every 1000 ms on the schedule given to the constructor, while
// started) hands on what changed otherwise, such as information given while stopped. Started
// for a source known to deliver something other than a transport stream, the generator runs at
// once (PAT, PMT and null packets from the first moment); started while the route's source form
// is not known yet (the moment of its wiring), it runs from the first check or the first codec
// information, so a route whose source turns out to be a transport stream sends nothing of its
// own ahead of it. It runs until Stop.
//
// AAC audio gets an ADTS header built from the last audio information (profile, sampling
// frequency and channel configuration); other audio codecs are handed on as they come. A unit
// too long for the 13-bit ADTS frame length, or AAC whose rate ADTS cannot code, is refused
// with a log line.
//
// Threads: units and codec information come on the source's thread, one at a time; the
// program-map check runs on the schedule's thread; Start, Stop and SetTsOutputBitrate come from
// the route's configuration. Packets leave on the generator's own thread. Information that
// changes the program waits for a Start or Stop in progress (once per change, not per unit).

#include "LogLimiter.h"

#include "QorAccessUnit.h"
#include "QorCodecInfo.h"
#include "QorProgram.h"
#include "QorStc.h"
#include "QorTsTransportGenerator.h"

#include "ZuSchedule.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

class AuToTsProcess : public Qor::TsTransportGenerator
{
public:
    static constexpr unsigned int PROGRAM_KEY = 80;
    static constexpr unsigned int VIDEO_PID = 0x100;
    static constexpr unsigned int AUDIO_PID = 0x200;
    static constexpr unsigned int PROGRAM_MAP_CHECK_MS = 1000;
    static constexpr uint32_t ADTS_HEADER_SIZE = Qor::AdtsFrame::HEADER_SIZE;

    explicit AuToTsProcess(Zu::CSchedule& schedule);
    ~AuToTsProcess();

    AuToTsProcess(const AuToTsProcess&) = delete;
    AuToTsProcess& operator=(const AuToTsProcess&) = delete;

    // Both act once per change of state; calling them again in the same state does nothing.
    // Stop waits for a check in progress, so it must not be called with a lock that a packet
    // subscriber takes, nor from a packet subscriber.
    // `now`: the generator runs at once (with the program map checked first), not from the
    // first check; a later Start(true) while waiting for that check starts it then.
    void Start(bool now = false);
    void Stop();
    // Started (the generator may still wait for the first check).
    bool IsRunning() const
    {
        return m_Running.load();
    }

    // 0, or the bitrate already set, changes nothing.
    void SetTsOutputBitrate(unsigned long bitrate);

    void PutVideoInfo(const Qor::VideoCodecInfo_t& info);
    void PutAudioInfo(const Qor::AudioCodecInfo_t& info);
    void PutVideoAccessUnit(const Qor::AccessUnit& unit);
    void PutAudioAccessUnit(const Qor::AccessUnit& unit);

    // The repeating check: hands the program map to the generator when it changed since it was
    // last handed on, and starts the generator when it is not running yet.
    void UpdateProgramMap();

    // The stream kind a codec value is carried as, or 0 when it is not carried.
    static uint32_t GetVideoStreamKind(int32_t codec);
    static uint32_t GetAudioStreamKind(int32_t codec);

    // Copies, for diagnostics and tests.
    std::map<unsigned int, Qor::Program> GetProgramMap() const;
    std::map<unsigned int, Qor::Program> GetSentProgramMap() const;
    // Audio units refused: too long for an ADTS frame, or AAC at a rate ADTS has no code for.
    uint64_t GetRefusedAudioUnits() const
    {
        return m_RefusedAudioUnits.load();
    }

private:
    void InitProgramMap();
    void InitTsGenerator();
    // Under m_Mutex: gives the stream at `pid` the kind (adding it when missing) and refreshes
    // the program map; true when the program changed.
    bool SetStream(uint32_t pid, uint32_t kind);
    // Without m_Mutex: hands a changed program map on now, while started.
    void ApplyProgramMap();

    Qor::RealTimeStc m_Stc;
    std::map<unsigned int, Qor::Program> m_ProgramMap;
    std::map<unsigned int, Qor::Program> m_SentProgramMap;
    Qor::Program m_Program;
    const unsigned int m_ProgramKey;
    const unsigned int m_VideoPid;
    const unsigned int m_AudioPid;
    // Guards the program maps, the program, the audio information and every unit, map and
    // clock handed to the generator.
    mutable std::mutex m_Mutex;
    // The last audio information, which the ADTS header describes.
    Qor::AudioCodecInfo_t m_AudioInfo;
    // The refusal of a rate ADTS cannot code is logged once per audio information.
    bool m_RateRefusalLogged;
    std::atomic<uint64_t> m_RefusedAudioUnits;
    // Audio information and units refused, possibly with every frame: a few lines, then a count.
    LogLimiter m_CodecRefusalLog;
    LogLimiter m_UnitRefusalLog;
    Zu::CSchedule& m_Schedule;
    // Serialises Start, Stop and SetTsOutputBitrate.
    std::mutex m_StateMutex;
    Zu::CSchedule::CEvent m_ProgramMapEvent;
    unsigned long m_TsOutputBitrate;
    std::atomic<bool> m_Running;
};

#endif
