/*
 * Each subscribe or unsubscribe call hands the functor to one of AuSourceBase's four
 * ConcurrentDelegate lists (video units, video codec information, audio units, audio codec
 * information). A source kind's worker then calls the matching list to reach every functor
 * subscribed to it.
 */
#include "AuRecords.h"

void AuSourceBase::SubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_VideoUnits.Subscribe(functor);
}

void AuSourceBase::UnsubscribeVideoAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_VideoUnits.Unsubscribe(functor);
}

void AuSourceBase::SubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfos.Subscribe(functor);
}

void AuSourceBase::UnsubscribeVideoInfo(const VideoInfoFunctor_t& functor)
{
    m_VideoInfos.Unsubscribe(functor);
}

void AuSourceBase::SubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_AudioUnits.Subscribe(functor);
}

void AuSourceBase::UnsubscribeAudioAccessUnit(const AccessUnitFunctor_t& functor)
{
    m_AudioUnits.Unsubscribe(functor);
}

void AuSourceBase::SubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfos.Subscribe(functor);
}

void AuSourceBase::UnsubscribeAudioInfo(const AudioInfoFunctor_t& functor)
{
    m_AudioInfos.Unsubscribe(functor);
}
