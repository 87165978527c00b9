/*
 * Checks the audio device that runs without hardware, the device manager's fallback to it, two
 * low-level platform helpers, and the JACK device type when no server answers. The device tests
 * drive a callback from the device and then read what it recorded. The JACK test points the
 * process at a server name that does not exist before it builds the device type.
 */
#include "platform/HeadlessAudioDevice.h"
#include "platform/FlushToZero.h"
#include "platform/JackWhenRunningDeviceType.h"
#include "platform/RecursivePriorityMutex.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <thread>

namespace
{
// Only blocks is atomic. The test polls it while the device runs and reads the plain fields after
// stop().
struct CountingCallback : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const* in, int numIn, float* const* out, int numOut, int n,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        inputs = numIn;
        outputs = numOut;
        samples = n;
        // Samples just two corners of the input: with 2 channels of 480 samples, in[0][0] and
        // in[1][479]. A block without inputs counts as silent.
        silentInput = numIn == 0 || (in != nullptr && in[0][0] == 0.0f && in[numIn - 1][n - 1] == 0.0f);
        // Raised last, so a thread that sees the new count also sees the fields written above for
        // that block.
        blocks.fetch_add (1);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override { started = true; }
    void audioDeviceStopped() override { stopped = true; }

    std::atomic<int> blocks { 0 };
    // The -1 tells a callback that never ran from one that was given zero channels.
    int inputs = -1, outputs = -1, samples = 0;
    bool silentInput = false, started = false, stopped = false;
};
} // namespace

TEST (HeadlessDevice, NeverRunsAheadOfRealTime)
{
    orvantix::platform::HeadlessAudioIODeviceType type;
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ({}, {}));
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getOutputChannelNames().size(), 16);

    juce::BigInteger ins, outs;
    ins.setRange (0, 2, true);
    outs.setRange (0, 16, true);
    // open() returns an error text, so empty means success.
    ASSERT_TRUE (device->open (ins, outs, 48000.0, 480).isEmpty());
    CountingCallback callback;
    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    device->start (&callback);
    EXPECT_TRUE (orvantix::test::waitUntil ([&] { return callback.blocks.load() >= 20; }));
    device->stop();
    // Taken after stop(), so the measured time covers every block counted.
    const double elapsed = juce::Time::getMillisecondCounterHiRes() - t0;

    EXPECT_TRUE (callback.started);
    EXPECT_TRUE (callback.stopped);
    EXPECT_EQ (callback.outputs, 16);
    EXPECT_EQ (callback.inputs, 2);
    EXPECT_TRUE (callback.silentInput);
    EXPECT_EQ (callback.samples, 480);
    // 10 ms blocks are paced, never delivered ahead of real time (an unpaced device runs
    // thousands of times faster); a loaded machine may deliver fewer.
    EXPECT_GE (callback.blocks.load(), 3);
    // The 3 is slack for blocks at the start and end: after 205 ms the limit is 23.5, so 23 blocks
    // pass and 24 fail.
    EXPECT_LE (callback.blocks.load(), elapsed / 10.0 + 3);
}

TEST (HeadlessDevice, DeviceManagerFallsBackToItWithoutHardware)
{
    orvantix::platform::PlatformAudioDeviceManager manager;
    // Asks for no inputs, 16 outputs and no saved state; true lets the manager pick a default
    // device.
    const auto error = manager.initialise (0, 16, nullptr, true);
    ASSERT_TRUE (error.isEmpty()) << error;
    const auto& types = manager.getAvailableDeviceTypes();
    ASSERT_FALSE (types.isEmpty());
    EXPECT_EQ (types.getLast()->getTypeName(), orvantix::platform::HeadlessAudioIODeviceType::typeName);
    EXPECT_EQ (types[types.size() - 2]->getTypeName(), "JACK");
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    manager.closeAudioDevice();
}

TEST (PlatformLayer, FlushToZeroIsScopedAndMutexIsRecursive)
{
    EXPECT_FALSE (orvantix::platform::ScopedFlushToZero::isActive());
    {
        orvantix::platform::ScopedFlushToZero ftz;
        EXPECT_TRUE (orvantix::platform::ScopedFlushToZero::isActive());
        // volatile makes the multiplication happen at run time, under the mode being tested. The
        // product, about 1e-41, is a subnormal float, so without flushing it would not be zero.
        volatile float tiny = 1.0e-38f;
        volatile float result = tiny * 1.0e-3f;
        EXPECT_EQ (result, 0.0f);
    }
    EXPECT_FALSE (orvantix::platform::ScopedFlushToZero::isActive());

    orvantix::platform::RecursivePriorityMutex m;
    std::lock_guard<orvantix::platform::RecursivePriorityMutex> outer (m);
    EXPECT_TRUE (m.try_lock());
    // Gives back only the inner lock; outer still holds the mutex when the other thread tries it.
    m.unlock();
    bool otherGotIt = true;
    // A second thread is needed because the owner's own try_lock succeeds. The flag starts true,
    // so only a refused attempt can clear it.
    std::thread other ([&] { otherGotIt = m.try_lock(); });
    other.join();
    EXPECT_FALSE (otherGotIt);
}

TEST (JackWhenRunning, AsksNothingOfJackWithoutAServer)
{
    ::setenv ("JACK_DEFAULT_SERVER", "orvantix-no-such-server", 1);
    orvantix::platform::JackWhenRunningDeviceType type (std::unique_ptr<juce::AudioIODeviceType> (
        juce::AudioIODeviceType::createAudioIODeviceType_JACK()));
    EXPECT_FALSE (orvantix::platform::JackWhenRunningDeviceType::serverIsRunning());
    type.scanForDevices();
    EXPECT_TRUE (type.getDeviceNames (false).isEmpty());
    EXPECT_EQ (type.getDefaultDeviceIndex (false), -1);
    // Even a device asked for by name yields null, not an object that fails later.
    EXPECT_EQ (type.createDevice ("system", "system"), nullptr);
    ::unsetenv ("JACK_DEFAULT_SERVER");
}
