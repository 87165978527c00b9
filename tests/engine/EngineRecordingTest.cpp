// Takes recorded by the engine on the headless device (two silent inputs, 512-frame blocks at 48 kHz,
// 512 samples of latency each way), with the device's own callback thread running.
#include "engine/HostEngine.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/ExternalTools.h"
#include "support/HostProcess.h"
#include "support/PartAccess.h"

#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
class EngineRecording : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (engine.device().manager().initialise (0, HostEngine::outputChannels, nullptr, true).isEmpty());
        // The headless device whatever else the machine has, so the figures below hold everywhere.
        engine.device().manager().setCurrentAudioDeviceType (orvantix::platform::HeadlessAudioIODeviceType::typeName, true);
        engine.device().manager().addAudioCallback (&engine);
        ASSERT_TRUE (engine.applyChannelMask (false).isEmpty());
        auto* device = engine.device().manager().getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (device->getTypeName(), juce::String (orvantix::platform::HeadlessAudioIODeviceType::typeName));
        ASSERT_EQ (device->getInputChannelNames().size(), 2);
        ASSERT_EQ (device->getCurrentBufferSizeSamples(), 512);
        ASSERT_EQ (device->getCurrentSampleRate(), 48000.0);
    }
    void TearDown() override
    {
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }

    template <typename Predicate>
    static bool waitFor (Predicate done, int limitMs = 20000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;
        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::Thread::sleep (2);
        }
        return true;
    }

    bool blocksPass (uint64_t count)
    {
        const auto target = engine.meters().blocksProcessed() + count;
        return waitFor ([&] { return engine.meters().blocksProcessed() >= target; });
    }

    HostEngine engine;
    TempFolder tmp;
};
} // namespace

TEST_F (EngineRecording, ATakeFromBeatZeroLosesExactlyTheDeviceLatency)
{
    const auto file = tmp.dir.getChildFile ("takes/one.wav");
    ASSERT_EQ (engine.recordStart (file.getFullPathName(), true, 24), juce::String());
    EXPECT_TRUE (engine.recorder().recording());
    EXPECT_TRUE (engine.device().inputOpen());
    EXPECT_TRUE (engine.transport().playing());
    EXPECT_EQ (engine.recorder().startBeat(), 0.0);
    ASSERT_TRUE (blocksPass (20));
    EXPECT_EQ (engine.recordStart (file.getFullPathName(), true, 24), "Already recording");

    const auto r = engine.recordStop();
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    EXPECT_FALSE (engine.recorder().recording());
    EXPECT_FALSE (engine.device().inputOpen());   // nothing armed keeps it open
    EXPECT_EQ (r["path"].toString(), file.getFullPathName());
    EXPECT_TRUE ((bool) r["latencyCompensated"]);
    EXPECT_NEAR ((double) r["latencyCompensationMs"], 1024.0 / 48.0, 1e-9);
    EXPECT_EQ ((double) r["startBeat"], 0.0);
    EXPECT_EQ ((double) r["rawStartBeat"], 0.0);
    EXPECT_EQ ((double) r["sampleRate"], 48000.0);
    const auto frames = (juce::int64) r["frames"];
    // Whole blocks were recorded; the first 1024 frames fall before beat 0 and are cut.
    EXPECT_GE (frames, 20 * 512 - 1024);
    EXPECT_EQ ((frames + 1024) % 512, 0);
    EXPECT_NEAR ((double) r["durationSec"], frames / 48000.0, 1e-12);
    EXPECT_NEAR ((double) r["lengthBeats"], 2.0 * frames / 48000.0, 1e-12);
    EXPECT_EQ ((juce::int64) r["overrunFrames"], 0);

    if (findProgram ("soxi") != juce::File())
    {
        EXPECT_EQ (soxi (file, "-s"), juce::String (frames));
        EXPECT_EQ (soxi (file, "-b"), "24");
        EXPECT_EQ (soxi (file, "-c"), "2");
    }
    EXPECT_FALSE (file.getSiblingFile ("one.recording.wav").exists());
    EXPECT_EQ (engine.recordStop()["error"].toString(), "Not recording");
}

TEST_F (EngineRecording, TheDeviceStoppingMidTakeFinishesTheTakeAndSettlesTheInputAfterwards)
{
    const auto file = tmp.dir.getChildFile ("restart.wav");
    ASSERT_EQ (engine.recordStart (file.getFullPathName(), false, 16), juce::String());
    ASSERT_TRUE (blocksPass (10));

    // A device change stops the device: the take is finished from inside the stop notification, which
    // must not itself reconfigure the device the manager is busy changing.
    auto setup = engine.device().manager().getAudioDeviceSetup();
    setup.bufferSize = 256;
    ASSERT_EQ (engine.device().manager().setAudioDeviceSetup (setup, true), juce::String());
    EXPECT_FALSE (engine.recorder().recording());
    EXPECT_FALSE (RecorderTestAccess::holdsTakeObject (engine.recorder()));
    ASSERT_TRUE (file.existsAsFile());
    auto* device = engine.device().manager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 256);
    EXPECT_TRUE (device->isPlaying());

    // The input side is settled afterwards, from the message loop (this thread): it closes, since nothing
    // is armed, and agrees with the device.
    EXPECT_TRUE (engine.device().inputOpen());
    ASSERT_TRUE (engine.inputSettle().isUpdatePending());
    engine.inputSettle().handleUpdateNowIfNeeded();
    EXPECT_FALSE (engine.device().inputOpen());
    device = engine.device().manager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getActiveInputChannels().countNumberOfSetBits(), 0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 256);
    if (findProgram ("soxi") != juce::File())
    {
        EXPECT_EQ (soxi (file, "-b"), "16");
        EXPECT_GT (soxi (file, "-s").getLargeIntValue(), 0);
    }
    // Until a stop asks, the status tells that the take ended and where it is; the stop then answers for the take.
    const auto report = engine.recorder().endedTakeReport();
    EXPECT_EQ (report["reason"].toString(), "Audio device stopped");
    EXPECT_EQ (report["code"].toString(), "device_stopped");
    EXPECT_EQ (report["path"].toString(), file.getFullPathName());
    const auto r = engine.recordStop();
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    EXPECT_TRUE ((bool) r["endedEarly"]);
    EXPECT_EQ (r["endReason"].toString(), "Audio device stopped");
    EXPECT_EQ (r["path"].toString(), file.getFullPathName());
    EXPECT_EQ ((juce::int64) r["frames"], (juce::int64) report["frames"]);
    EXPECT_TRUE (engine.recorder().endedTakeReport().isVoid());
    EXPECT_EQ (engine.recordStop()["errorCode"].toString(), "not_recording");
}

TEST_F (EngineRecording, AnArmedTrackKeepsTheInputOpenAfterTheTake)
{
    EXPECT_EQ (engine.setInputArmed (true, "t1"), juce::String());
    EXPECT_TRUE (engine.device().inputOpen());
    EXPECT_STREQ (engine.recorder().armedTrackRt(), "t1");
    ASSERT_EQ (engine.recordStart (tmp.dir.getChildFile ("armed.wav").getFullPathName(), false, 24), juce::String());
    ASSERT_TRUE (blocksPass (6));
    EXPECT_TRUE ((bool) engine.recordStop()["ok"]);
    EXPECT_TRUE (engine.device().inputOpen());
    EXPECT_EQ (engine.setInputArmed (false, {}), juce::String());
    EXPECT_FALSE (engine.device().inputOpen());
}

TEST_F (EngineRecording, TakesComeAndGoWhileTheCallbackFeedsThem)
{
    // Each stop withdraws the take from the audio thread before destroying it; a sanitizer run of this
    // loop shows any push into a freed take.
    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE (i);
        const auto file = tmp.dir.getChildFile ("cycle" + juce::String (i) + ".wav");
        ASSERT_EQ (engine.recordStart (file.getFullPathName(), false, 24), juce::String());
        ASSERT_TRUE (blocksPass ((uint64_t) (3 + i % 3)));
        const auto r = engine.recordStop();
        EXPECT_TRUE ((bool) r["ok"] || r["errorCode"] == "empty") << juce::JSON::toString (r);
    }
}

// The engine with its device open but the callback driven by the test, block by block.
TEST (EngineRecordingByHand, EmptyTakesReportEmpty)
{
    HostEngine engine;
    ASSERT_TRUE (engine.device().manager().initialise (0, HostEngine::outputChannels, nullptr, true).isEmpty());
    engine.device().manager().setCurrentAudioDeviceType (orvantix::platform::HeadlessAudioIODeviceType::typeName, true);
    ASSERT_NE (engine.device().manager().getCurrentAudioDevice(), nullptr);
    engine.prepareTransport (48000.0, 512);
    TempFolder tmp;

    struct Case { const char* name; int blocks; };
    // No block at all; one block of 512 frames, all of it before beat 0 once 1024 frames of latency are out.
    for (const auto& c : { Case { "no frames", 0 }, Case { "everything before beat 0", 1 } })
    {
        SCOPED_TRACE (c.name);
        const auto file = tmp.dir.getChildFile (juce::String (c.blocks) + ".wav");
        ASSERT_EQ (engine.recordStart (file.getFullPathName(), false, 24), juce::String());
        juce::AudioBuffer<float> input (2, 512), output (2, 512);
        input.clear();
        const float* ins[] = { input.getReadPointer (0), input.getReadPointer (1) };
        float* outs[] = { output.getWritePointer (0), output.getWritePointer (1) };
        for (int b = 0; b < c.blocks; ++b)
            engine.audioDeviceIOCallbackWithContext (ins, 2, outs, 2, 512, {});

        const auto r = engine.recordStop();
        EXPECT_FALSE ((bool) r["ok"]);
        EXPECT_EQ (r["errorCode"].toString(), "empty");
        EXPECT_EQ (r["error"].toString(), "No audio captured (check mic permissions / input device)");
        EXPECT_FALSE (file.getSiblingFile (file.getFileNameWithoutExtension() + ".recording.wav").exists());
        EXPECT_FALSE (engine.recorder().recording());
    }
    engine.unload();
}
