#include "HaivisionSrtSocket.h"

#include "ZuPrintf.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

namespace
{
template<typename T>
bool SetFlag(int socket, SRT_SOCKOPT option, T value)
{
    return srt_setsockflag(socket, option, &value, sizeof(value)) != SRT_ERROR;
}

// A message control whose group data has room for the members of a group, on the stack of the
// read or write. libsrt fills it only when every member fits: a group has more members than
// links while a broken one is on its way out and its link's new one connects, so the room is
// not one entry per link; when even this is too little, the members are read whole
// (CheckLinkActivity).
struct MessageControl
{
    static constexpr size_t MAX_MEMBERS = 16;

    explicit MessageControl(bool group)
    {
        m_Control = srt_msgctrl_default;
        if (group)
        {
            m_Control.grpdata = m_Members;
            m_Control.grpdata_size = MAX_MEMBERS;
        }
    }

    SRT_SOCKGROUPDATA m_Members[MAX_MEMBERS];
    SRT_MSGCTRL m_Control;
};
} // namespace

// --- receiving ------------------------------------------------------------------------------

HaivisionSrtInputSocket::HaivisionSrtInputSocket(const Qor::SrtInputConfig_t& config,
                                                 const std::shared_ptr<HaivisionLog>& log)
    : HaivisionSrtSocketBase(config, log)
    , m_ReadFailed(false)
    , m_SequenceOf(INVALID_SOCK)
    , m_LastSequence(-1)
    , m_GroupSkipped(0)
{
    Build(config, [this](const Qor::SrtInputConfig_t& c, int socket) {
        return ConfigurePreConnectOptions(c, socket) && ConfigurePostConnectOptions(c, socket);
    });
}

bool HaivisionSrtInputSocket::ConfigurePreConnectOptions(const Qor::SrtInputConfig_t& config, int socket)
{
    if (!HaivisionSrtSocketBase::ConfigurePreConnectOptions(config, socket))
    {
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_RCVLATENCY, static_cast<int>(config.latency)))
    {
        Fail("SRTO_RCVLATENCY configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_FC, static_cast<int>(BUFFER_BYTES / (SRT_HEADER_SIZE + config.maxPayloadSize))))
    {
        Fail("SRTO_FC configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_RCVBUF, BUFFER_BYTES))
    {
        Fail("SRTO_RCVBUF configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (srt_setsockflag(socket, SRTO_PASSPHRASE, config.passphrase.data(), static_cast<int>(config.passphrase.size())) ==
        SRT_ERROR)
    {
        Fail("SRTO_PASSPHRASE configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    return true;
}

bool HaivisionSrtInputSocket::ConfigurePostConnectOptions(const Qor::SrtInputConfig_t&, int socket)
{
    if (!SetFlag<bool>(socket, SRTO_RCVSYN, m_Blocking))
    {
        Fail("SRTO_RCVSYN configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    return true;
}

long HaivisionSrtInputSocket::Read(Zu::CSlice<unsigned char>& buffer)
{
    const int socket = m_Socket.load();
    if (socket == INVALID_SOCK)
    {
        Zu::MyPrintf("%s invalid m_Socket.", "Read");
        return 0;
    }
    MessageControl control(m_BondingMode != Qor::SRT_BONDING_MODE_NONE);
    const int result = srt_recvmsg2(socket, reinterpret_cast<char*>(buffer.GetData()),
                                    static_cast<int>(buffer.GetSize()), &control.m_Control);
    if (result < 0)
    {
        // A connection fails once; the reads that follow on it say nothing new.
        if (!m_ReadFailed)
        {
            m_ReadFailed = true;
            Fail("%s SRT_ERROR: %s", "Read", srt_getlasterror_str());
        }
        return 0;
    }
    if (m_BondingMode != Qor::SRT_BONDING_MODE_NONE && control.m_Control.pktseq >= 0)
    {
        // Another group's numbers start afresh.
        if (socket != m_SequenceOf)
        {
            m_SequenceOf = socket;
            m_LastSequence = -1;
        }
        const uint32_t skipped = m_LastSequence >= 0 ? SequenceSkip(m_LastSequence, control.m_Control.pktseq) : 0;
        if (skipped != 0)
        {
            m_GroupSkipped.fetch_add(skipped);
        }
        m_LastSequence = control.m_Control.pktseq;
    }
    if (m_CallMode == Qor::SRT_CALL_MODE_CALLER && m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
    {
        CheckLinkActivity(control.m_Control);
    }
    return result;
}

uint32_t HaivisionSrtInputSocket::SequenceSkip(int32_t last, int32_t next)
{
    const uint32_t ahead = (static_cast<uint32_t>(next) - static_cast<uint32_t>(last)) & 0x7FFFFFFFu;
    // More than half the number space ahead is behind: a late or repeated message, not a skip.
    return ahead > 1 && ahead < 0x40000000u ? ahead - 1 : 0;
}

// --- sending --------------------------------------------------------------------------------

HaivisionSrtOutputSocket::HaivisionSrtOutputSocket(const Qor::SrtOutputConfig_t& config,
                                                   const std::shared_ptr<HaivisionLog>& log)
    : HaivisionSrtSocketBase(config, log)
    , m_WriteFailed(false)
    , m_PacedToInput(config.fecMode == Qor::SRT_FEC_MODE_DISABLED && config.pacedToInput)
{
    // libsrt paces a live sender (SRTO_MAXBW 0: the input rate and the overhead) by sleeping its
    // send-queue thread until each packet is due. The output hands libsrt a route's datagrams as
    // the input reads them, a millisecond or more of the stream at a time, so with the default
    // slack of 50 us that thread slept and woke for nearly every packet: the most of the
    // server's CPU for an SRT destination, and several times what an unpaced sender spends. With
    // a slack of a few milliseconds a sleep ends up to that much later, and libsrt sends at once
    // the packets that came due meanwhile (it keeps the pace on average, counting how late it
    // woke): one wake for a few milliseconds of the stream. A packet leaves at most that much
    // later, within the receiver's latency; the pace over any few milliseconds is unchanged.
    m_QueueTimerSlackNs = SEND_QUEUE_TIMER_SLACK_NS;
    Build(config, [this](const Qor::SrtOutputConfig_t& c, int socket) {
        return ConfigurePreConnectOptions(c, socket) && ConfigurePostConnectOptions(c, socket);
    });
}

std::string HaivisionSrtOutputSocket::FecFilterText(uint8_t columns, int8_t rows)
{
    std::ostringstream text;
    text << "fec" << ",cols:" << static_cast<unsigned>(columns) << ",rows:" << static_cast<int>(rows)
         << ",arq:always,layout:staircase";
    return text.str();
}

bool HaivisionSrtOutputSocket::ConfigurePreConnectOptions(const Qor::SrtOutputConfig_t& config, int socket)
{
    if (!HaivisionSrtSocketBase::ConfigurePreConnectOptions(config, socket))
    {
        return false;
    }
    if (!SetFlag<bool>(socket, SRTO_SENDER, true))
    {
        Fail("srt_setsockflag SRTO_SENDER error : %s", srt_getlasterror_str());
        return false;
    }
    const bool paced = config.fecMode == Qor::SRT_FEC_MODE_DISABLED && config.pacedToInput;
    if (!SetFlag<int64_t>(socket, SRTO_MAXBW, paced ? 0 : -1))
    {
        Fail("srt_setsockflag SRTO_MAXBW error : %s", srt_getlasterror_str());
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_PEERLATENCY, static_cast<int>(config.latency)))
    {
        Fail("SRTO_PEERLATENCY configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_SNDBUF, BUFFER_BYTES))
    {
        Fail("SRTO_SNDBUF configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_IPTTL, config.ttl))
    {
        Fail("srt_setsockflag SRTO_IPTTL error : %s", srt_getlasterror_str());
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_IPTOS, config.tos))
    {
        Fail("srt_setsockflag SRTO_IPTOS error : %s", srt_getlasterror_str());
        return false;
    }
    const bool encrypt = !config.passphrase.empty() && config.encryptionMode != Qor::SRT_ENCRYPTION_MODE_NONE;
    int keyLength = 0;
    if (encrypt)
    {
        keyLength = config.encryptionMode == Qor::SRT_ENCRYPTION_MODE_AES128   ? 16
                    : config.encryptionMode == Qor::SRT_ENCRYPTION_MODE_AES256 ? 32
                                                                               : 0;
    }
    if (!SetFlag<int>(socket, SRTO_PBKEYLEN, keyLength))
    {
        Fail("srt_setsockflag SRTO_PBKEYLEN error : %s", srt_getlasterror_str());
        return false;
    }
    const std::string passphrase = config.encryptionMode != Qor::SRT_ENCRYPTION_MODE_NONE ? config.passphrase : "";
    if (srt_setsockflag(socket, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size())) == SRT_ERROR)
    {
        Fail("SRTO_PASSPHRASE configuration fail : %s", srt_getlasterror_str());
        return false;
    }
    if (config.fecMode == Qor::SRT_FEC_MODE_ENABLED)
    {
        const std::string filter = FecFilterText(config.fecColumns, config.fecRows);
        if (srt_setsockflag(socket, SRTO_PACKETFILTER, filter.data(), static_cast<int>(filter.size())) == SRT_ERROR)
        {
            Fail("SRTO_PACKETFILTER configuration fail : %s", srt_getlasterror_str());
            return false;
        }
    }
    return true;
}

bool HaivisionSrtOutputSocket::ConfigurePostConnectOptions(const Qor::SrtOutputConfig_t& config, int socket)
{
    if (!SetFlag<bool>(socket, SRTO_SNDSYN, m_Blocking))
    {
        Fail("srt_setsockflag SRTO_SNDSYN error : %s", srt_getlasterror_str());
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_SNDTIMEO, 0))
    {
        Fail("srt_setsockflag SRTO_SNDTIMEO error : %s", srt_getlasterror_str());
        return false;
    }
    if (config.bandwidthOverhead < 5 || config.bandwidthOverhead > 100)
    {
        Fail("Invalid bandwidth overhead.");
        return false;
    }
    if (!SetFlag<int>(socket, SRTO_OHEADBW, static_cast<int>(config.bandwidthOverhead)))
    {
        Fail("srt_setsockflag SRTO_OHEADBW error : %s", srt_getlasterror_str());
        return false;
    }
    return true;
}

// libsrt 1.5.1 refuses this option on a connected group (its list of the options allowed after
// connection is searched as if sorted, and is not), so each member gets it, also one that
// connects later.
void HaivisionSrtOutputSocket::KeepInputRateFloor(int socket, int bytes, const SRT_MSGCTRL& control)
{
    if (m_InputRateFloor.Count(bytes, std::chrono::steady_clock::now()))
    {
        m_FloorMembers.clear();
        if (!IsGroup())
        {
            SetInputRateFloor(socket);
        }
    }
    if (!IsGroup() || m_InputRateFloor.Floor() == 0 || control.grpdata == nullptr)
    {
        return;
    }
    for (size_t i = 0; i < control.grpdata_size; ++i)
    {
        const SRT_SOCKGROUPDATA& member = control.grpdata[i];
        if (member.sockstate == SRTS_CONNECTED &&
            std::find(m_FloorMembers.begin(), m_FloorMembers.end(), member.id) == m_FloorMembers.end())
        {
            SetInputRateFloor(member.id);
            m_FloorMembers.push_back(member.id);
        }
    }
}

void HaivisionSrtOutputSocket::SetInputRateFloor(int socket)
{
    const int64_t floor = m_InputRateFloor.Floor();
    if (srt_setsockflag(socket, SRTO_MININPUTBW, &floor, sizeof(floor)) == SRT_ERROR)
    {
        FailOnce("mininputbw", "srt_setsockflag SRTO_MININPUTBW error : %s", srt_getlasterror_str());
    }
}

long HaivisionSrtOutputSocket::Write(const Zu::CSlice<unsigned char>& buffer)
{
    const int socket = m_Socket.load();
    if (socket == INVALID_SOCK || buffer.IsEmpty())
    {
        return 0;
    }
    MessageControl control(m_BondingMode != Qor::SRT_BONDING_MODE_NONE);
    const int result = srt_sendmsg2(socket, reinterpret_cast<const char*>(buffer.GetData()),
                                    static_cast<int>(buffer.GetSize()), &control.m_Control);
    if (result < 0)
    {
        if (!m_WriteFailed)
        {
            m_WriteFailed = true;
            Fail("%s SRT_ERROR: %s", "Write", srt_getlasterror_str());
        }
        return 0;
    }
    if (m_PacedToInput)
    {
        KeepInputRateFloor(socket, result, control.m_Control);
    }
    if (m_CallMode == Qor::SRT_CALL_MODE_CALLER && m_BondingMode != Qor::SRT_BONDING_MODE_NONE)
    {
        CheckLinkActivity(control.m_Control);
    }
    return result;
}
