// Reading the machine's load from /proc (see MachineLoad.h).
#include "platform/MachineLoad.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace orvantix::platform
{
namespace
{
// The start of a small file into `into` (null-terminated); false when it cannot be read.
bool readStart (const char* path, char* into, size_t size) noexcept
{
    FILE* file = std::fopen (path, "re");
    if (file == nullptr)
        return false;
    const size_t got = std::fread (into, 1, size - 1, file);
    std::fclose (file);
    into[got] = 0;
    return got > 0;
}

double secondsOf (const timeval& t) noexcept { return (double) t.tv_sec + (double) t.tv_usec * 1.0e-6; }
} // namespace

double busyTicksOf (const char* procStat) noexcept
{
    if (procStat == nullptr || std::strncmp (procStat, "cpu ", 4) != 0)
        return -1.0;
    // user nice system idle iowait irq softirq steal (guest time is already inside user and nice)
    const char* at = procStat + 4;
    double fields[8] {};
    for (int i = 0; i < 8; ++i)
    {
        char* end = nullptr;
        const unsigned long long value = std::strtoull (at, &end, 10);
        if (end == at)
            return i >= 4 ? fields[0] + fields[1] + fields[2] : -1.0;
        fields[i] = (double) value;
        at = end;
    }
    return fields[0] + fields[1] + fields[2] + fields[5] + fields[6] + fields[7];
}

int runnableOf (const char* procLoadavg) noexcept
{
    if (procLoadavg == nullptr)
        return -1;
    const char* at = procLoadavg;
    for (int field = 0; field < 3; ++field)
    {
        at = std::strchr (at, ' ');
        if (at == nullptr)
            return -1;
        ++at;
    }
    char* end = nullptr;
    const long running = std::strtol (at, &end, 10);
    return end != at && *end == '/' && running >= 0 ? (int) running : -1;
}

CpuLook lookAtCpu() noexcept
{
    CpuLook look;
    look.wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
    char text[512];
    static const long ticksPerSecond = sysconf (_SC_CLK_TCK);
    if (ticksPerSecond <= 0 || ! readStart ("/proc/stat", text, sizeof (text)))
        return look;
    const double ticks = busyTicksOf (text);
    rusage usage {};
    if (ticks < 0.0 || getrusage (RUSAGE_SELF, &usage) != 0)
        return look;
    look.machineBusySeconds = ticks / (double) ticksPerSecond;
    look.ownSeconds = secondsOf (usage.ru_utime) + secondsOf (usage.ru_stime);
    look.valid = true;
    return look;
}

double freeCoresBetween (const CpuLook& before, const CpuLook& after, int cores) noexcept
{
    const double wall = after.wallSeconds - before.wallSeconds;
    if (! before.valid || ! after.valid || cores < 1 || ! (wall > 0.0))
        return -1.0;
    // The machine's count moves in whole ticks and this process's own finer: what is left may dip below zero.
    const double others = ((after.machineBusySeconds - before.machineBusySeconds) - (after.ownSeconds - before.ownSeconds)) / wall;
    const double free = (double) cores - (others > 0.0 ? others : 0.0);
    return free < 0.0 ? 0.0 : free > (double) cores ? (double) cores : free;
}

int runnableNow() noexcept
{
    char text[128];
    return readStart ("/proc/loadavg", text, sizeof (text)) ? runnableOf (text) : -1;
}

} // namespace orvantix::platform
