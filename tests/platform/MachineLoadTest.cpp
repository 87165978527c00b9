// Reading how busy the machine is: the busy ticks of /proc/stat's first line, the runnable threads of
// /proc/loadavg, and the cores other processes left free between two looks (this process's own time left out).
#include "platform/MachineLoad.h"

#include <gtest/gtest.h>

using namespace orvantix::platform;

TEST (MachineLoad, ReadsTheProcFilesAndLeavesBadTextUnknown)
{
    // user nice system idle iowait irq softirq steal guest guest_nice: idle and iowait are not busy.
    EXPECT_DOUBLE_EQ (busyTicksOf ("cpu  100 20 30 4000 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n"), 171.0);
    EXPECT_DOUBLE_EQ (busyTicksOf ("cpu  100 20 30 4000\n"), 150.0);   // an old kernel's four fields
    EXPECT_LT (busyTicksOf ("cpu0 1 2 3 4 5 6 7 8\n"), 0.0);
    EXPECT_LT (busyTicksOf ("cpu  x\n"), 0.0);
    EXPECT_LT (busyTicksOf (""), 0.0);
    EXPECT_LT (busyTicksOf (nullptr), 0.0);

    EXPECT_EQ (runnableOf ("18.20 13.70 9.14 14/248 31394\n"), 14);
    EXPECT_EQ (runnableOf ("0.00 0.01 0.05 1/90 7\n"), 1);
    EXPECT_LT (runnableOf ("0.00 0.01 0.05\n"), 0);
    EXPECT_LT (runnableOf ("0.00 0.01 0.05 x/90 7\n"), 0);
    EXPECT_LT (runnableOf (nullptr), 0);

    // This machine's files read as such (the tests run on Linux).
    EXPECT_GE (runnableNow(), 1);
    EXPECT_TRUE (lookAtCpu().valid);
}

TEST (MachineLoad, FreeCoresAreTheCoresLessWhatOtherProcessesUsed)
{
    const CpuLook start { 1000.0, 10.0, 50.0, true };
    struct Case
    {
        const char* name;
        CpuLook end;
        int cores;
        double free;   // negative: unknown
    };
    const Case cases[] = {
        { "an idle machine", { 1000.0, 10.0, 51.0, true }, 8, 8.0 },
        { "three cores busy with others", { 1003.0, 10.0, 51.0, true }, 8, 5.0 },
        { "this process's own time is not the others'", { 1006.0, 13.0, 51.0, true }, 8, 5.0 },
        { "over half a second", { 1002.0, 10.5, 50.5, true }, 8, 5.0 },
        { "more busy than there are cores", { 1020.0, 10.0, 51.0, true }, 8, 0.0 },
        { "ticks behind this process's finer count", { 1001.0, 11.2, 51.0, true }, 8, 8.0 },
        { "no time passed", { 1003.0, 10.0, 50.0, true }, 8, -1.0 },
        { "an unread look", { 1003.0, 10.0, 51.0, false }, 8, -1.0 },
        { "no cores", { 1003.0, 10.0, 51.0, true }, 0, -1.0 },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        const double free = freeCoresBetween (start, test.end, test.cores);
        if (test.free < 0.0)
            EXPECT_LT (free, 0.0);
        else
            EXPECT_NEAR (free, test.free, 1.0e-9);
    }
}
