#ifndef TS_DESTINATION_RECORD_H
#define TS_DESTINATION_RECORD_H

// The record base of every transport-stream destination kind: the TsTransmit slots the routes
// share (TS bitrate, location label), the TS status with its alarm ("TS Sync Loss", or the
// kind's) and the packets per frame it publishes, and the configuration half of EndpointRecord.
// A kind derives from TsDestinationRecord<its record type>, names its alarms and status streams,
// writes ApplyRecord, ApplyWorker, StopWorker, SetPacketsPerFrame and SendPacketTs, reports its
// measured bitrate with ReportTsBitrate, and publishes its own status record.

#include "EndpointDbBase.h"
#include "EndpointInterfaces.h"
#include "EndpointRecord.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class TsDestinationBase : public TsTransmit, public EndpointDbBase
{
public:
    // TsTransmit.
    unsigned long GetTsBitrate() const override;
    void SetLocationLabel(const std::string& label) override;

    // The TS packets per frame in use, as the TS status publishes them.
    uint64_t GetTsPacketsPerFrame() const
    {
        return m_TsPacketsPerFrame.load();
    }

protected:
    using EndpointDbBase::EndpointDbBase;

    // Every alarm flag down and the TS alarm rule at 0 (Init).
    void InitTsAlarm();
    // Stores and publishes the TS status; under the status lock.
    void PublishTsStatusNow(uint64_t bitrate);
    // A measured bitrate: the TS alarm rule, then the TS status; under the status lock.
    void ReportTsBitrateLocked(uint64_t bitrate);
    // A record that is not enabled: the kind's measurement forgotten (ResetMeasurement), the TS
    // alarm rule at 0, a zero TS status and every alarm cleared, under the status lock.
    void PublishDisabled();
    // The route's packets per frame, as each kind's SetPacketsPerFrame takes it: the line "The
    // number of ts packets per frame is N", once per change of N (0, no count, is not said).
    void SayPacketsPerFrame(uint64_t count);

    std::atomic<uint64_t> m_TsPacketsPerFrame{0};

private:
    // Called under the status lock when the record stops; nothing by default.
    virtual void ResetMeasurement()
    {
    }

    std::atomic<uint64_t> m_PacketsPerFrameSaid{0};
};

template<class Record>
class TsDestinationRecord : public EndpointRecord<Record, TsDestinationBase>
{
protected:
    using EndpointRecord<Record, TsDestinationBase>::EndpointRecord;
};

#endif
