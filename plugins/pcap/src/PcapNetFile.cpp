/*
 * Reads and writes pcap capture files through libpcap, one file at a time, in the mode
 * ConfigureFile chooses. In read mode a second handle first walks the file for its first timestamp
 * and its duration, and StopParsingFile can end that walk early from another thread. Read then
 * returns packets as Ethernet frames, putting a made-up Ethernet header in front when the file's
 * link type is RAW, and SeekBegin walks forward or reopens the file. In write mode Write dumps
 * each frame with its microsecond timestamp. File state is guarded by m_Lock; the scan's progress
 * and stop flag use atomics and m_ParseLock, so they can be reached while ConfigureFile still
 * holds m_Lock.
 */
#include "PcapNetFile.h"

#include "QorEthFrame.h"
#include "QorNetTools.h"

#include "ZuIpAddress.h"
#include "ZuMacAddress.h"
#include "ZuPrintf.h"

#include <cstring>
#include <pcap/pcap.h>

namespace
{
constexpr long MICROSECONDS_PER_SECOND = 1000000;

// Add, Sub and Mul go through unsigned long, so a result too big for long wraps modulo 2^N instead
// of being signed overflow, which is undefined.
long Add(long a, long b)
{
    return static_cast<long>(static_cast<unsigned long>(a) + static_cast<unsigned long>(b));
}

long Sub(long a, long b)
{
    return static_cast<long>(static_cast<unsigned long>(a) - static_cast<unsigned long>(b));
}

long Mul(long a, long b)
{
    return static_cast<long>(static_cast<unsigned long>(a) * static_cast<unsigned long>(b));
}

// A time counts as negative when either field is, so {1, -5} is negative even though its total is
// positive.
bool IsNegative(const timeval& t)
{
    return t.tv_sec < 0 || t.tv_usec < 0;
}

// `target` < `ms`, for a time that may be negative.
bool IsBefore(unsigned long target, long ms)
{
    // When ms is zero or negative the answer is false whatever the target.
    return ms > 0 && target < static_cast<unsigned long>(ms);
}
} // namespace

// Times come from files and may be anything: the arithmetic wraps rather than overflows.
timeval CalculateTimeDiff(timeval a, timeval b)
{
    // When a's microseconds are smaller, whole seconds move from b's microseconds to its seconds
    // so the final subtraction needs no borrow: a={5,200000}, b={3,700000} gives n=1,
    // b={4,-300000}, result {1,500000}.
    if (a.tv_usec < b.tv_usec)
    {
        const long n = Sub(b.tv_usec, a.tv_usec) / MICROSECONDS_PER_SECOND + 1;
        b.tv_usec = Sub(b.tv_usec, Mul(MICROSECONDS_PER_SECOND, n));
        b.tv_sec = Add(b.tv_sec, n);
    }
    // A surplus of more than a second moves the other way: a={5,2500000}, b={3,100000} gives n=2,
    // b={1,2100000}, result {4,400000}.
    if (Sub(a.tv_usec, b.tv_usec) > MICROSECONDS_PER_SECOND)
    {
        const long n = Sub(a.tv_usec, b.tv_usec) / MICROSECONDS_PER_SECOND;
        b.tv_usec = Add(b.tv_usec, Mul(MICROSECONDS_PER_SECOND, n));
        b.tv_sec = Sub(b.tv_sec, n);
    }
    timeval result;
    result.tv_sec = Sub(a.tv_sec, b.tv_sec);
    result.tv_usec = Sub(a.tv_usec, b.tv_usec);
    return result;
}

// Microseconds are truncated to whole milliseconds: {2, 345678} gives 2345.
long TimeValToMilliseconds(const timeval& t)
{
    return Add(Mul(t.tv_sec, 1000), t.tv_usec / 1000);
}

long TimeValToMicroseconds(const timeval& t)
{
    return Add(Mul(t.tv_sec, MICROSECONDS_PER_SECOND), t.tv_usec);
}

// Starts in mode zero with both handles null, so Close and the destructor do nothing until a file
// has been configured.
PcapNetFile::PcapNetFile()
    : m_Mode(static_cast<NetFileMode_e>(0))
    , m_pHandle(nullptr)
    , m_pDumper(nullptr)
    , m_Duration(0)
    , m_FirstTime{0, 0}
    , m_CurrentTime{0, 0}
    , m_Ready(true)
    , m_Raw(0)
    , m_ParseProgress(0)
    , m_Parsing(false)
    , m_ScanRunning(false)
{
}

PcapNetFile::~PcapNetFile()
{
    Close();
}

// Whatever was open is closed before the new mode applies, so a failed call leaves nothing open.
// m_Mode is stored even for a mode that is neither read nor write; the call then returns false.
bool PcapNetFile::ConfigureFile(const std::string& path, NetFileMode_e mode, unsigned long durationMs)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    CloseLocked();
    m_Mode = mode;
    if (mode == NET_FILE_MODE_READ)
    {
        m_Path = path;
        char error[PCAP_ERRBUF_SIZE] = "";
        m_pHandle = pcap_open_offline(path.c_str(), error);
        if (m_pHandle == nullptr)
        {
            Zu::MyPrintf("Error reading pcap file: %s", error);
            return false;
        }
        // m_Raw is decided after the scan, from the reading handle's link type; only RAW files get
        // the made-up Ethernet header in Read.
        m_Ready = true;
        ScanDuration(durationMs);
        m_Raw = pcap_datalink(m_pHandle) == pcap_datalink_name_to_val("RAW") ? 1 : 0;
        return true;
    }
    if (mode == NET_FILE_MODE_WRITE)
    {
        // The dead handle only gives the dump its Ethernet link type and snapshot length. If it or
        // the dumper cannot be made, CloseLocked releases what was opened and m_pDumper stays
        // null, so Write does nothing.
        m_pHandle = pcap_open_dead(DLT_EN10MB, static_cast<int>(MAX_PACKET_SIZE));
        if (m_pHandle != nullptr)
        {
            m_pDumper = pcap_dump_open(m_pHandle, path.c_str());
        }
        if (m_pDumper == nullptr)
        {
            CloseLocked();
            return false;
        }
        // A first time of {0,0} means nothing has been written yet, so Write takes the next
        // frame's timestamp as m_FirstTime.
        m_FirstTime = timeval{0, 0};
        m_CurrentTime = timeval{0, 0};
        return true;
    }
    return false;
}

// Runs with m_Lock held by ConfigureFile. The first packet is read for m_FirstTime even when the
// caller gives the duration; the rest of the file is walked only when durationMs is zero. An empty
// file leaves the first time at {0,0} and the duration at 0.
void PcapNetFile::ScanDuration(unsigned long durationMs)
{
    // A handle of its own, so the reading handle stays at the first packet.
    m_Duration = 0;
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* scan = pcap_open_offline(m_Path.c_str(), error);
    if (scan == nullptr)
    {
        Zu::MyPrintf("Error reading pcap file: %s", error);
        return;
    }
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    const bool hasFirst = pcap_next_ex(scan, &header, &data) == 1;
    const timeval first = hasFirst ? header->ts : timeval{0, 0};

    if (durationMs != 0)
    {
        m_Duration = durationMs;
    }
    else
    {
        // Progress adds each later packet's on-wire length (header->len). m_Parsing is the flag
        // StopParsingFile clears to end the loop; m_ScanRunning tells it there is a scan to wait
        // for.
        m_ParseProgress.store(0);
        {
            std::lock_guard<std::mutex> parse(m_ParseLock);
            m_Parsing = true;
            m_ScanRunning = true;
        }
        timeval last = first;
        if (hasFirst)
        {
            while (m_Parsing.load() && pcap_next_ex(scan, &header, &data) == 1)
            {
                m_ParseProgress.fetch_add(header->len);
                last = header->ts;
            }
        }
        {
            std::lock_guard<std::mutex> parse(m_ParseLock);
            m_Parsing = false;
            m_ScanRunning = false;
        }
        // The flags are cleared under m_ParseLock before the notify, so a waiter in
        // StopParsingFile cannot miss the change.
        m_ParseDone.notify_all();
        if (hasFirst)
        {
            // A scan that was stopped still gives a duration, up to the last packet it read. A
            // last timestamp before the first leaves m_Duration at 0 and logs.
            const timeval duration = CalculateTimeDiff(last, first);
            if (IsNegative(duration))
            {
                Zu::MyPrintf("%s(): Negative time value, file could be corrupted.", "InitializeFileStats");
            }
            else
            {
                m_Duration = static_cast<unsigned long>(TimeValToMilliseconds(duration));
            }
        }
    }
    // Both times start at the first packet, so GetPosition reads 0 until Read or SeekBegin moves
    // m_CurrentTime.
    m_FirstTime = first;
    m_CurrentTime = first;
    pcap_close(scan);
}

uint64_t PcapNetFile::GetParseProgress()
{
    return m_ParseProgress.load();
}

// Takes no m_Lock, so another thread can end a scan that ConfigureFile runs under it. With no scan
// running it returns at once; otherwise it blocks until the loop has seen the cleared flag and
// finished.
void PcapNetFile::StopParsingFile()
{
    std::unique_lock<std::mutex> parse(m_ParseLock);
    if (!m_ScanRunning)
    {
        return;
    }
    m_Parsing = false;
    m_ParseDone.wait(parse, [this] { return !m_ScanRunning; });
}

// In write mode the duration is the span written so far, from the first frame's timestamp to the
// latest.
unsigned long PcapNetFile::GetDuration()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Mode == NET_FILE_MODE_READ)
    {
        return m_Duration;
    }
    if (m_Mode == NET_FILE_MODE_WRITE)
    {
        return GetPositionLocked();
    }
    return 0;
}

unsigned long PcapNetFile::GetPosition()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return GetPositionLocked();
}

// Caller holds m_Lock. The position is milliseconds from the first packet's timestamp to
// m_CurrentTime; a negative span reads as 0.
unsigned long PcapNetFile::GetPositionLocked()
{
    const timeval position = CalculateTimeDiff(m_CurrentTime, m_FirstTime);
    if (IsNegative(position))
    {
        Zu::MyPrintf("%s(): Negative time value, file could be corrupted.", "GetPosition");
        return 0;
    }
    return static_cast<unsigned long>(TimeValToMilliseconds(position));
}

// Targets at or past the duration are refused, so with a duration of 0 every seek is. m_Ready
// stays false if reopening fails, so Read returns false until a later seek succeeds, and that seek
// reopens because the handle is null.
void PcapNetFile::SeekBegin(unsigned long ms)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Mode != NET_FILE_MODE_READ)
    {
        Zu::MyPrintf("Can only seek on a file that is set to read.");
        return;
    }
    if (ms >= m_Duration)
    {
        Zu::MyPrintf("Seek time exceeds duration of pcap file.");
        return;
    }
    m_Ready = false;
    // A handle lost to a failed reopen is opened again whatever the target.
    if (m_pHandle == nullptr || IsBefore(ms, TimeValToMilliseconds(m_CurrentTime)))
    {
        if (m_pHandle != nullptr)
        {
            pcap_close(m_pHandle);
        }
        char error[PCAP_ERRBUF_SIZE] = "";
        m_pHandle = pcap_open_offline(m_Path.c_str(), error);
        if (m_pHandle == nullptr)
        {
            Zu::MyPrintf("Error reading pcap file: %s", error);
            return;
        }
        m_CurrentTime = m_FirstTime;
    }
    if (ms != 0)
    {
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        // Stops at the first packet at or past the target. If the file ends first, the handle sits
        // at its end and Read returns false.
        while (pcap_next_ex(m_pHandle, &header, &data) == 1)
        {
            m_CurrentTime = header->ts;
            const timeval position = CalculateTimeDiff(m_CurrentTime, m_FirstTime);
            if (IsNegative(position))
            {
                Zu::MyPrintf("%s(): Negative time value, file could be corrupted.", "SeekBegin");
                break;
            }
            // Reached: this packet is consumed, the next Read returns the one after it.
            if (static_cast<unsigned long>(TimeValToMilliseconds(position)) >= ms)
            {
                break;
            }
        }
    }
    m_Ready = true;
}

bool PcapNetFile::Read(Qor::EthFrame& frame)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Mode != NET_FILE_MODE_READ)
    {
        Zu::MyPrintf("Can only read from a file that is set to read.");
        return false;
    }
    if (m_pHandle == nullptr || !m_Ready)
    {
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    if (pcap_next_ex(m_pHandle, &header, &data) != 1)
    {
        return false;
    }
    // Truncated captures (caplen differing from len) and packets over MAX_PACKET_SIZE are refused;
    // pcap_next_ex has already consumed them.
    const unsigned long length = header->caplen;
    if (length != header->len || length > MAX_PACKET_SIZE)
    {
        Zu::MyPrintf("Error reading packet from interface. Invalid packet size.");
        return false;
    }
    // The file says how long the packet is; the frame's buffer says how much may be written.
    const unsigned long headerSize = m_Raw != 0 ? Qor::EthFrame::HEADER_SIZE : 0;
    // A zero-length packet needs no valid buffer. Any bytes need a valid frame with room for
    // header plus payload: a 60-byte RAW packet needs HEADER_SIZE + 60.
    if (frame.GetCapacity() < headerSize + length || (headerSize + length != 0 && !frame.IsValid()))
    {
        Zu::MyPrintf("Error reading packet from file. The frame's buffer is too small.");
        return false;
    }
    if (m_Raw != 0)
    {
        // RAW packets have no link header, so one is made with zero MAC addresses and the IPv4
        // ethertype, and the packet is copied in after it.
        frame.SetEthernetHeader(Zu::CMacAddress(), Zu::CMacAddress(), Qor::EthFrame::ETHERTYPE_IPV4);
        if (length != 0)
        {
            std::memcpy(frame.GetBytes() + headerSize, data, length);
        }
        frame.SetDataLength(headerSize + length);
        // Only a whole IPv4 header has a destination address to look at.
        if (length >= Qor::IpPacket::HEADER_SIZE && (data[0] >> 4) == 4)
        {
            // Bytes 16 to 19 of an IPv4 header hold its destination address; a multicast
            // destination gets the matching multicast MAC.
            const Zu::CIpAddress destination(data[16], data[17], data[18], data[19]);
            if (destination.IsMulticast())
            {
                frame.SetDestinationMac(Qor::GetMulticastMacAddress(destination));
            }
        }
    }
    else
    {
        if (length != 0)
        {
            std::memcpy(frame.GetBytes(), data, length);
        }
        frame.SetDataLength(length);
    }
    // The frame gets the packet's absolute time in microseconds, wrapped by the helpers if too
    // large; m_CurrentTime follows it for GetPosition.
    frame.SetTimestamp(static_cast<unsigned long>(TimeValToMicroseconds(header->ts)));
    m_CurrentTime = header->ts;
    return true;
}

void PcapNetFile::Write(const Qor::EthFrame& frame)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Mode != NET_FILE_MODE_WRITE)
    {
        Zu::MyPrintf("Can only write to a file that is set to write.");
        return;
    }
    if (m_pDumper == nullptr)
    {
        return;
    }
    // The microsecond timestamp is split into seconds and microseconds, so 3500000 becomes {3,
    // 500000}. caplen and len are both the frame's length, so nothing is recorded as truncated.
    const unsigned long timestamp = frame.GetTimestamp();
    pcap_pkthdr header;
    header.ts.tv_sec = static_cast<time_t>(timestamp / MICROSECONDS_PER_SECOND);
    header.ts.tv_usec = static_cast<suseconds_t>(timestamp % MICROSECONDS_PER_SECOND);
    header.caplen = static_cast<bpf_u_int32>(frame.GetDataLength());
    header.len = header.caplen;
    // A frame stamped exactly zero leaves the marker in place, so the next frame becomes the
    // first.
    if (m_FirstTime.tv_sec == 0 && m_FirstTime.tv_usec == 0)
    {
        m_FirstTime = header.ts;
    }
    m_CurrentTime = header.ts;
    // pcap_dump gets a non-null pointer even for a frame without a buffer.
    static const unsigned char NO_BYTES[1] = {0};
    const unsigned char* bytes = frame.GetBytes() != nullptr ? frame.GetBytes() : NO_BYTES;
    pcap_dump(reinterpret_cast<unsigned char*>(m_pDumper), &header, bytes);
}

void PcapNetFile::Close()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    CloseLocked();
}

// Caller holds m_Lock. The dumper is closed before its handle, and both pointers are cleared, so a
// second close does nothing.
void PcapNetFile::CloseLocked()
{
    if (m_pDumper != nullptr)
    {
        pcap_dump_close(m_pDumper);
        m_pDumper = nullptr;
    }
    if (m_pHandle != nullptr)
    {
        pcap_close(m_pHandle);
        m_pHandle = nullptr;
    }
}
