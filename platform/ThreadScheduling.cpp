// Any thread: reading and setting the kernel's scheduling of threads (Linux).
#include "platform/ThreadScheduling.h"

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvantix::platform
{
bool ThreadScheduling::realtime() const noexcept { return policy == SCHED_FIFO || policy == SCHED_RR; }

int currentThreadId() noexcept { return (int) ::syscall (SYS_gettid); }

bool schedulingOf (int threadId, ThreadScheduling& out) noexcept
{
    const int policy = ::sched_getscheduler (threadId);
    sched_param param {};
    if (policy < 0 || ::sched_getparam (threadId, &param) != 0)
        return false;
    // getpriority can return -1 as a genuine nice value, so a cleared errno is the way to tell it
    // from a failure.
    errno = 0;
    const int nice = ::getpriority (PRIO_PROCESS, (id_t) threadId);
    // The kernel may report the reset-on-fork flag mixed into the policy; left in, it would make
    // the comparisons in realtime() fail.
    out.policy = policy & ~SCHED_RESET_ON_FORK;
    out.priority = param.sched_priority;
    out.nice = errno == 0 ? nice : 0;
    return true;
}

namespace
{
bool setRealtime (int policy, int priority) noexcept
{
    sched_param param {};
    param.sched_priority = priority;
    // Thread id 0 means the calling thread. With the reset flag, threads it starts later do not
    // inherit the real-time policy.
    return priority > 0 && ::sched_setscheduler (0, policy | SCHED_RESET_ON_FORK, &param) == 0;
}

// Gives this thread the nice value `wanted`, or the lowest RLIMIT_NICE allows when that is higher.
void niceAsLowAsAllowed (int wanted) noexcept
{
    rlimit limit {};
    int lowest = 0;
    if (::getrlimit (RLIMIT_NICE, &limit) == 0)
        lowest = limit.rlim_cur == RLIM_INFINITY ? -20 : 20 - (int) std::min<rlim_t> (limit.rlim_cur, 40);
    ::setpriority (PRIO_PROCESS, 0, std::max (wanted, lowest));
}
} // namespace

ThreadScheduling adoptScheduling (const ThreadScheduling& wanted) noexcept
{
    if (wanted.realtime())
    {
        bool granted = setRealtime (wanted.policy, wanted.priority);
        if (! granted)
        {
            rlimit limit {};
            // Retries at the permitted ceiling: a wanted priority of 80 under a limit of 20 is
            // tried again at 20. A limit of 0 allows no real-time priority, so the retry is
            // skipped.
            if (::getrlimit (RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0)
                granted = setRealtime (wanted.policy, limit.rlim_cur == RLIM_INFINITY ? wanted.priority
                                                                                      : std::min (wanted.priority, (int) limit.rlim_cur));
        }
        if (! granted)
            niceAsLowAsAllowed (-20);
    }
    else
    {
        niceAsLowAsAllowed (wanted.nice);
    }
    ThreadScheduling now;
    // Reads the result back from the kernel, because each of the requests above may have been
    // refused or reduced.
    schedulingOf (currentThreadId(), now);
    return now;
}
} // namespace orvantix::platform
