#ifndef AU_RECORDS_H
#define AU_RECORDS_H

// The record bases of the access-unit kinds (video and audio units with their codec
// information): AuSourceRecord<record type> carries the AuReceive slots on four subscriber
// lists, AuDestinationRecord<record type> the AuTransmit side, each with the configuration half
// of EndpointRecord. A source kind calls the lists with its worker's units and codec information
// on the worker's thread; a destination kind writes the four Put operations. A record that a Set
// leaves disabled clears its raised alarms; a kind that publishes more on disabling overrides
// PublishDisabled.

#include "EndpointDbBase.h"
#include "EndpointInterfaces.h"
#include "EndpointRecord.h"

class AuSourceBase : public AuReceive, public EndpointDbBase
{
public:
    QOR_SUBSCRIBER_SLOTS(VideoAccessUnit, AccessUnitFunctor_t, m_VideoUnits)
    QOR_SUBSCRIBER_SLOTS(VideoInfo, VideoInfoFunctor_t, m_VideoInfos)
    QOR_SUBSCRIBER_SLOTS(AudioAccessUnit, AccessUnitFunctor_t, m_AudioUnits)
    QOR_SUBSCRIBER_SLOTS(AudioInfo, AudioInfoFunctor_t, m_AudioInfos)

protected:
    using EndpointDbBase::EndpointDbBase;

    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_VideoUnits;
    ConcurrentDelegate<void(const Qor::VideoCodecInfo_t&)> m_VideoInfos;
    ConcurrentDelegate<void(const Qor::AccessUnit&)> m_AudioUnits;
    ConcurrentDelegate<void(const Qor::AudioCodecInfo_t&)> m_AudioInfos;
};

class AuDestinationBase : public AuTransmit, public EndpointDbBase
{
protected:
    using EndpointDbBase::EndpointDbBase;
};

template<class Record>
class AuSourceRecord : public EndpointRecord<Record, AuSourceBase>
{
protected:
    using EndpointRecord<Record, AuSourceBase>::EndpointRecord;
};

template<class Record>
class AuDestinationRecord : public EndpointRecord<Record, AuDestinationBase>
{
protected:
    using EndpointRecord<Record, AuDestinationBase>::EndpointRecord;
};

#endif
