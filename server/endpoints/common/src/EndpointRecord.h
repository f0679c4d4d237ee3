#ifndef ENDPOINT_RECORD_H
#define ENDPOINT_RECORD_H

// The configuration half every endpoint record has, over the base of its form (TsSourceBase,
// TsDestinationBase, ...): the applied configuration record, Set and GetRecord, and the stop
// when the record goes. A kind writes the rest:
//
//   ApplyRecord  the field diff from the applied record to the worker's settings (the Parts'
//                Set<record type>Var); true when a setting that needs the worker's apply step
//                changed. It ends by storing the record in m_Record.
//   ApplyWorker  the worker's apply step (UpdateInput(false), ResetOutput(false), ...).
//   StopWorker   what disables the worker for good, when the record goes.
//
// Set runs ApplyRecord; when it reports a change, ApplyWorker, and when the record is not
// enabled then, PublishDisabled (the form base's stop of its status, unless the kind overrides
// it).
//
// Threads: Set, GetRecord and the kind's binding changes run under the configuration lock
// (recursive: a callback may reach Set's helpers); the status lock of EndpointDbBase nests
// inside it. A binding change runs on the thread it came on: the stream reader for interface
// and device records, a resolver thread for a resolved host.

#include "Logger.h"
#include "NetworkBinding.h"
#include "ServerContext.h"

#include <mutex>
#include <string>
#include <vector>

template<class Record, class Base>
class EndpointRecord : public Base
{
public:
    typedef Record Record_t;

    void Set(const Record& record)
    {
        ConfigLock config(m_ConfigMutex);
        if (!ApplyRecord(record))
        {
            return;
        }
        ApplyWorker();
        if (!this->IsEnabled())
        {
            PublishDisabled();
        }
    }

    Record GetRecord() const
    {
        ConfigLock config(m_ConfigMutex);
        return m_Record;
    }

protected:
    typedef std::lock_guard<std::recursive_mutex> ConfigLock;
    typedef std::lock_guard<std::mutex> StatusLock;

    using Base::Base;

    // What a Set that leaves the record disabled publishes: the form base's stop of its status
    // (Base::PublishDisabled) unless the kind says more.
    virtual void PublishDisabled()
    {
        Base::PublishDisabled();
    }

    // For the kind's Delete, run by its destructor: disabled under the status lock, then the
    // worker stopped, under the configuration lock.
    void StopRecord()
    {
        ConfigLock config(m_ConfigMutex);
        {
            StatusLock lock(this->m_StatusMutex);
            this->m_Enabled.store(false);
        }
        StopWorker();
    }

    // What a kind on a NetworkBinding gives it as `changed`: the views moved, so ApplyLinks hands
    // them to the worker, and when that changed a setting the worker's apply step runs. Interface
    // records: "Update network info.", "Update network info to protocol." and "Update network info
    // successfully."; the device's name servers: "Update device info." and "Update device info
    // successfully."; a host's answer: the binding's own lines. Runs under the configuration lock.
    void FollowBinding(NetworkBinding::Cause_e cause)
    {
        const bool device = cause == NetworkBinding::CAUSE_DEVICE;
        if (cause != NetworkBinding::CAUSE_HOST)
        {
            this->Log(device ? "Update device info." : "Update network info.", Logger::SEVERITY_DEBUG);
        }
        if (!ApplyLinks())
        {
            return;
        }
        if (cause == NetworkBinding::CAUSE_INTERFACE)
        {
            this->Log("Update network info to protocol.", Logger::SEVERITY_DEBUG);
        }
        ApplyWorker();
        if (cause != NetworkBinding::CAUSE_HOST)
        {
            this->Log(device ? "Update device info successfully." : "Update network info successfully.",
                      Logger::SEVERITY_DEBUG);
        }
    }
    // FollowBinding as the `changed` a kind hands its binding.
    NetworkBinding::Changed_t BindingChanged()
    {
        return [this](NetworkBinding::Cause_e cause) { FollowBinding(cause); };
    }
    // The binding's views to the worker; true when a setting that needs the apply step changed.
    virtual bool ApplyLinks()
    {
        return false;
    }

    mutable std::recursive_mutex m_ConfigMutex;
    // The applied record; the default (empty) one at first, so the first Set sees every
    // non-default field as changed.
    Record m_Record;

private:
    virtual bool ApplyRecord(const Record& record) = 0;
    virtual void ApplyWorker() = 0;
    virtual void StopWorker() = 0;
};

#endif
