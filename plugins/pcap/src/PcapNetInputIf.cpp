/*
 * Captures Ethernet frames from a live interface through libpcap and hands each one to the
 * subscribers. Configure compiles the filter on a dead handle and checks that the interface exists
 * before it stores the interface name. Start creates a thread that repeats CaptureStep:
 * OpenInterface installs a fresh handle under m_StateLock, then pcap_loop runs until Stop breaks
 * it or an error ends it. HandlePacket turns libpcap's callback into OnPacket, which copies each
 * frame into a pool buffer, stamps it and counts it. Drop counts come from pcap_stats, measured
 * from the value recorded when the counters were last reset.
 */
#include "PcapNetInputIf.h"

#include "QorEthFrame.h"

#include "ZuFunctor.h"
#include "ZuPrintf.h"
#include "ZuSlice.h"

#include <cstring>
#include <pcap/pcap.h>

std::string GenerateFilterExpression(const Zu::CIpAddress& address, unsigned int port)
{
    std::string expression;
    if (address != Zu::CIpAddress::MinIpAddress)
    {
        expression = "dst host " + std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                     std::to_string(address[2]) + "." + std::to_string(address[3]);
    }
    if (port != 0)
    {
        if (!expression.empty())
        {
            expression += " && ";
        }
        // A number the compiler does not accept (above 65535) fails Configure there.
        expression += "dst port " + std::to_string(port);
    }
    return expression;
}

PcapNetInputIf::PcapNetInputIf()
    : m_pBufferPool(new Qor::BufferPool(BUFFER_COUNT, MAX_PACKET_SIZE))
    , m_pHandle(nullptr)
    , m_DropBase(0)
    , m_Stopping(false)
    , m_Packets(0)
    , m_Bytes(0)
{
}

PcapNetInputIf::~PcapNetInputIf()
{
    Stop();
}

bool PcapNetInputIf::Configure(const std::string& interfaceName, const Zu::CIpAddress& destination,
                               unsigned int port)
{
    std::lock_guard<std::mutex> configure(m_ConfigureLock);
    const std::string filter = GenerateFilterExpression(destination, port);
    {
        // Stored even when rejected below; a running capture picks it up at its next open.
        std::lock_guard<std::mutex> lock(m_StateLock);
        m_Filter = filter;
    }

    // A dead handle of Ethernet link type lets the filter be compiled without opening the
    // interface, so a bad expression is rejected here rather than in the capture thread.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, static_cast<int>(MAX_PACKET_SIZE));
    if (dead == nullptr)
    {
        Zu::MyPrintf("Couldn't install filter %s: %s", filter.c_str(), "no memory for a handle");
        return false;
    }
    bpf_program program;
    if (pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
    {
        // The text is copied before pcap_close, because the string belongs to the handle being
        // closed.
        const std::string error = pcap_geterr(dead);
        pcap_close(dead);
        Zu::MyPrintf("Couldn't install filter %s: %s", filter.c_str(), error.c_str());
        return false;
    }
    // The program was compiled only to check the expression; the capture thread compiles it again
    // against the live handle.
    pcap_freecode(&program);
    pcap_close(dead);

    pcap_if_t* devices = nullptr;
    char error[PCAP_ERRBUF_SIZE] = "";
    // If this fails, or the interface is absent, the previous interface name stays in place even
    // though the new filter is already stored.
    if (pcap_findalldevs(&devices, error) != 0)
    {
        Zu::MyPrintf("Error attempting to configure interface(%s). No interfaces could be found.",
                     interfaceName.c_str());
        return false;
    }
    bool found = false;
    // The comparison is exact and case-sensitive, and the loop stops at the first match.
    for (pcap_if_t* device = devices; device != nullptr && !found; device = device->next)
    {
        found = device->name != nullptr && interfaceName == device->name;
    }
    // The list can be freed before the result is used because found is a plain bool, not a pointer
    // into the list.
    pcap_freealldevs(devices);
    if (!found)
    {
        Zu::MyPrintf("Error attempting to configure interface(%s). The selected interface could not be found.",
                     interfaceName.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_StateLock);
    m_InterfaceName = interfaceName;
    return true;
}

void PcapNetInputIf::Start()
{
    std::lock_guard<std::mutex> run(m_RunLock);
    // A second Start while a thread object exists does nothing.
    if (m_pThread)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        // The flag is cleared before the thread exists, so its first OpenInterface does not see a
        // previous Stop.
        m_Stopping = false;
    }
    // The thread inherits the caller's network namespace, where the interface is looked for.
    m_pThread.reset(new Zu::CThread(Zu::MakeFunctor<&PcapNetInputIf::CaptureStep>(this), THREAD_NAME,
                                    Zu::CThread::GetPriority()));
    m_pThread->Run();
}

void PcapNetInputIf::Stop()
{
    std::lock_guard<std::mutex> run(m_RunLock);
    {
        // The flag keeps the thread from starting another loop on a handle opened after this
        // break, and from waiting out its retry delay.
        std::lock_guard<std::mutex> lock(m_StateLock);
        m_Stopping = true;
        if (m_pHandle != nullptr)
        {
            // Under the state lock, OpenInterface cannot close or replace the handle while the
            // break is sent, and pcap_loop returns in the capture thread.
            pcap_breakloop(m_pHandle);
        }
    }
    if (m_pThread)
    {
        m_pThread->Cancel();
        m_pThread.reset();
    }
    std::lock_guard<std::mutex> lock(m_StateLock);
    // The handle the last capture loop left installed is closed only here, once the thread object
    // is gone.
    CloseHandleLocked();
}

bool PcapNetInputIf::CaptureStep()
{
    pcap_t* handle = OpenInterface();
    if (handle == nullptr)
    {
        if (!m_Stopping)
        {
            // Cut short by Stop's wake-up signal.
            Zu::CThread::Sleep(RETRY_DELAY_MS);
        }
        return !m_Stopping;
    }
    // Returns when Stop breaks it or libpcap reports an error (the interface went away); the
    // next step opens the interface again. The handle stays installed until then, or until Stop
    // closes it after this thread has ended.
    pcap_loop(handle, -1, &PcapNetInputIf::HandlePacket, reinterpret_cast<unsigned char*>(this));
    // True makes the thread run another step, which reopens the interface.
    return !m_Stopping;
}

pcap_t* PcapNetInputIf::OpenInterface()
{
    std::string name;
    std::string filter;
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        // Closing the previous loop's handle first keeps at most one handle installed.
        CloseHandleLocked();
        if (m_Stopping)
        {
            return nullptr;
        }
        // Copies are taken under the lock, so a Configure that arrives during the open only
        // affects the next open.
        name = m_InterfaceName;
        filter = m_Filter;
    }

    char error[PCAP_ERRBUF_SIZE] = "";
    // pcap_create does not activate the device, so every setting below must come before
    // pcap_activate.
    pcap_t* handle = pcap_create(name.c_str(), error);
    if (handle == nullptr)
    {
        Zu::MyPrintf("Failed to open interface(%s) for reading: %s", name.c_str(), error);
        return nullptr;
    }
    // A handle that failed a step is closed at once: nothing else may reach a handle that was
    // never activated.
    auto fail = [handle](const char* setting) {
        Zu::MyPrintf("Failed to set %s: %s", setting, pcap_geterr(handle));
        pcap_close(handle);
        return nullptr;
    };
    if (pcap_set_snaplen(handle, static_cast<int>(MAX_PACKET_SIZE)) != 0)
    {
        return fail("snaplen");
    }
    if (pcap_set_promisc(handle, 1) != 0)
    {
        return fail("promisc");
    }
    // A 1 ms timeout limits how long libpcap holds captured packets before delivering them.
    if (pcap_set_timeout(handle, READ_TIMEOUT_MS) != 0)
    {
        return fail("timeout");
    }
    // The kernel buffer is 0x200000 bytes, which is 2 MiB.
    if (pcap_set_buffer_size(handle, KERNEL_BUFFER_SIZE) != 0)
    {
        return fail("buffer size");
    }
    if (!AcceptActivation(handle, pcap_activate(handle)))
    {
        pcap_close(handle);
        return nullptr;
    }
    if (!filter.empty())
    {
        bpf_program program;
        // The filter is compiled against the live handle this time, so it matches that handle's
        // link type.
        if (pcap_compile(handle, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
        {
            Zu::MyPrintf("Couldn't install filter %s: %s", filter.c_str(), pcap_geterr(handle));
            pcap_close(handle);
            return nullptr;
        }
        const int result = pcap_setfilter(handle, &program);
        // pcap_setfilter keeps its own copy, so the program is freed whatever the result.
        pcap_freecode(&program);
        if (result != 0)
        {
            Zu::MyPrintf("Couldn't install filter %s: %s", filter.c_str(), pcap_geterr(handle));
            pcap_close(handle);
            return nullptr;
        }
    }

    std::lock_guard<std::mutex> lock(m_StateLock);
    // Stop may have run during the unlocked open and found no handle to break; the new handle is
    // closed here instead of being looped on.
    if (m_Stopping)
    {
        pcap_close(handle);
        return nullptr;
    }
    m_pHandle = handle;
    // Counters restart with every open; this thread already holds the state lock and never
    // takes the one Stop holds while it waits for this thread.
    ResetCountersLocked();
    return handle;
}

bool PcapNetInputIf::AcceptActivation(pcap_t* handle, int status)
{
    if (status == 0)
    {
        return true;
    }
    const char* text = pcap_geterr(handle);
    // Some statuses leave no text in the handle, so the generic description of the code is used.
    if (text == nullptr || text[0] == '\0')
    {
        text = pcap_statustostr(status);
    }
    if (status > 0)
    {
        Zu::MyPrintf("Activated with a warning: %s", text);
        return true;
    }
    Zu::MyPrintf("Failed to activate: %s", text);
    return false;
}

void PcapNetInputIf::HandlePacket(unsigned char* user, const pcap_pkthdr* header, const unsigned char* bytes)
{
    // user is the this pointer that CaptureStep passed to pcap_loop.
    reinterpret_cast<PcapNetInputIf*>(user)->OnPacket(*header, bytes);
}

void PcapNetInputIf::OnPacket(const pcap_pkthdr& header, const unsigned char* bytes)
{
    if (bytes == nullptr)
    {
        return;
    }
    // For example, a 9100-byte frame is captured as 9022 bytes because of the snap length; caplen
    // then differs from len and the frame is rejected.
    if (header.caplen != header.len || header.caplen > MAX_PACKET_SIZE)
    {
        Zu::MyPrintf("Error reading packet from interface. Invalid packet size.");
        return;
    }
    Zu::CSlice<unsigned char> buffer;
    if (!m_pBufferPool->GetBuffer(buffer) || buffer.GetSize() < header.caplen)
    {
        // Every buffer is still held by subscribers: the frame is lost.
        return;
    }
    Qor::EthFrame frame(buffer, 0);
    std::memcpy(frame.GetBytes(), bytes, header.caplen);
    frame.SetDataLength(header.caplen);
    // For example, tv_sec 2 and tv_usec 500 give a timestamp of 2000500 µs.
    frame.SetTimestamp(static_cast<unsigned long>(header.ts.tv_sec) * 1000000UL +
                       static_cast<unsigned long>(header.ts.tv_usec));
    // Frames are counted before delivery, so a subscriber reading the counters from its callback
    // already sees its own frame.
    m_Packets.fetch_add(1);
    m_Bytes.fetch_add(header.caplen);
    DeliverFrame(frame);
}

Qor::NetInputIf::Counters_t PcapNetInputIf::GetCounters()
{
    Counters_t counters;
    std::lock_guard<std::mutex> lock(m_StateLock);
    if (m_pHandle == nullptr)
    {
        // With no handle, or when pcap_stats fails, every counter keeps its default, including
        // packets and bytes.
        return counters;
    }
    pcap_stat stats;
    if (pcap_stats(m_pHandle, &stats) != 0)
    {
        Zu::MyPrintf("Failed to get stats: %s", pcap_geterr(m_pHandle));
        return counters;
    }
    counters.m_Packets = m_Packets.load();
    counters.m_Bytes = m_Bytes.load();
    // libpcap's count is a 32-bit number that wraps; the difference wraps with it.
    counters.m_Drops = static_cast<u_int>(stats.ps_drop - static_cast<u_int>(m_DropBase));
    return counters;
}

void PcapNetInputIf::ResetCounters()
{
    std::lock_guard<std::mutex> lock(m_StateLock);
    ResetCountersLocked();
}

bool PcapNetInputIf::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_StateLock);
    return m_pHandle != nullptr;
}

void PcapNetInputIf::ResetCountersLocked()
{
    // Packets and bytes are zeroed even when there is no handle; only the drop base needs one.
    m_Packets.store(0);
    m_Bytes.store(0);
    if (m_pHandle == nullptr)
    {
        return;
    }
    pcap_stat stats;
    if (pcap_stats(m_pHandle, &stats) != 0)
    {
        Zu::MyPrintf("Failed to get stats: %s", pcap_geterr(m_pHandle));
        return;
    }
    m_DropBase = stats.ps_drop;
}

void PcapNetInputIf::CloseHandleLocked()
{
    if (m_pHandle != nullptr)
    {
        pcap_close(m_pHandle);
        m_pHandle = nullptr;
    }
}
