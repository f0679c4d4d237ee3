#ifndef AU_RECORDS_H
#define AU_RECORDS_H

// The record bases of the access-unit kinds (video and audio units with their codec
// information): AuSourceRecord<record type> carries the AuReceive slots on four subscriber
// lists, AuDestinationRecord<record type> the AuTransmit side, each with the configuration half
// of EndpointRecord. A source kind hands its worker's units and codec information to the Deliver
// functions on the worker's thread; a destination kind writes the four Put operations. A record
// that a Set leaves disabled clears its raised alarms; a kind that publishes more on disabling
// overrides PublishDisabled.

#include "EndpointDbBase.h"
#include "EndpointInterfaces.h"
#include "EndpointRecord.h"

class AuSourceBase : public AuReceive, public EndpointDbBase
{
public:
    // AuReceive.
    void SubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor) override;
    void UnsubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor) override;
    void SubscribeVideoInfo(const VideoInfoFunctor_t& functor) override;
    void UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor) override;
    void SubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor) override;
    void UnsubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor) override;
    void SubscribeAudioInfo(const AudioInfoFunctor_t& functor) override;
    void UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor) override;

protected:
    using EndpointDbBase::EndpointDbBase;

    void DeliverVideoAccessUnit(const Qor::AccessUnit& unit)
    {
        m_VideoUnits(unit);
    }
    void DeliverVideoInfo(const Qor::VideoCodecInfo_t& info)
    {
        m_VideoInfos(info);
    }
    void DeliverAudioAccessUnit(const Qor::AccessUnit& unit)
    {
        m_AudioUnits(unit);
    }
    void DeliverAudioInfo(const Qor::AudioCodecInfo_t& info)
    {
        m_AudioInfos(info);
    }

private:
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
