#pragma once
// How busy the machine's cores are with other programs' work: the processor time the whole machine spent busy
// (/proc/stat) less this process's own, between two looks, and the threads runnable at this moment
// (/proc/loadavg). A render reads it to choose how many workers it runs beside its own thread. Any thread; a look
// reads two small files and allocates nothing.

namespace orvantix::platform
{

struct CpuLook
{
    double machineBusySeconds = 0.0;   // every core's busy time since boot, added up
    double ownSeconds = 0.0;           // this process's processor time, every thread's
    double wallSeconds = 0.0;          // a steady clock
    bool valid = false;
};

// The machine and this process now (not valid where /proc cannot be read).
CpuLook lookAtCpu() noexcept;
// The cores that other processes left free between two looks, in 0..cores; negative when either look is not
// valid or no time passed between them.
double freeCoresBetween (const CpuLook& before, const CpuLook& after, int cores) noexcept;

// The busy ticks of the machine's line ("cpu ...") of /proc/stat: user, nice, system, irq, softirq and steal;
// negative when the text holds no such line.
double busyTicksOf (const char* procStat) noexcept;
// The threads runnable now, from /proc/loadavg's fourth field ("running/total"); negative when unreadable.
int runnableOf (const char* procLoadavg) noexcept;
// Runnable threads on the machine now, the caller's own among them; negative where /proc cannot be read.
int runnableNow() noexcept;

} // namespace orvantix::platform
