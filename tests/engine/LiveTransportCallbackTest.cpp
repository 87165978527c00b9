// Drives the engine's audio callback directly with a fake two-output device.
#include "engine/HostEngine.h"
#include "support/PartAccess.h"

#include <cmath>
#include <ebur128.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
// Owns the output buffers and the raw pointer table the callback takes. pointers refers into
// channels, so channels must keep its size after construction, and a copy would still write into
// the original's buffers.
struct FakeDevice
{
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
    int numSamples;

    FakeDevice (int outputs, int samples) : channels ((size_t) outputs, std::vector<float> ((size_t) samples)), numSamples (samples)
    {
        for (auto& c : channels)
            pointers.push_back (c.data());
    }

    // Runs the callback on the calling thread with no inputs and the same buffers for each block,
    // so after several blocks only what the last one left can be read.
    void run (HostEngine& engine, int blocks = 1)
    {
        juce::AudioIODeviceCallbackContext context;
        for (int b = 0; b < blocks; ++b)
            engine.audioDeviceIOCallbackWithContext (nullptr, 0, pointers.data(), (int) pointers.size(), numSamples, context);
    }
};

// Flattens each event to its sample position followed by its raw bytes, in buffer order, so one
// EXPECT_EQ compares a whole block: { 511, 0x80, 60, 0 } is a note-off at sample 511.
std::vector<std::vector<int>> midiBytes (const juce::MidiBuffer& midi)
{
    std::vector<std::vector<int>> out;
    for (const auto meta : midi)
    {
        std::vector<int> bytes { meta.samplePosition };
        for (int i = 0; i < meta.numBytes; ++i)
            bytes.push_back (meta.data[i]);
        out.push_back (bytes);
    }
    return out;
}

// Gives each test a fresh engine prepared at 48 kHz and 512 samples, the size device is built
// with. No real device runs, so time passes only when a test calls run().
class LiveCallback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine = std::make_unique<HostEngine>();
        engine->prepareTransport (48000.0, 512);
    }
    void TearDown() override { engine.reset(); }

    // The test tone keeps blocks out of the idle short cut without loading a device.
    void makeActive() { engine->live().setTestTone (true, -60.0f, 440.0f); }

    std::unique_ptr<HostEngine> engine;
    FakeDevice device { 2, 512 };
    // Beats one block advances at 120 BPM: 2 beats a second times 512 / 48000 s, about 0.02133. It
    // holds only while the engine keeps that tempo and block size.
    const double perBlock = 120.0 / 60.0 * 512 / 48000.0;
};
} // namespace

TEST_F (LiveCallback, LoopWrapsAndMovesAnOutsidePositionIntoTheLoop)
{
    makeActive();
    engine->transport().setLooping (true);
    engine->transport().setLoopStartBeat (0.0);
    engine->transport().setLoopEndBeat (4.0);
    engine->transport().setPlaying (true);

    device.run (*engine, 3);
    EXPECT_NEAR (engine->transport().position(), 3 * perBlock, 1e-9);

    // The position is 0.064 here, so (4 - 0.064) / 0.02133 = 184.5 rounds up to 185 blocks. The
    // last one crosses the loop end half way through, and the overshoot carries on from the start:
    // about 0.0107, less than one block.
    const int toEnd = (int) std::ceil ((4.0 - engine->transport().position()) / perBlock);
    device.run (*engine, toEnd);
    EXPECT_NEAR (engine->transport().position(), std::fmod ((3 + toEnd) * perBlock, 4.0), 1e-9);
    EXPECT_LT (engine->transport().position(), perBlock);
    EXPECT_TRUE (engine->transport().playing());

    engine->transport().setPosition (10.0);
    device.run (*engine);
    // 10 lies past the loop end of 4; taken modulo the loop length it becomes 2, and the block
    // advances from there.
    EXPECT_NEAR (engine->transport().position(), 2.0 + perBlock, 1e-9);

    // A loop whose end equals its start plays as a loop of 1/32 beat.
    engine->transport().setLoopEndBeat (0.0);
    // Five blocks cover about 0.107 beat, so a loop of 0.03125 beat has to wrap more than three
    // times.
    device.run (*engine, 5);
    EXPECT_GE (engine->transport().position(), 0.0);
    EXPECT_LT (engine->transport().position(), 1.0 / 32);
}

TEST_F (LiveCallback, StopsAtTheArrangementEndAndReleasesHeldNotes)
{
    makeActive();
    engine->transport().setLooping (false);
    engine->transport().setArrangementBeats (16.0);
    // Half a block ahead of the end, so the end falls inside the next block, after 256 of its 512
    // samples.
    engine->transport().setPosition (16.0 - perBlock / 2);
    engine->transport().setPlaying (true);
    NoteSequencesTestAccess::primaryPlayer (engine->sequences()).markSounding (1, 60);
    NoteSequencesTestAccess::primaryPlayer (engine->sequences()).markSounding (3, 64);

    device.run (*engine);
    EXPECT_FALSE (engine->transport().playing());
    EXPECT_EQ (engine->transport().position(), 16.0);
    // On the block's last sample, so that no note begun in the block is ended ahead of its start.
    const std::vector<std::vector<int>> offs { { 511, 0x80, 60, 0 }, { 511, 0x82, 64, 0 } };
    EXPECT_EQ (midiBytes (engine->live().blockMidi()), offs);
    EXPECT_FALSE (NoteSequencesTestAccess::primaryPlayer (engine->sequences()).isSounding (1, 60));

    // Stopped: the position stays.
    device.run (*engine, 2);
    EXPECT_EQ (engine->transport().position(), 16.0);

    // An arrangement below one beat ends at beat 1.
    engine->transport().setArrangementBeats (0.25);
    engine->transport().setPosition (1.0 - perBlock / 2);
    engine->transport().setPlaying (true);
    device.run (*engine);
    EXPECT_FALSE (engine->transport().playing());
    EXPECT_EQ (engine->transport().position(), 1.0);
}

TEST_F (LiveCallback, LiveCommandsWaitWhileIdleAndArriveAtSampleZero)
{
    for (int i = 0; i < 64; ++i)
        engine->live().noteOn (i, 0.5f);
    device.run (*engine, 2); // idle: nothing drained
    // The first 64 notes still wait after the idle blocks, so these make 128 against room for 127:
    // one overflow. Had the idle blocks drained the queue, there would be none.
    for (int i = 0; i < 64; ++i)
        engine->live().noteOn (i, 0.5f);
    EXPECT_EQ (engine->live().noteOverflows(), 1u);

    makeActive();
    device.run (*engine);
    EXPECT_EQ (engine->live().pendingNotes(), 0u);
    EXPECT_EQ (engine->live().blockMidi().getNumEvents(), 127);
    for (const auto meta : engine->live().blockMidi())
    {
        EXPECT_EQ (meta.samplePosition, 0);
        EXPECT_EQ (meta.data[0], 0x90);
        // Velocity 0.5 of 127 is 63.5, sent as 64.
        EXPECT_EQ (meta.data[2], 64);
    }

    // A seek while playing releases the held sequence notes first, then all notes off.
    engine->transport().setPlaying (true);
    NoteSequencesTestAccess::primaryPlayer (engine->sequences()).markSounding (1, 70);
    engine->seekBeats (2.0);
    device.run (*engine);
    const std::vector<std::vector<int>> expected { { 0, 0x80, 70, 0 }, { 0, 0xb0, 123, 0 } };
    EXPECT_EQ (midiBytes (engine->live().blockMidi()), expected);
}

TEST_F (LiveCallback, TestToneMetersMatchTheReferenceOnTheDeviceOutput)
{
    engine->live().setTestTone (true, -6.0f, 1000.0f);
    engine->live().setMasterGain (0.85f);
    auto* reference = ebur128_init (2, 48000, EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved (1024);
    // 153600 samples fill the 3 s window of short-term loudness, so the reference reads nothing
    // but steady tone.
    for (int b = 0; b < 300; ++b) // 3.2 s
    {
        device.run (*engine);
        for (int i = 0; i < 512; ++i)
        {
            interleaved[(size_t) (2 * i)] = device.channels[0][(size_t) i];
            interleaved[(size_t) (2 * i + 1)] = device.channels[1][(size_t) i];
        }
        ebur128_add_frames_float (reference, interleaved.data(), 512);
    }
    // -6 dB is a factor of 0.501, which times the master gain of 0.85 gives a peak near 0.426; a
    // sine's RMS is that over the square root of 2, about 0.301.
    const float amplitude = std::pow (10.0f, -6.0f / 20.0f) * 0.85f;
    double lufs = 0.0, truePeak = 0.0;
    ebur128_loudness_shortterm (reference, &lufs);
    // Gives the peak of the last add_frames call alone, that is of the final block, and has to be
    // read before the state is destroyed.
    ebur128_prev_true_peak (reference, 0, &truePeak);
    ebur128_destroy (&reference);

    const auto& t = engine->meters().telemetry();
    EXPECT_NEAR (t.masterLevels().peakL, amplitude, amplitude * 0.01);
    EXPECT_NEAR (t.masterLevels().peakR, amplitude, amplitude * 0.01);
    EXPECT_NEAR (t.masterLevels().rmsL, amplitude / std::sqrt (2.0f), amplitude * 0.01);
    EXPECT_NEAR (t.masterLevels().lufsS, lufs, 0.05);
    EXPECT_NEAR (t.masterLevels().truePeakL, truePeak, truePeak * 0.01);
    EXPECT_FALSE (t.masterLevels().clipped);
    EXPECT_EQ (engine->device().outputChannels(), 2);

    // Off again: the next block is idle and the meters fall back.
    engine->live().setTestTone (false, -6.0f, 1000.0f);
    device.run (*engine);
    EXPECT_EQ (t.masterLevels().peakL, 0.0f);
    EXPECT_EQ (t.masterLevels().lufsS, -70.0f);
}

TEST_F (LiveCallback, ClipIndicatorHoldsUntilPlayStarts)
{
    engine->live().setTestTone (true, 0.0f, 1000.0f);
    engine->live().setMasterGain (1.2f);
    device.run (*engine, 2);
    EXPECT_TRUE (engine->meters().telemetry().masterLevels().clipped);
    engine->live().setTestTone (false, 0.0f, 1000.0f);
    device.run (*engine);
    EXPECT_TRUE (engine->meters().telemetry().masterLevels().clipped);

    engine->session().markApplied();
    // No block runs between this call and the checks, so play() itself has to clear the flag, not
    // the next callback.
    engine->play();
    EXPECT_TRUE (engine->transport().playing());
    EXPECT_FALSE (engine->meters().telemetry().masterLevels().clipped);
}

// Three threads share the engine: one runs blocks, one sends commands and reads the light status,
// and the test's own thread asks for the full status. Value checks stay loose because the
// interleaving differs between runs.
TEST_F (LiveCallback, ReportsStayRaceFreeWhilePlaying)
{
    makeActive();
    engine->transport().setPlaying (true);
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        // Paced like a device: a block, then a short rest.
        FakeDevice own (2, 256);
        while (! done.load())
        {
            own.run (*engine);
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });
    std::thread control ([&] {
        for (int i = 0; i < 100; ++i)
        {
            const auto lite = engine->getStatusLite (i % 2 == 0);
            EXPECT_TRUE ((bool) lite["lite"]);
            engine->live().noteOn (60, 1.0f);
            engine->seekBeats (i % 8);
            engine->setBpm (100 + i);
            std::uint8_t record[TelemetrySink::maxRecordBytes];
            EXPECT_GE (engine->meters().telemetry().buildRecord (record), TelemetrySink::recordHeaderBytes);
        }
    });
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE (engine->getStatus().hasProperty ("midiFifoOverflows"));
    // Joined first, so blocks keep running until the last command is sent. Both threads must end
    // before the test returns, because TearDown destroys the engine they use.
    control.join();
    done = true;
    audio.join();
}

// Input arming, set_channel_config, set_device and a sample load prepare the transport again while the device runs,
// at the device's own rate and block size: nothing the running blocks use may be resized or reallocated meanwhile
// (the MIDI buffers the callback swaps every block included). Shown under ThreadSanitizer.
TEST_F (LiveCallback, PreparingAgainAtTheRunningSizeLeavesTheBlocksAlone)
{
    makeActive();
    engine->transport().setPlaying (true);
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        FakeDevice own (2, 512);
        while (! done.load())
        {
            own.run (*engine);
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });
    for (int i = 0; i < 200; ++i)
        engine->prepareTransport (48000.0, 512);
    done = true;
    audio.join();
    // Read once the audio thread has ended: 200 repeats at 512 samples leave the capacity at 2048
    // instead of adding to it.
    EXPECT_EQ (engine->block().capacity(), 2048);
}
