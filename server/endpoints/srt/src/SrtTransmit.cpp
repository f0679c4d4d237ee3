/*
 * Runs one SRT destination's plug-in output through enabling, reconfiguration, status polling and
 * sending, with the output pointer and its last status shared under m_OutputMutex.
 * SetTransmitState creates the output, gives it the count in force, starts the poll and posts
 * Configure with a copy of the settings. ResetOutput posts Configure again only when the settings
 * were marked dirty or the call forces it. Status reads and statistics resets fill m_OutputStatus
 * under the lock and hand a copy to subscribers outside it.
 */
#include "SrtTransmit.h"

#include "SrtStatusRecords.h"

SrtTransmit::SrtTransmit(Zu::CSchedule& schedule, std::shared_ptr<Qor::SrtModule> module)
    : m_Module(std::move(module))
    , m_TransmitState(Common::ENABLE_DISABLED)
    , m_ConfigDirty(false)
    , m_PacketsPerMessage(MAX_TS_PACKETS, MAX_TS_PACKETS)
    , m_StatusTimer(schedule)
{
}

SrtTransmit::~SrtTransmit()
{
    // Tears down an enabled output the way a disable would; a worker that is already disabled
    // returns at once.
    SetTransmitState(Common::ENABLE_DISABLED);
}

void SrtTransmit::SetTsPacketsAuto(bool automatic)
{
    // The count reaches the output only when the setter returns true. The argument passed is
    // unused, because ApplyPacketsPerMessage reads the count again under the lock.
    if (m_PacketsPerMessage.SetAutomatic(automatic))
    {
        ApplyPacketsPerMessage(m_PacketsPerMessage.InForce());
    }
}

void SrtTransmit::SetTsPackets(uint64_t count)
{
    if (m_PacketsPerMessage.SetManual(count))
    {
        ApplyPacketsPerMessage(m_PacketsPerMessage.InForce());
    }
}

void SrtTransmit::SetTsPacketsNow(uint64_t count)
{
    if (m_PacketsPerMessage.SetRoute(count))
    {
        ApplyPacketsPerMessage(m_PacketsPerMessage.InForce());
    }
}

void SrtTransmit::ApplyPacketsPerMessage(uint64_t)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (m_Output)
    {
        // The latest count in force, whichever thread changed it last.
        m_Output->SetTpPerPacket(m_PacketsPerMessage.InForce());
    }
}

bool SrtTransmit::HasOutput() const
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    return m_Output != nullptr;
}

std::shared_ptr<Qor::SrtTsOutput> SrtTransmit::TakeOutput()
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    std::shared_ptr<Qor::SrtTsOutput> output;
    // Swapping under the lock empties m_Output before the output is handed away, so a send or poll
    // that arrives afterwards finds no output and does nothing.
    output.swap(m_Output);
    return output;
}

void SrtTransmit::SetTransmitState(Common::Enable_e state)
{
    // A repeated state is ignored, so enabling twice never creates a second output.
    if (state == m_TransmitState)
    {
        return;
    }
    m_TransmitState = state;
    if (state == Common::ENABLE_ENABLED && m_Module)
    {
        std::shared_ptr<Qor::SrtTsOutput> output(m_Module->CreateSrtTsOutput());
        // When the module returns no output, the state stays recorded as enabled with no output
        // and no poll, and packets are dropped.
        if (!output)
        {
            return;
        }
        // The count is set before the output is published, so the first packet sent already uses
        // it.
        output->SetTpPerPacket(m_PacketsPerMessage.InForce());
        {
            std::lock_guard<std::mutex> lock(m_OutputMutex);
            m_Output = output;
            // The earlier output's status is dropped, so its links and reset flags do not carry
            // over to the new connection.
            m_OutputStatus = Qor::SrtOutputStatus_t();
        }
        m_StatusTimer.Start(Zu::MakeFunctor<&SrtTransmit::UpdateSrtStatus>(this), POLL_PERIOD_MS);
        // The transport work gets a copy, so setters that change m_Config on the configuration
        // path never touch what a running Configure reads.
        const Qor::SrtOutputConfig_t config = m_Config;
        m_Work.Post([output, config] { output->Configure(config); });
        // The output has every setting held now: configuring it again would only reconnect it
        // (and make a bonded caller wait its pause once more).
        m_ConfigDirty = false;
        return;
    }
    // The poll first (it returns once a run in progress has ended), then the output.
    m_StatusTimer.Stop();
    // The same path is taken when enabling without a module. UpdateSrtStatus then finds no output
    // and reports the configuration's default status, with every link listed.
    m_Work.Dispose(TakeOutput());
    UpdateSrtStatus();
}

void SrtTransmit::ResetOutput(bool force)
{
    std::shared_ptr<Qor::SrtTsOutput> output;
    {
        std::lock_guard<std::mutex> lock(m_OutputMutex);
        output = m_Output;
    }
    // Only the pointer is copied under the lock, and Configure runs on the transport work, so
    // sends keep going while it runs.
    if (output && (m_ConfigDirty || force))
    {
        {
            std::lock_guard<std::mutex> lock(m_OutputMutex);
            m_OutputStatus = Qor::SrtOutputStatus_t();
        }
        const Qor::SrtOutputConfig_t config = m_Config;
        m_Work.Post([output, config] { output->Configure(config); });
    }
    // The flag is cleared even with no output, because the next enable configures from the whole
    // of m_Config anyway.
    m_ConfigDirty = false;
}

Qor::SrtOutputStatus_t SrtTransmit::GetStatus()
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (!m_Output)
    {
        return Qor::SrtOutputStatus_t();
    }
    // The read fills the stored status in place, so reset flags set on it travel with the request.
    m_Output->GetStatus(m_OutputStatus);
    return m_OutputStatus;
}

void SrtTransmit::UpdateSrtStatus()
{
    Qor::SrtOutputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_OutputMutex);
        if (m_Output)
        {
            m_Output->GetStatus(m_OutputStatus);
            status = m_OutputStatus;
        }
        else
        {
            // Only the configuration path comes here without an output (the poll stops with it).
            status = Srt::DefaultStatus<Qor::SrtOutputStatus_t>(m_Config);
        }
    }
    // Subscribers run outside the output lock, so their publishing never holds up packets.
    m_SrtStatusDelegate(status);
}

void SrtTransmit::ResetStatistics()
{
    Qor::SrtOutputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_OutputMutex);
        if (!m_Output)
        {
            return;
        }
        m_OutputStatus.resetStatistics = true;
        m_Output->GetStatus(m_OutputStatus);
        // The flag is cleared after the read, so the next poll does not reset the statistics
        // again.
        m_OutputStatus.resetStatistics = false;
        status = m_OutputStatus;
    }
    m_SrtStatusDelegate(status);
}

void SrtTransmit::ResetLinkStatistics(unsigned long id)
{
    Qor::SrtOutputStatus_t status;
    {
        std::lock_guard<std::mutex> lock(m_OutputMutex);
        // Only a link listed in the last status can be reset; an unknown id, or a worker without
        // an output, publishes nothing.
        if (!m_Output || m_OutputStatus.links.count(id) == 0)
        {
            return;
        }
        m_OutputStatus.links[id].resetStatistics = true;
        m_Output->GetStatus(m_OutputStatus);
        // The read replaces the link list, so the link may be gone afterwards; using find avoids
        // adding it back.
        auto link = m_OutputStatus.links.find(id);
        if (link != m_OutputStatus.links.end())
        {
            link->second.resetStatistics = false;
        }
        status = m_OutputStatus;
    }
    m_SrtStatusDelegate(status);
}

void SrtTransmit::SendPacketTs(const Qor::TsPacket& packet, unsigned long)
{
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (m_Output)
    {
        m_Output->SendMediaPayload(packet.GetData());
    }
}

void SrtTransmit::SendPacketsTs(const Qor::TsPacketSpan& packets, unsigned long)
{
    // A packet without the sync byte takes the payload path, which judges it as it always did.
    bool synced = true;
    // The scan runs before the lock is taken, so the lock is held only for the sending. An empty
    // span counts as synced and goes to SendPackets.
    for (const Qor::TsPacket& packet : packets)
    {
        synced = synced && packet.HasSyncByte();
    }
    std::lock_guard<std::mutex> lock(m_OutputMutex);
    if (!m_Output)
    {
        return;
    }
    if (synced)
    {
        m_Output->SendPackets(packets);
        return;
    }
    // A single packet without the sync byte sends the whole span packet by packet.
    for (const Qor::TsPacket& packet : packets)
    {
        m_Output->SendMediaPayload(packet.GetData());
    }
}
