#pragma once
// Any thread: the kernel's scheduling of threads, so that helper threads can run as the audio thread they help.

namespace orvantix::platform
{
// How a thread is scheduled: its policy (SCHED_OTHER, SCHED_FIFO, SCHED_RR), its real-time priority (0 unless
// real-time) and its nice value (for SCHED_OTHER).
struct ThreadScheduling
{
    int policy = 0;
    int priority = 0;
    int nice = 0;
    bool realtime() const noexcept;
};

// The calling thread's kernel id. A system call: no lock, no allocation.
int currentThreadId() noexcept;

// How the thread with that kernel id is scheduled (false when it is gone). System calls only.
bool schedulingOf (int threadId, ThreadScheduling& out) noexcept;

// Gives the calling thread the scheduling `wanted` asks for, or the nearest the system grants: a real-time
// policy at that priority, else at the highest real-time priority RLIMIT_RTPRIO allows, else SCHED_OTHER at the
// lowest nice value RLIMIT_NICE allows; a SCHED_OTHER thread's nice value as far as it is allowed. Returns what
// the thread has afterwards. System calls only: no lock, no allocation.
ThreadScheduling adoptScheduling (const ThreadScheduling& wanted) noexcept;
} // namespace orvantix::platform
