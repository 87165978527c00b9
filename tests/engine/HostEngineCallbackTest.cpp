/*
 * Feeds the engine's audio callback with hand-made device blocks and checks what it writes to the
 * outputs, the meters and a recording ring. A block carries known input and outputs filled with a
 * non-zero level, so a callback that leaves them untouched shows up. Preparing the transport comes
 * before the blocks that are to be processed, because an unprepared engine only clears its
 * outputs. Registries and graphs published by the test are picked up by the next block, and the
 * replaced ones wait in the shared delete queue until it is flushed. The last tests hand the
 * callback to a real device thread and change the engine while it runs.
 */
#include "engine/HostEngine.h"
#include "engine/OutOfMemory.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/PartAccess.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace
{
// Device-side buffers for calling the engine's callback directly, as a device thread would.
struct DeviceBlock
{
    // Allocates at least one channel on each side, even for a device without inputs; numIns and
    // numOuts still hold the true counts, and these are what the callback is told.
    DeviceBlock (int ins, int outs, int frames) : input (juce::jmax (ins, 1), frames), output (juce::jmax (outs, 1), frames),
                                                  numIns (ins), numOuts (outs), numFrames (frames)
    {
        // A new juce::AudioBuffer holds whatever was in memory, so the inputs are zeroed before a
        // test sets single samples.
        input.clear();
        for (int ch = 0; ch < outs; ++ch)
            juce::FloatVectorOperations::fill (output.getWritePointer (ch), 0.5f, frames);
        // These pointers refer to the buffers' own memory, so samples a test writes later are seen
        // by the callback without collecting the pointers again.
        for (int ch = 0; ch < ins; ++ch)
            inPtrs.push_back (input.getReadPointer (ch));
        for (int ch = 0; ch < outs; ++ch)
            outPtrs.push_back (output.getWritePointer (ch));
    }

    // A negative count runs the whole block. A smaller count runs only its start, while a larger
    // one must not exceed the frames allocated, since the callback gets bare pointers. Without
    // inputs the callback receives a null channel array, not an empty one.
    void run (HostEngine& engine, int frames = -1)
    {
        engine.audioDeviceIOCallbackWithContext (numIns > 0 ? inPtrs.data() : nullptr, numIns, outPtrs.data(), numOuts,
                                                 frames < 0 ? numFrames : frames, {});
    }

    // Proves that the callback wrote zeros, because the constructor left every output channel at
    // 0.5.
    bool outputSilent() const { return output.getMagnitude (0, numFrames) == 0.0f; }

    juce::AudioBuffer<float> input, output;
    // Borrowed from the buffers above: they stay valid only while those are neither resized nor
    // destroyed.
    std::vector<const float*> inPtrs;
    std::vector<float*> outPtrs;
    int numIns, numOuts, numFrames;
};

class HostEngineCallbackTest : public ::testing::Test
{
protected:
    // GoogleTest calls this before the fixture's members are destroyed, so whatever the test
    // retired is released while the engine still exists.
    void TearDown() override { DeferredDeleteQueue::instance().flushAll(); }
    HostEngine engine;
};

// Installs a recording session the callback feeds, as the recorder does when a recording starts.
struct InstalledRecording
{
    InstalledRecording (HostEngine& e, int ringFrames, RecordingDisk::State state) : engine (e), session (ringFrames)
    {
        // The state is set before the session is attached, so the callback cannot meet the session
        // in any other state.
        session.shared().state.store ((uint8_t) state);
        RecorderTestAccess::attach (engine.recorder(), &session);
    }
    // Runs before the session member is destroyed, so the recorder lets go of the pointer while it
    // is still valid.
    ~InstalledRecording()
    {
        RecorderTestAccess::detach (engine.recorder());
    }
    // The ring counts frames, but the samples come out as interleaved left and right floats, hence
    // twice as many: 128 frames fill 256 floats, with frame k at 2k and 2k + 1.
    std::vector<float> popAll()
    {
        std::vector<float> frames ((size_t) session.fifo().available() * 2);
        session.fifo().pop (frames.data(), session.fifo().available());
        return frames;
    }
    HostEngine& engine;
    // Owned here; the recorder is only handed its address, so this object must outlive each block
    // that feeds it.
    RecordingDisk::Session session;
};
} // namespace

// Nothing is prepared or loaded first: these are the values the constructor alone leaves,
// including a registry that is already published and therefore never null for a reader.
TEST_F (HostEngineCallbackTest, NewEngineDefaults)
{
    EXPECT_TRUE (engine.slots().instanceIds().empty());
    EXPECT_EQ (DeviceSlotsTestAccess::noteTargetId (engine.slots()), "editor");
    const auto registry = engine.slots().currentRegistry();
    ASSERT_NE (registry, nullptr);
    EXPECT_TRUE (registry->entries.empty());
    EXPECT_STREQ (registry->noteTarget, "editor");
    EXPECT_EQ (engine.transport().tempo(), 120.0);
    EXPECT_EQ (engine.transport().timeSigNumerator(), 4);
    EXPECT_EQ (engine.transport().timeSigDenominator(), 4);
    EXPECT_TRUE (engine.transport().looping());
    EXPECT_EQ (engine.transport().arrangementBeats(), 16.0);
    EXPECT_EQ (engine.transport().sampleRate(), 48000.0);
    EXPECT_EQ (engine.transport().blockSize(), 512);
    EXPECT_FLOAT_EQ (engine.live().masterGain(), 0.85f);
    EXPECT_FALSE (engine.live().testToneOn());
    EXPECT_FLOAT_EQ (engine.live().testToneHz(), 440.0f);
    EXPECT_FLOAT_EQ (engine.live().testToneLevel(), 0.0158f);
    EXPECT_EQ (engine.session().current().version, 2);
    EXPECT_TRUE (DeferredDeleteQueue::instance().hasDrainer());
}

// Preparing first gives the unload something to undo: with blocks of 512 the delay rings are 33288
// samples long, and they must be back at 0. The second call must cope with an engine that has
// nothing left to release.
TEST_F (HostEngineCallbackTest, UnloadTwiceLeavesTheEngineUnloaded)
{
    engine.prepareTransport (48000.0, 512);
    engine.unload();
    engine.unload();
    EXPECT_TRUE (engine.slots().instanceIds().empty());
    EXPECT_EQ (engine.chains().delays().ringLength, 0);
    EXPECT_EQ (engine.scheduler().publishedGraph(), nullptr);
}

TEST (HostEngineOutOfMemory, FixedTextsPerCommand)
{
    struct Case { const char* name; const char* text; };
    // The four commands listed first get their own name in front; another command, an empty name
    // and a null pointer all get the bare text.
    const Case cases[] = { { "set_session", "set_session: out of memory" }, { "load_plugin", "load_plugin: out of memory" },
                           { "load_sample", "load_sample: out of memory" }, { "record_start", "record_start: out of memory" },
                           { "status", "out of memory" }, { "", "out of memory" }, { nullptr, "out of memory" } };
    for (const auto& c : cases)
        EXPECT_EQ (oomMessage (c.name), c.text);
    // Copies share the text built at start, so no memory is needed when memory has run out.
    EXPECT_EQ (oomMessage ("load_plugin").getCharPointer().getAddress(),
               oomMessage ("load_plugin").getCharPointer().getAddress());
}

TEST_F (HostEngineCallbackTest, UnpreparedOrOversizedBlocksOnlyClearTheOutputs)
{
    // Allocated larger than the largest count tried below, so the 2049-frame block is refused for
    // its length and not because the test's buffers end.
    DeviceBlock block (2, 16, 4096);
    block.input.setSample (0, 0, 0.9f);
    block.run (engine, 512);   // not prepared yet
    EXPECT_EQ (block.output.getMagnitude (0, 512), 0.0f);
    EXPECT_EQ (engine.meters().blocksProcessed(), 0u);

    // Preparing for 512 still reserves 2048 frames, so the limit tested below is 2048: a block of
    // that size is processed and one frame more is not.
    engine.prepareTransport (48000.0, 512);
    struct Case { int frames; bool processed; };
    for (const auto& c : { Case { 0, false }, Case { 2049, false }, Case { 2048, true }, Case { 512, true } })
    {
        SCOPED_TRACE (c.frames);
        const auto before = engine.meters().blocksProcessed();
        // A peak is never negative, so -1 serves as a mark: if it is still there after the block,
        // the callback did not get as far as metering the input.
        engine.recorder().setInputMeters (-1.0f, engine.recorder().inputMeterRight());
        juce::FloatVectorOperations::fill (block.output.getWritePointer (0), 0.5f, 4096);
        block.run (engine, c.frames);
        // With 0 frames the callback may write nothing, so the first sample must still be 0.5. The
        // refused 2049 frames must be cleared all the same, and the accepted blocks are silent
        // because nothing is playing.
        EXPECT_EQ (block.output.getMagnitude (0, 0, juce::jmax (c.frames, 1)), c.frames > 0 ? 0.0f : 0.5f);
        EXPECT_EQ (engine.meters().blocksProcessed() - before, c.processed ? 1u : 0u);
        EXPECT_EQ (engine.recorder().inputMeterLeft() != -1.0f, c.processed);
    }
}

// While a render is under way the callback clears the outputs, reads the input meter as 0 despite
// the 0.7 sample, and does not count the block. Ending the render is enough for the next block to
// be metered again.
TEST_F (HostEngineCallbackTest, OfflineRenderPausesTheCallback)
{
    engine.prepareTransport (48000.0, 512);
    DeviceBlock block (2, 2, 512);
    block.input.setSample (0, 3, 0.7f);
    engine.renders().begin (false, nullptr);
    block.run (engine);
    EXPECT_TRUE (engine.renders().callbackPaused());
    EXPECT_TRUE (block.outputSilent());
    EXPECT_EQ (engine.recorder().inputMeterLeft(), 0.0f);
    EXPECT_EQ (engine.meters().blocksProcessed(), 0u);
    engine.renders().end();
    block.run (engine);
    EXPECT_FLOAT_EQ (engine.recorder().inputMeterLeft(), 0.7f);
}

TEST_F (HostEngineCallbackTest, InputMetersAndInputCopy)
{
    engine.prepareTransport (48000.0, 512);

    DeviceBlock stereo (2, 2, 256);
    // The meter takes magnitudes, so -0.6 reads as 0.6.
    stereo.input.setSample (0, 5, -0.6f);
    // Lies right after the peak: a maximum that let a NaN through would spoil the reading of 0.6.
    stereo.input.setSample (0, 6, std::numeric_limits<float>::quiet_NaN());
    stereo.input.setSample (1, 9, 0.3f);
    stereo.run (engine);
    EXPECT_FLOAT_EQ (engine.recorder().inputMeterLeft(), 0.6f);
    EXPECT_FLOAT_EQ (engine.recorder().inputMeterRight(), 0.3f);
    EXPECT_FLOAT_EQ (engine.device().inputBlock().getSample (1, 9), 0.3f);
    // The engine's input block has more channels than this device; those beyond the device's two
    // must be silent.
    EXPECT_EQ (engine.device().inputBlock().getSample (2, 9), 0.0f);

    DeviceBlock mono (1, 2, 256);
    mono.input.setSample (0, 1, 0.25f);
    mono.run (engine);
    EXPECT_FLOAT_EQ (engine.recorder().inputMeterRight(), 0.25f);   // a single input feeds both sides

    DeviceBlock none (0, 2, 256);
    // The mono block before left 0.25 in the meters and the input block, so zeros here show that a
    // device without inputs clears both instead of keeping old values.
    none.run (engine);
    EXPECT_EQ (engine.recorder().inputMeterLeft(), 0.0f);
    EXPECT_EQ (engine.recorder().inputMeterRight(), 0.0f);
    EXPECT_EQ (engine.device().inputBlock().getMagnitude (0, 256), 0.0f);
}

TEST_F (HostEngineCallbackTest, RecordingFeedChoosesItsSource)
{
    engine.prepareTransport (48000.0, 512);
    // The first channel is counted from 0: first 2 with count 2 reads the channels holding 0.3 and
    // 0.4. On two inputs, first 5 is clamped to 1, which leaves no partner, so both sides get 0.2.
    // With all four inputs summed, the left is 0.1 + 0.3 = 0.4 and the right 0.2 + 0.4 = 0.6.
    struct Case { const char* name; int inputs; int first; int count; bool allInputs; float expectL; float expectR; };
    // Input channel k carries the constant k + 1 (in tenths).
    const Case cases[] = {
        { "stereo pair", 4, 2, 2, false, 0.3f, 0.4f },
        { "mono input", 4, 1, 1, false, 0.2f, 0.2f },
        { "stereo request on one input is mono", 1, 0, 2, false, 0.1f, 0.1f },
        { "first clamped to the last input", 2, 5, 2, false, 0.2f, 0.2f },
        { "all inputs: even left, odd right", 4, 0, 2, true, 0.1f + 0.3f, 0.2f + 0.4f },
        { "all inputs with one input", 1, 0, 2, true, 0.1f, 0.1f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecorderTestAccess::setInputs (engine.recorder(), c.first, c.count, c.allInputs, false);
        DeviceBlock block (c.inputs, 2, 128);
        for (int ch = 0; ch < c.inputs; ++ch)
            juce::FloatVectorOperations::fill (block.input.getWritePointer (ch), 0.1f * (ch + 1), 128);
        // Made anew for each case, so the ring starts empty and the frames popped come from this
        // block alone; 1024 frames leave ample room for 128.
        InstalledRecording rec (engine, 1024, RecordingDisk::State::recording);
        block.run (engine);
        const auto frames = rec.popAll();
        ASSERT_EQ (frames.size(), 256u);
        EXPECT_NEAR (frames[0], c.expectL, 1e-6);
        EXPECT_NEAR (frames[1], c.expectR, 1e-6);
        // Indexes 254 and 255 are the last of the 128 frames, so the source must hold to the
        // block's end.
        EXPECT_NEAR (frames[254], c.expectL, 1e-6);
        EXPECT_NEAR (frames[255], c.expectR, 1e-6);
    }
    RecorderTestAccess::setInputs (engine.recorder(), 0, 2, false, false);
}

TEST_F (HostEngineCallbackTest, RecordingFeedCountsWhatTheRingCannotTake)
{
    // Prepared for 5000 frames so that the block is within capacity and reaches the recorder
    // whole.
    engine.prepareTransport (48000.0, 5000);
    RecorderTestAccess::setInputs (engine.recorder(), 0, 1, false, false);
    DeviceBlock block (1, 2, 5000);
    juce::FloatVectorOperations::fill (block.input.getWritePointer (0), 0.5f, 5000);

    {   // 5000 mono frames go in chunks of 4096 and 904; a ring of 4096 (4095 usable) takes 4095 of the
        // first chunk and nothing of the second: two short pushes.
        InstalledRecording rec (engine, 4096, RecordingDisk::State::recording);
        // The count belongs to the recorder and outlives a session, so each part starts it from
        // zero.
        RecorderTestAccess::resetDroppedFrames (engine.recorder());
        block.run (engine);
        EXPECT_EQ (rec.session.fifo().available(), 4095);
        // One frame of the first chunk and all 904 of the second: 1 + 904 = 905, which with the
        // 4095 stored makes up the 5000.
        EXPECT_EQ (engine.recorder().droppedFrames(), 905u);
        EXPECT_EQ (rec.session.fifo().overrunFrames(), 905u);
        EXPECT_EQ (rec.session.fifo().overrunEvents(), 2u);
    }
    {   // A recorder that is not recording takes nothing; the whole block is counted.
        InstalledRecording rec (engine, 8192, RecordingDisk::State::stopping);
        RecorderTestAccess::resetDroppedFrames (engine.recorder());
        block.run (engine);
        EXPECT_EQ (rec.session.fifo().available(), 0);
        EXPECT_EQ (engine.recorder().droppedFrames(), 5000u);
    }
    {   // Without device input nothing is recorded, resampling or not.
        // The last flag selects resampling.
        RecorderTestAccess::setInputs (engine.recorder(), 0, 1, false, true);
        InstalledRecording rec (engine, 8192, RecordingDisk::State::recording);
        DeviceBlock none (0, 2, 512);
        none.run (engine);
        EXPECT_EQ (rec.session.fifo().available(), 0);
        RecorderTestAccess::setInputs (engine.recorder(), 0, 1, false, false);
    }
}

TEST_F (HostEngineCallbackTest, RegistryPickupKeepsTheOldSnapshotWhileTheLockIsBusy)
{
    engine.prepareTransport (48000.0, 512);
    DeviceBlock block (0, 2, 512);
    block.run (engine);
    // A weak pointer watches the snapshot without keeping it alive, so its expiry later tells
    // exactly when the last owner let go.
    std::weak_ptr<const RtPluginRegistry> first = DeviceSlotsTestAccess::audioRegistry (engine.slots());
    ASSERT_FALSE (first.expired());
    EXPECT_STREQ (DeviceSlotsTestAccess::audioRegistry (engine.slots())->noteTarget, "editor");

    DeviceSlotsTestAccess::setNoteTargetId (engine.slots(), "synth");
    engine.slots().publishPluginRegistry();
    {
        // This thread holds the lock until the scope ends, so the join below can return only if
        // the callback goes on without waiting for it. It then keeps the registry it already has.
        const juce::SpinLock::ScopedLockType busy (DeviceSlotsTestAccess::registryLock (engine.slots()));
        std::thread audio ([&] { block.run (engine); });
        audio.join();
        EXPECT_STREQ (DeviceSlotsTestAccess::audioRegistry (engine.slots())->noteTarget, "editor");
    }
    // With the lock free again, a single block is enough to take up the registry published
    // earlier; it need not be published a second time.
    std::thread audio ([&] { block.run (engine); });
    audio.join();
    EXPECT_STREQ (DeviceSlotsTestAccess::audioRegistry (engine.slots())->noteTarget, "synth");

    // The replaced copy went to the queue from the audio thread; it dies only when drained.
    EXPECT_FALSE (first.expired());
    DeferredDeleteQueue::instance().flushAll();
    EXPECT_TRUE (first.expired());
}

TEST_F (HostEngineCallbackTest, GraphPickupRetiresTheReplacedGraph)
{
    engine.prepareTransport (48000.0, 512);
    DeviceBlock block (0, 2, 512);
    auto graph = std::make_shared<RtGraph>();
    graph->tracks.resize (1);
    std::strcpy (graph->tracks[0].id, "t1");
    // Taken before the move below, which leaves the local pointer empty.
    std::weak_ptr<const RtGraph> watch = graph;
    engine.scheduler().publishGraph (std::move (graph));
    block.run (engine);
    EXPECT_EQ (engine.block().graph().get(), watch.lock().get());

    engine.scheduler().publishGraph (std::make_shared<RtGraph>());
    block.run (engine);
    // The callback has already switched to the new graph, yet the old one is alive: the queue
    // holds it, so its memory is not freed within the block.
    EXPECT_FALSE (watch.expired());
    DeferredDeleteQueue::instance().flushAll();
    EXPECT_TRUE (watch.expired());
}

TEST_F (HostEngineCallbackTest, PrepareSizesEveryBufferAndTheDelayRings)
{
    struct Case { int block; int capacity; int ring; };
    // Capacity is the block size but at least 2048; the ring adds 32776 to the block size, counted
    // as at least 32. A block of 16 thus gives 2048 and 32 + 32776 = 32808. Going from 4096 down
    // to 16 on one engine also shows that the ring follows a smaller block.
    for (const auto& c : { Case { 4096, 4096, 4096 + 32776 }, Case { 16, 2048, 32 + 32776 }, Case { 512, 2048, 512 + 32776 } })
    {
        SCOPED_TRACE (c.block);
        engine.prepareTransport (44100.0, c.block);
        EXPECT_EQ (engine.block().capacity(), c.capacity);
        EXPECT_EQ (engine.chains().delays().ringLength, c.ring);
        // High indexes are probed here and below, so sizing only the first buffers of a set would
        // be noticed.
        EXPECT_EQ (engine.chains().delays().rings[63].getNumSamples(), c.ring);
        EXPECT_EQ (engine.block().mix().getNumSamples(), c.capacity);
        EXPECT_EQ (engine.device().inputBlock().getNumChannels(), 16);
        EXPECT_EQ (engine.chains().hardwareOut().getNumSamples(), c.capacity);
        EXPECT_EQ (TrackChainsTestAccess::trackFeed (engine.chains(), 63).getNumSamples(), c.capacity);
        EXPECT_EQ (TrackChainsTestAccess::groupBus (engine.chains(), 31).getNumSamples(), c.capacity);
        EXPECT_EQ (TrackChainsTestAccess::returnBus (engine.chains(), 7).getNumSamples(), c.capacity);
        EXPECT_EQ (engine.transport().sampleRate(), 44100.0);
        // The transport keeps the block size asked for, 16 for instance, and not the larger
        // capacity.
        EXPECT_EQ (engine.transport().blockSize(), c.block);
        EXPECT_TRUE (ClipSchedulerTestAccess::prefetch (engine.scheduler()).isThreadRunning());
        EXPECT_GE (VoiceBankTestAccess::voices (engine.scheduler().voices())[0].maxBlock, juce::jmax (c.block, 32));
    }
}

TEST_F (HostEngineCallbackTest, ArmedTrackInputChoosesTheRecordingSource)
{
    struct Case { const char* kind; const char* inputType; const char* inputChannel; int first; int count; bool resampling; bool all; };
    // Channel names count from 1 and the recorder from 0: "3/4" becomes first 2, count 2, and "5"
    // becomes first 4, count 1. A name that is no number, a track as source or a MIDI track falls
    // back to the first pair, and "allins" ignores the channel given.
    const Case cases[] = {
        { "audio", "extIn", "3/4", 2, 2, false, false },
        { "audio", "extIn", "5", 4, 1, false, false },
        { "audio", "extIn", "1", 0, 1, false, false },
        { "audio", "Resampling", "", 0, 2, true, false },
        { "audio", "allins", "7", 0, 2, false, true },
        { "audio", "extIn", "left", 0, 2, false, false },
        { "audio", "track:t9", "5", 0, 2, false, false },
        { "MIDI", "extIn", "5", 0, 2, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.kind) + " " + c.inputType + " " + c.inputChannel);
        // A fresh session per case, so the armed track is the only one and nothing carries over.
        engine.session().current() = SessionIR();
        SessionTrackIR track;
        track.id = "armed";
        track.kind = c.kind;
        track.routing.inputType = c.inputType;
        track.routing.inputChannel = c.inputChannel;
        engine.session().current().tracks.add (track);
        // Passes the current armed flag back in, so only the track's id changes; it must equal the
        // id set above for the track's routing to be found.
        engine.recorder().arm (engine.recorder().armed(), "armed");
        engine.syncRecordInputChannels();
        EXPECT_EQ (engine.recorder().firstInput(), c.first);
        EXPECT_EQ (engine.recorder().inputCount(), c.count);
        EXPECT_EQ (engine.recorder().recordsResampling(), c.resampling);
        EXPECT_EQ (engine.recorder().recordsAllInputs(), c.all);
    }
}

// The engine on the device manager, as the program opens it: no inputs, sixteen outputs, paced blocks.
TEST (EngineThreads, DeviceRunsTheCallbackWhileTheRegistryIsRepublished)
{
    HostEngine engine;
    const auto error = engine.device().manager().initialise (0, HostEngine::outputChannels, nullptr, true);
    ASSERT_TRUE (error.isEmpty()) << error;
    engine.device().manager().addAudioCallback (&engine);
    ASSERT_TRUE (engine.applyChannelMask (false).isEmpty());
    auto* device = engine.device().manager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getActiveOutputChannels().countNumberOfSetBits(), 16);
    EXPECT_EQ (device->getActiveInputChannels().countNumberOfSetBits(), 0);
    EXPECT_EQ (engine.device().outputChannels(), 16);
    EXPECT_GE (engine.block().capacity(), 2048);

    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    const auto startBlocks = engine.meters().blocksProcessed();
    int published = 0;
    // Ends after twenty blocks or five seconds, so a device that never calls back fails the check
    // below instead of hanging the test.
    while (juce::Time::getMillisecondCounter() < deadline && engine.meters().blocksProcessed() < startBlocks + 20)
    {
        // Cycles through seven names, so each publication differs from the one before it while the
        // device thread is picking them up.
        DeviceSlotsTestAccess::setNoteTargetId (engine.slots(), "target-" + juce::String (published++ % 7));
        engine.slots().publishPluginRegistry();
        // Releases replaced registries on this thread while the callback may be retiring another,
        // which exercises the queue from both sides.
        DeferredDeleteQueue::instance().flushAll();
    }
    EXPECT_GE (engine.meters().blocksProcessed(), startBlocks + 20);
    EXPECT_GT (published, 0);
    engine.unload();
}

// The input side and the channel choice on the headless device (two inputs, sixteen outputs).
TEST (EngineThreads, InputSideOpensClosesAndChannelChoicesFallBack)
{
    HostEngine engine;
    ASSERT_TRUE (engine.device().manager().initialise (0, HostEngine::outputChannels, nullptr, true).isEmpty());
    // The headless device whatever the machine offers (a running JACK server would be the default).
    engine.device().manager().setCurrentAudioDeviceType (orvantix::platform::HeadlessAudioIODeviceType::typeName, true);
    engine.device().manager().addAudioCallback (&engine);
    ASSERT_TRUE (engine.applyChannelMask (false).isEmpty());
    auto* device = engine.device().manager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_EQ (device->getTypeName(), juce::String (orvantix::platform::HeadlessAudioIODeviceType::typeName));
    ASSERT_EQ (device->getInputChannelNames().size(), 2);

    EXPECT_TRUE (engine.enableInputChannels().isEmpty());
    EXPECT_TRUE (engine.device().inputOpen());
    EXPECT_EQ (engine.device().inputChannels(), 2);
    EXPECT_TRUE (engine.enableInputChannels().isEmpty());   // already open: nothing to do

    // Channels 3 and 4 do not exist on a two-input device: channel 1 alone is used.
    juce::BigInteger inputs3And4;
    // Bits 2 and 3, since bit 0 stands for channel 1.
    inputs3And4.setRange (2, 2, true);
    EXPECT_TRUE (engine.setChannelConfig (true, inputs3And4).isEmpty());
    // Opening the input side reopened the device: the one opened first is gone.
    EXPECT_EQ (engine.device().manager().getCurrentAudioDevice()->getActiveInputChannels().toInteger(), 1);
    // The mask 1 has only bit 0 set.
    EXPECT_EQ (engine.device().inputChannels(), 1);

    // No chosen output below the device's sixteen: outputs 1 and 2.
    juce::BigInteger output21;
    output21.setBit (20);
    EXPECT_TRUE (engine.setChannelConfig (false, output21).isEmpty());
    // 3 is binary 11: bits 0 and 1, the first two outputs.
    EXPECT_EQ (engine.device().manager().getCurrentAudioDevice()->getActiveOutputChannels().toInteger(), 3);
    EXPECT_EQ (engine.device().outputChannels(), 2);

    engine.disableInputChannels();
    EXPECT_FALSE (engine.device().inputOpen());
    EXPECT_EQ (engine.device().inputChannels(), 0);
    EXPECT_EQ (engine.recorder().inputMeterLeft(), 0.0f);

    // Closing the inputs must leave the outputs running: three more blocks have to arrive within
    // about two seconds, 200 waits of 10 ms.
    const auto before = engine.meters().blocksProcessed();
    for (int i = 0; i < 200 && engine.meters().blocksProcessed() < before + 3; ++i)
        juce::Thread::sleep (10);
    EXPECT_GE (engine.meters().blocksProcessed(), before + 3);
    engine.unload();
}
