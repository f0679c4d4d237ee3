/*
 * Wraps a POSIX named message queue of texts shared between processes. The constructor opens or
 * creates the queue through OpenQ, which records whether this object made it and reads back the
 * queue's real depth and message size. Send and Receive go straight to the platform queue through
 * the one descriptor; their timed forms take absolute deadlines from DeadlineAfter. ShutDown,
 * which the destructor also calls, closes the descriptor, removes the name only when this object
 * created the queue, and leaves the object not valid.
 */
#include "ZuMessageQueue.h"

#include "ZuPrintf.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mqueue.h>
#include <sys/resource.h>

namespace Zu
{

namespace
{

// The timed queue calls take an absolute time on the realtime clock, so the delay is added to now.
// For example, now 10.9 s and 250 ms give 10 s plus 1.15e9 ns, which the carry below turns into
// 11.15 s.
timespec DeadlineAfter(unsigned long milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>((milliseconds % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

} // namespace

CNamedQ::CNamedQ(const std::string& name, bool create, unsigned long maxMsgSize, unsigned long depth)
    : m_pDescriptor(new int(-1))
    , m_Name(name)
    , m_MaxMsgSize(maxMsgSize)
    , m_Depth(depth)
    , m_Error(0)
    , m_Path("/" + name)
    , m_Owner(false)
{
    m_Error = OpenQ(create);
    if (m_Error != 0)
        MyPrintf("CNamedQ '%s' create failed %i %s", m_Name.c_str(), m_Error, strerror(m_Error));
}

CNamedQ::~CNamedQ()
{
    ShutDown();
    delete m_pDescriptor;
}

int CNamedQ::OpenQ(bool create)
{
    if (*m_pDescriptor != -1)
        return 0;

    mqd_t descriptor = static_cast<mqd_t>(-1);
    if (create)
    {
        mq_attr attributes;
        std::memset(&attributes, 0, sizeof(attributes));
        attributes.mq_maxmsg = static_cast<long>(m_Depth);
        attributes.mq_msgsize = static_cast<long>(m_MaxMsgSize);
        // Only the object that really made the queue removes its name again; one that found it
        // already there leaves it to its maker.
        descriptor = mq_open(m_Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0770, &attributes);
        // With O_EXCL, a success proves that this call made the queue. EEXIST means another holder
        // made it first, and it is then opened as it is, with the limits its maker chose.
        if (descriptor != static_cast<mqd_t>(-1))
            m_Owner = true;
        else if (errno == EEXIST)
            descriptor = mq_open(m_Path.c_str(), O_RDWR | O_CLOEXEC);
    }
    else
    {
        descriptor = mq_open(m_Path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (descriptor == static_cast<mqd_t>(-1))
    {
        m_Error = errno;
        return m_Error;
    }

    *m_pDescriptor = descriptor;
    mq_attr attributes;
    // An existing queue keeps its own limits, so m_MaxMsgSize is read back. Receive's buffer must
    // be at least that large or the platform rejects the call.
    if (mq_getattr(descriptor, &attributes) == 0)
    {
        m_Depth = static_cast<unsigned long>(attributes.mq_maxmsg);
        m_MaxMsgSize = static_cast<unsigned long>(attributes.mq_msgsize);
    }
    m_Error = 0;
    return 0;
}

unsigned long CNamedQ::GetMessageCount() const
{
    if (*m_pDescriptor == -1)
        return 0;
    mq_attr attributes;
    if (mq_getattr(*m_pDescriptor, &attributes) != 0)
        return 0;
    return static_cast<unsigned long>(attributes.mq_curmsgs);
}

bool CNamedQ::SendMessage(const std::string& text, bool timed, unsigned long milliseconds)
{
    int result;
    if (timed)
    {
        const timespec deadline = DeadlineAfter(milliseconds);
        // The length counts the terminating zero, so a text may be at most GetMaxMsgSize bytes.
        // Every message goes at priority 0, so receivers get them in the order they were sent.
        result = mq_timedsend(*m_pDescriptor, text.c_str(), text.size() + 1, 0, &deadline);
    }
    else
    {
        result = mq_send(*m_pDescriptor, text.c_str(), text.size() + 1, 0);
    }
    if (result != 0)
    {
        const int error = errno;
        MyPrintf("CNamedQ '%s' send failed ret=%i errno=%i '%s'", m_Name.c_str(), result, error,
                 strerror(error));
        return false;
    }
    return true;
}

bool CNamedQ::Send(const std::string& text)
{
    return SendMessage(text, false, 0);
}

bool CNamedQ::Send(const std::string& text, unsigned long milliseconds)
{
    return SendMessage(text, true, milliseconds);
}

std::string CNamedQ::Receive(unsigned long milliseconds)
{
    if (*m_pDescriptor == -1 || m_MaxMsgSize == 0)
        return std::string();
    // Sized to the queue's message size as mq_receive requires; a text sent by Send keeps its zero
    // byte in the returned string.
    std::unique_ptr<char[]> buffer(new char[m_MaxMsgSize]);
    ssize_t got;
    if (milliseconds == 0)
    {
        got = mq_receive(*m_pDescriptor, buffer.get(), m_MaxMsgSize, nullptr);
    }
    else
    {
        const timespec deadline = DeadlineAfter(milliseconds);
        got = mq_timedreceive(*m_pDescriptor, buffer.get(), m_MaxMsgSize, nullptr, &deadline);
    }
    if (got < 0)
        return std::string();
    return std::string(buffer.get(), static_cast<size_t>(got));
}

void CNamedQ::Clear()
{
    // A short limit instead of none: another reader may take the last message between the count
    // and the receive.
    while (GetMessageCount() > 0)
        Receive(1);
}

void CNamedQ::ShutDown()
{
    // The descriptor is set to -1 and m_Owner cleared here, so a second ShutDown, such as the
    // destructor's after an explicit call, closes and unlinks nothing.
    if (*m_pDescriptor != -1)
    {
        if (mq_close(*m_pDescriptor) != 0)
        {
            const int error = errno;
            MyPrintf("CNamedQ '%s' failed close errno = %i '%s'", m_Name.c_str(), error, strerror(error));
        }
        *m_pDescriptor = -1;
        if (m_Owner)
        {
            if (mq_unlink(m_Path.c_str()) != 0)
            {
                const int error = errno;
                MyPrintf("CNamedQ '%s' failed unlink errno = %i '%s'", m_Name.c_str(), error,
                         strerror(error));
            }
            m_Owner = false;
        }
    }
    m_Error = -1;
}

bool CNamedQ::GlobalInit(unsigned int softLimit, unsigned int hardLimit)
{
    rlimit limit;
    limit.rlim_cur = softLimit;
    limit.rlim_max = hardLimit;
    // Creating a queue can fail in OpenQ when its depth and message size need more queue memory
    // than this limit allows.
    return setrlimit(RLIMIT_MSGQUEUE, &limit) == 0;
}

} // namespace Zu
