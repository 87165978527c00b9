#pragma once
// A built-in device whose output runs behind its input (a look-ahead, a pitch read half a window
// back) tells the hosting layer by how much, so that the engine can line every other track up with
// it. The device slot asks on the message thread, every few tens of milliseconds and after every
// prepare, so a parameter that changes the delay moves the compensation as a hosted plug-in's own
// latency report does. The answer is read while the audio thread plays the device: it may read
// only the parameters and what its prepare stored here.

#include <atomic>

class BuiltinLatencyReport
{
public:
    virtual ~BuiltinLatencyReport() = default;

    /** The delay in samples from the device's input to its output at its current settings, as the
        next block will run it: 0 before the first prepare and after a release, when the device
        runs undelayed. Any thread; no lock, no allocation. */
    virtual int latencyForSettings() const noexcept = 0;

protected:
    /** The rate the delay is worked out at: the device's prepare stores its rate, its release 0. */
    void setLatencyRate (double rate) noexcept { latencyRate.store (rate > 0.0 ? rate : 0.0, std::memory_order_release); }
    /** The stored rate, 0 while the device runs undelayed. Any thread. */
    double preparedRate() const noexcept { return latencyRate.load (std::memory_order_acquire); }

private:
    std::atomic<double> latencyRate { 0.0 };
};
