#include "ZuThread.h"

#include "ZuThreadStart.h"

#include <cerrno>
#include <cxxabi.h>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace
{
const int NORMAL_LOWEST = -19;
const int NORMAL_DEFAULT = 1;
const int NORMAL_HIGHEST = 20;
const unsigned int MAX_CPU = 1023;
const int WAKE_ATTEMPTS = 12;

pid_t CurrentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool IsRealTime(int policy)
{
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// The scheduling policy of the calling thread (normal time sharing when it cannot be read).
int CurrentPolicy(sched_param* param = nullptr)
{
    int policy = SCHED_OTHER;
    sched_param local = {};
    if (pthread_getschedparam(pthread_self(), &policy, &local) != 0)
    {
        return SCHED_OTHER;
    }
    if (param != nullptr)
    {
        *param = local;
    }
    return policy;
}

// Does nothing: its only purpose is to make blocking calls of the target thread return.
void WakeUpHandler(int)
{
}

void InstallWakeUpHandler()
{
    struct sigaction action = {};
    action.sa_handler = WakeUpHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: an interrupted call must return
    sigaction(SIGUSR1, &action, nullptr);
}

// Threads of this process start from a loading thread at the normal priority of the scale.
struct CLoadPriority
{
    CLoadPriority()
    {
        setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()), -Zu::CThread::GetNormalPriority());
    }
};
const CLoadPriority LOAD_PRIORITY;
} // namespace

namespace Zu
{
struct CThread::Platform_t
{
    Platform_t()
        : handle(0)
        , exitSemaphore(0)
    {
    }

    pthread_t handle;
    CSemaphore exitSemaphore;
};

CThread::CThread(const CFunctor<bool()>& body, const std::string& name, int priority)
    : m_pPlatform(new Platform_t)
    , m_Body(body)
    , m_Name(name)
    , m_Priority(priority)
    , m_RunSemaphore(0)
    , m_State(PAUSED)
    , m_Cancel(false)
{
    Init();

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        return;
    }
    sched_param param = {};
    const int policy = CurrentPolicy(&param);
    if (IsRealTime(policy))
    {
        param.sched_priority = priority;
        if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) != 0
            || pthread_attr_setschedpolicy(&attr, policy) != 0
            || pthread_attr_setschedparam(&attr, &param) != 0)
        {
            pthread_attr_destroy(&attr);
            return;
        }
    }
    InstallWakeUpHandler();
    pthread_t handle = 0;
    // A thread that cannot be made leaves the handle 0 (logged on the edges of that condition).
    if (!StartThreadWith(m_Name.empty() ? "a worker thread" : m_Name.c_str(),
                         [&] { return pthread_create(&handle, &attr, &CThread::ThreadFunc, this); }))
    {
        handle = 0;
    }
    m_pPlatform->handle = handle;
    pthread_attr_destroy(&attr);
}

CThread::~CThread()
{
    const pthread_t handle = m_pPlatform->handle;
    if (handle != 0)
    {
        if (pthread_equal(handle, pthread_self()))
        {
            // Destroyed from its own body: it cannot wait for itself.
            pthread_detach(handle);
        }
        else
        {
            m_Cancel = true;
            m_RunSemaphore.Signal();
            if (!Signal())
            {
                // Blocked in a call that ignores the wake-up signal: deferred cancellation ends
                // it at its next cancellation point, where it holds no allocator state.
                pthread_cancel(handle);
            }
            Join();
        }
    }
    delete m_pPlatform;
}

void CThread::Init()
{
    m_State = PAUSED;
    m_Cancel = false;
}

void CThread::Run()
{
    uint64_t state = m_State.load();
    while (!m_State.compare_exchange_weak(state, ((state & ~PAUSED) + RUN_STEP) & ~PAUSED))
    {
    }
    m_RunSemaphore.Signal();
}

void CThread::Pause()
{
    m_State.fetch_or(PAUSED);
}

bool CThread::Cancel()
{
    m_Cancel = true;
    const pthread_t handle = m_pPlatform->handle;
    if (handle == 0)
    {
        return true;
    }
    if (pthread_equal(handle, pthread_self()))
    {
        return false;
    }
    // A paused thread wakes from its run semaphore without needing the signal.
    m_RunSemaphore.Signal();
    if (!Signal())
    {
        return false;
    }
    return Join();
}

bool CThread::Signal()
{
    const pthread_t handle = m_pPlatform->handle;
    if (handle == 0)
    {
        return false;
    }
    unsigned long limit = 1;
    for (int attempt = 0; attempt < WAKE_ATTEMPTS; ++attempt, limit *= 2)
    {
        const int result = pthread_kill(handle, SIGUSR1);
        if (result == ESRCH)
        {
            return true;
        }
        if (result != 0)
        {
            return false;
        }
        if (m_pPlatform->exitSemaphore.Wait(limit))
        {
            // Keep the end visible to a later Signal() before the join.
            m_pPlatform->exitSemaphore.Signal();
            return true;
        }
    }
    return false;
}

bool CThread::Join()
{
    const pthread_t handle = m_pPlatform->handle;
    if (handle == 0 || pthread_join(handle, nullptr) != 0)
    {
        return false;
    }
    m_pPlatform->handle = 0;
    return true;
}

bool CThread::IsValid() const
{
    return m_pPlatform->handle != 0;
}

bool CThread::SetAffinity(unsigned int cpu)
{
    const pthread_t handle = m_pPlatform->handle;
    if (handle == 0 || cpu > MAX_CPU)
    {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(handle, sizeof(set), &set) == 0;
}

void CThread::EnterThread()
{
    if (!IsRealTime(CurrentPolicy()))
    {
        // A refusal (a negative nice value without privilege) leaves the inherited value.
        setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()), -m_Priority);
    }
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
}

void CThread::ExecuteThread()
{
    for (;;)
    {
        if (m_Cancel)
        {
            return;
        }
        const uint64_t state = m_State.load();
        if (state & PAUSED)
        {
            m_RunSemaphore.Wait();
            continue;
        }
        if (!m_Body())
        {
            // Pause only when no Run() came in since this call began.
            uint64_t expected = state;
            m_State.compare_exchange_strong(expected, state | PAUSED);
        }
    }
}

void CThread::ExitThread()
{
    m_pPlatform->exitSemaphore.Signal();
}

void* CThread::ThreadFunc(void* object)
{
    CThread* self = static_cast<CThread*>(object);
    self->EnterThread();
    // A given name is the thread's from the start: a thread waiting for its first Run() (or
    // never run) would otherwise show its creator's name, and threads made from the stream
    // reader would all look like it.
    if (!self->m_Name.empty())
    {
        SetName(self->m_Name);
    }
    // The first Run() (or Cancel()) ends this wait; another signal only repeats it, so the
    // object is fully constructed before its dynamic type is looked at.
    while (!self->m_Cancel && (self->m_State.load() & PAUSED))
    {
        self->m_RunSemaphore.Wait();
    }
    if (!self->m_Cancel)
    {
        if (self->m_Name.empty())
        {
            SetName(GetTypeName(typeid(*self)));
        }
        self->ExecuteThread();
    }
    self->ExitThread();
    return nullptr;
}

bool CThread::Sleep(unsigned int milliseconds)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    return nanosleep(&ts, nullptr) == 0;
}

bool CThread::Yield()
{
    return sched_yield() == 0;
}

int CThread::GetPriority()
{
    sched_param param = {};
    const int policy = CurrentPolicy(&param);
    if (IsRealTime(policy))
    {
        return param.sched_priority;
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentTid()));
    if (nice == -1 && errno != 0)
    {
        return GetNormalPriority();
    }
    return -nice;
}

int CThread::GetLowestPriority()
{
    const int policy = CurrentPolicy();
    return IsRealTime(policy) ? sched_get_priority_min(policy) : NORMAL_LOWEST;
}

int CThread::GetNormalPriority()
{
    const int policy = CurrentPolicy();
    return IsRealTime(policy) ? sched_get_priority_min(policy) : NORMAL_DEFAULT;
}

int CThread::GetHighestPriority()
{
    const int policy = CurrentPolicy();
    return IsRealTime(policy) ? sched_get_priority_max(policy) : NORMAL_HIGHEST;
}

int CThread::GetValidPriority(int priority)
{
    const int lowest = GetLowestPriority();
    const int highest = GetHighestPriority();
    if (priority < lowest)
    {
        return lowest;
    }
    if (priority > highest)
    {
        return highest;
    }
    return priority;
}

bool CThread::SetName(const std::string& name)
{
    return pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()) == 0;
}

std::string CThread::GetTypeName(const std::type_info& type)
{
    const char* raw = type.name();
    if (*raw == '*')
    {
        ++raw;
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (demangled == nullptr)
    {
        return raw;
    }
    std::string result(demangled);
    std::free(demangled);
    return result;
}

bool CThread::SetAffinity(const std::set<unsigned int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned int cpu : cpus)
    {
        if (cpu <= MAX_CPU)
        {
            CPU_SET(cpu, &set);
        }
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

bool CThread::SetDefaultAffinity()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(1, sizeof(set), &set) != 0)
    {
        return false;
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

std::set<unsigned int> CThread::GetAffinity()
{
    std::set<unsigned int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0)
    {
        return cpus;
    }
    for (unsigned int cpu = 0; cpu <= MAX_CPU; ++cpu)
    {
        if (CPU_ISSET(cpu, &set))
        {
            cpus.insert(cpu);
        }
    }
    return cpus;
}
} // namespace Zu
