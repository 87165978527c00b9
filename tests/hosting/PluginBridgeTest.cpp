/*
 * Drives one plug-in slot, a PluginBridge, from load to unload, and checks its error texts, fault
 * bits, lifecycle, state chunks and parameter values. Most tests build a Slot, load a test plug-in
 * and push short blocks through it, judging the device by one output sample, the MIDI left over or
 * the state text it writes. The slot's spin lock is the shared state: processBlock gives up when
 * it is held, and the functions ending in Locked are called with it held. A device must be loaded
 * and prepared before it processes; a load does both.
 */
#include "hosting/PluginBridge.h"
#include "support/HostProcess.h"
#include "support/RealtimeCounter.h"
#include "TestPlugins.h"
#include "support/PartAccess.h"
#include <gtest/gtest.h>
#include <future>

using namespace orvantix::test;

namespace
{
// A host-side VST3 state chunk carrying the given plug-in state text.
juce::String chunkForPluginText (const juce::String& text)
{
    // The text is wrapped twice: an XML state with an IComponent child, packed in JUCE's binary
    // XML form, and that whole block in Base64 as the chunk the bridge takes.
    juce::XmlElement state ("VST3PluginState");
    juce::MemoryBlock component (text.toRawUTF8(), text.getNumBytesAsUTF8());
    // MemoryBlock::toBase64Encoding is JUCE's own format with a size in front, not the standard
    // Base64 of the outer layer, so the two encoders cannot be swapped.
    state.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
    juce::MemoryBlock bytes;
    juce::AudioProcessor::copyXmlToBinary (state, bytes);
    return juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
}

// An in-process device with one choice parameter and no sound, for tests that need a real
// AudioParameterChoice in the slot.
struct ChoiceDevice : juce::AudioProcessor
{
    // Four choices give three steps, so the normalised values are 0, 1/3, 2/3 and 1; the expected
    // values of the choice cases rest on this.
    ChoiceDevice() { addParameter (new juce::AudioParameterChoice (juce::ParameterID { "mode", 1 }, "Mode", { "A", "B", "C", "D" }, 0)); }
    const juce::String getName() const override { return "Choice"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

// A bridge with the plug-in formats registered, and helpers that feed it one block or read back
// its state. It starts with no device, so a test can also run it empty.
struct Slot
{
    // The formats are added before any load, since hosted plug-ins are loaded through them.
    Slot() { bridge.addDefaultFormats(); }
    PluginBridge bridge;

    juce::String load (const juce::String& name) { return bridge.loadPlugin (testPlugin (name)); }

    // One block of a constant signal through the slot; returns the first output sample of channel 0.
    float run (float in = 1.0f, int n = 64)
    {
        // The same buffer is input and output: a slot that skips the block returns the input
        // value, a device at gain 0.5 returns half of it, and a silenced block returns 0.
        juce::AudioBuffer<float> buffer (2, n);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), in, n);
        juce::MidiBuffer midi;
        // Each block carries one note-on at sample 0. It makes an instrument sound, and it shows
        // afterwards whether the slot left the MIDI buffer alone or emptied it.
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
        bridge.processBlock (buffer, midi, nullptr);
        lastMidiEvents = midi.getNumEvents();
        // Sample n - 1 is the last of the block, index 63 by default, so the value is read after
        // the device has worked through the whole block.
        return buffer.getSample (0, n - 1);
    }

    // The test plug-in's own state text inside the host's VST3 state chunk.
    juce::String stateText()
    {
        // Reading the state takes no block, so two texts compared around a run differ only by what
        // that run changed in the device.
        juce::String chunk;
        EXPECT_EQ (bridge.getStateChunkBase64 (chunk), "");
        return pluginTextOfChunk (chunk);
    }

    // Events still in the MIDI buffer after the latest run: 1 when the note was left in place, 0
    // when the buffer was emptied.
    int lastMidiEvents = 0;
};


} // namespace

TEST (PluginBridge, LoadsTheTestPluginsWithIdentityLayoutAndLatency)
{
    Slot gain;
    ASSERT_EQ (gain.load ("OrvGain"), "");
    EXPECT_TRUE (gain.bridge.isLoaded());
    // A load ends in LaidOut, and the run below works from there without a call to prepare.
    EXPECT_EQ (PluginBridgeTestAccess::lifecycle (gain.bridge), PluginBridge::Lifecycle::LaidOut);
    EXPECT_EQ (gain.bridge.identity().classId, "vst3:4f7276784f767431a1b2c3d4e5f60718");
    EXPECT_EQ (gain.bridge.identity().vendor, "Orvantix Tests");
    EXPECT_EQ (gain.bridge.identity().version, "1.0.1");
    EXPECT_EQ (gain.bridge.deviceOnMessageThread()->getName(), "OrvGain");
    EXPECT_EQ (gain.bridge.deviceOnMessageThread()->getTotalNumInputChannels(), 2);
    EXPECT_NEAR (gain.run (1.0f), 0.5f, 1e-6); // default gain 0.5

    // Without moduleinfo.json the identity falls back to the description's id.
    Slot latency;
    ASSERT_EQ (latency.load ("OrvLatency"), "");
    EXPECT_EQ (latency.bridge.latency(), 256);
    EXPECT_TRUE (latency.bridge.identity().classId.startsWith ("juce:VST3:")) << latency.bridge.identity().classId;
    // The prefix "juce:VST3:" is 10 characters long, so the substring starts at the id itself; a
    // leading 0 there would mean that the id is missing or padded.
    EXPECT_FALSE (latency.bridge.identity().classId.substring (10).startsWith ("0"));
    EXPECT_EQ (latency.bridge.identity().vendor, "Orvantix Tests");

    // An instrument without audio input is laid out with no input and a stereo output.
    Slot synth;
    ASSERT_EQ (synth.load ("OrvSynth"), "");
    EXPECT_EQ (synth.bridge.deviceOnMessageThread()->getTotalNumInputChannels(), 0);
    EXPECT_EQ (synth.bridge.deviceOnMessageThread()->getTotalNumOutputChannels(), 2);
    float peak = 0.0f;
    // Four blocks of 256 give the synth 1024 samples to rise above the threshold. The input is
    // silent, so a peak can come only from the notes that run sends.
    for (int i = 0; i < 4; ++i)
        peak = std::max (peak, std::abs (synth.run (0.0f, 256)));
    EXPECT_GT (peak, 0.01f);
}

TEST (PluginBridge, LoadFailuresLeaveAClearError)
{
    Slot s;
    ASSERT_EQ (s.load ("OrvGain"), "");
    // keepsDevice separates two kinds of failure: a missing path is refused with the old device
    // still in the slot, while a path that exists but holds no plug-in types leaves the slot
    // empty.
    const struct { juce::File file; juce::String error; bool keepsDevice; } cases[] = {
        { juce::File ("/nonexistent/X.vst3"), "Plugin not found: /nonexistent/X.vst3", true },
        { testPluginDir().getChildFile ("OrvGain.vst3/Contents"), "No plugin types in " + testPluginDir().getChildFile ("OrvGain.vst3/Contents").getFullPathName(), false },
        { testPlugin ("OrvBroken"), "No plugin types in " + testPlugin ("OrvBroken").getFullPathName(), false },
    };
    for (const auto& c : cases)
    {
        // A case may have emptied the slot, so each one starts from a freshly loaded device;
        // otherwise isLoaded would report the case before.
        ASSERT_EQ (s.load ("OrvGain"), "");
        EXPECT_EQ (s.bridge.loadPlugin (c.file), c.error);
        EXPECT_EQ (s.bridge.isLoaded(), c.keepsDevice) << c.error;
    }

    TempFolder tmp;
    // The folder really exists, so the answer comes from the check for Audio Units and not from
    // the one for missing files.
    auto au = tmp.dir.getChildFile ("Thing.component");
    au.createDirectory();
    EXPECT_EQ (s.bridge.loadPlugin (au), "Audio Unit plug-ins are not available on this platform (VST3 only): " + au.getFullPathName());
}

// JUCE creates and prepares VST3 instances through the message thread; a load from another thread
// while the message thread waits for it must fail at once instead of deadlocking.
TEST (PluginBridge, LoadOffTheMessageThreadNeverHangs)
{
    Slot s;
    // This thread blocks in wait_for and handles no messages meanwhile, which is the situation in
    // which a load that waits for the message thread would never finish. The ten seconds are only
    // a bound; the load should answer at once.
    auto result = std::async (std::launch::async, [&] { return s.load ("OrvGain"); });
    ASSERT_EQ (result.wait_for (std::chrono::seconds (10)), std::future_status::ready);
    EXPECT_TRUE (result.get().startsWith ("Plugin instantiation must run on the message thread"));

    // Loading has two halves, instantiate and installInstance. Here the first runs on the message
    // thread and only the second elsewhere, so the thread check of the install is tested by
    // itself.
    auto pending = s.bridge.instantiate (testPlugin ("OrvGain"));
    ASSERT_TRUE (pending.instance != nullptr);
    auto offThread = std::async (std::launch::async, [&] { return s.bridge.installInstance (pending); });
    ASSERT_EQ (offThread.wait_for (std::chrono::seconds (10)), std::future_status::ready);
    EXPECT_TRUE (offThread.get().startsWith ("Plugin instantiation must run on the message thread"));
    EXPECT_FALSE (s.bridge.isLoaded());
    EXPECT_TRUE (pending.instance != nullptr); // handed back, to be freed here

    // The refused install left the instance in pending, so the same object can be installed from
    // the right thread.
    EXPECT_EQ (s.bridge.installInstance (pending), "");
    EXPECT_EQ (PluginBridgeTestAccess::lifecycle (s.bridge), PluginBridge::Lifecycle::LaidOut);
}

TEST (PluginBridge, ThrowingDeviceIsFencedAndSandboxKeepsItSilent)
{
    Slot s;
    ASSERT_EQ (s.load ("OrvThrow"), "");
    // The device throws inside its process call. The input of 1.0 must not pass through: the slot
    // answers with silence and an empty MIDI buffer, and records the fault.
    EXPECT_EQ (s.run (1.0f), 0.0f);
    EXPECT_EQ (s.lastMidiEvents, 0);
    EXPECT_EQ (s.bridge.faultBits() & PluginBridge::faultThrew, PluginBridge::faultThrew);
    // The count of calls in progress must return to 0 on the exception path too, or the slot would
    // look busy for good.
    EXPECT_EQ (PluginBridgeTestAccess::activeProcessCalls (s.bridge), 0);

    // Sandbox off: the device is called again (its state counts blocks); on: it is not.
    const auto before = s.stateText();
    s.run();
    EXPECT_NE (s.stateText(), before);
    // A recorded fault does not stop the calls by itself, as the changed state above shows; it is
    // the sandbox switch that keeps the device from being called.
    s.bridge.setSandboxed (true);
    const auto frozen = s.stateText();
    s.run();
    EXPECT_EQ (s.stateText(), frozen);

    // The bits outlive an unload and a reload.
    s.bridge.unload();
    ASSERT_EQ (s.load ("OrvGain"), "");
    // The OrvGain now loaded has not thrown, so a set bit here can only come from the device
    // before it.
    EXPECT_NE (s.bridge.faultBits() & PluginBridge::faultThrew, 0);
}

TEST (PluginBridge, ProcessLeavesTheBlockAloneWhenEmptyBusyOrUnprepared)
{
    Slot s;
    // An empty slot is a straight wire: audio keeps its 0.75 and the note stays in the buffer.
    EXPECT_EQ (s.run (0.75f), 0.75f);
    EXPECT_EQ (s.lastMidiEvents, 1);

    ASSERT_EQ (s.load ("OrvGain"), "");
    {
        // The lock is held by this same thread and juce::SpinLock is not re-entrant, so
        // processBlock may only try it; a waiting enter would spin here forever.
        const juce::SpinLock::ScopedLockType held (PluginBridgeTestAccess::lock (s.bridge));
        EXPECT_EQ (s.run (0.75f), 0.75f);
    }
    // An unprepared device is treated differently from an empty or busy slot: after release the
    // audio becomes silent instead of passing through, the MIDI still stays, and faultNotPrepared
    // is set.
    s.bridge.release();
    EXPECT_EQ (PluginBridgeTestAccess::lifecycle (s.bridge), PluginBridge::Lifecycle::Loaded);
    EXPECT_EQ (s.run (0.75f), 0.0f);
    EXPECT_EQ (s.lastMidiEvents, 1);
    EXPECT_NE (s.bridge.faultBits() & PluginBridge::faultNotPrepared, 0);
    // An explicit prepare ends in Prepared rather than LaidOut, and the slot processes again. The
    // 64 samples of run fit in the 128 announced here.
    s.bridge.prepare (44100.0, 128);
    EXPECT_EQ (PluginBridgeTestAccess::lifecycle (s.bridge), PluginBridge::Lifecycle::Prepared);
    EXPECT_NEAR (s.run (1.0f), 0.5f, 1e-6);
}

TEST (PluginBridge, StateChunksRoundTripAndBadChunksAreRefused)
{
    Slot s;
    ASSERT_EQ (s.load ("OrvGain"), "");
    EXPECT_EQ (s.bridge.setStateChunkBase64 (chunkForPluginText ("gain=0.25;mode=2")), "");
    EXPECT_NEAR (s.bridge.findParamUnlocked ("gain")->getValue(), 0.25f, 1e-4);
    EXPECT_TRUE (s.stateText().startsWith ("gain=0.25;mode=2;"));

    // The saved chunk holds gain 0.25. Setting 0.9 in between makes sure that the last check sees
    // the restored value and not one that never changed.
    juce::String saved;
    ASSERT_EQ (s.bridge.getStateChunkBase64 (saved), "");
    EXPECT_EQ (s.bridge.setStateChunkBase64 (chunkForPluginText ("gain=0.9;mode=0")), "");
    EXPECT_EQ (s.bridge.setStateChunkBase64 (saved), "");
    EXPECT_NEAR (s.bridge.findParamUnlocked ("gain")->getValue(), 0.25f, 1e-4);

    // The refused texts have three characters, a space, and data after a padding sign within a
    // group of four. The long one decodes to 1398101 * 3 + 2 = 4194305 bytes, one more than 4 MiB.
    // An empty chunk is no error and no fault.
    const struct { juce::String chunk; juce::String error; int fault; } cases[] = {
        { "", "", 0 },
        { "QUJ", "Invalid stateChunk base64", PluginBridge::faultStateBase64 },
        { "QU JD", "Invalid stateChunk base64", PluginBridge::faultStateBase64 },
        { "QU=D", "Invalid stateChunk base64", PluginBridge::faultStateBase64 },
        { juce::String::repeatedString ("AAAA", 1398101) + "AAA=", "stateChunk exceeds size limit", PluginBridge::faultStateTooLarge },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (s.bridge.setStateChunkBase64 (c.chunk), c.error) << c.chunk.substring (0, 12);
        if (c.fault != 0)
            EXPECT_NE (s.bridge.faultBits() & c.fault, 0) << c.error;
    }
    // The gain is still 0.25, so neither the refused chunks nor the empty one touched the device.
    EXPECT_NEAR (s.bridge.findParamUnlocked ("gain")->getValue(), 0.25f, 1e-4);

    PluginBridge empty;
    // "QUJD" is well-formed Base64, so this error is about the missing device and not about the
    // text.
    EXPECT_EQ (empty.setStateChunkBase64 ("QUJD"), "No plugin loaded");
    juce::String chunk = "x";
    EXPECT_EQ (empty.getStateChunkBase64 (chunk), ""); // nothing loaded: the empty chunk
    EXPECT_EQ (chunk, "");
}

// A state the device cannot hand over is an error, never an ok with an empty chunk.
TEST (PluginBridge, OversizedStateIsAnError)
{
    Slot s;
    ASSERT_EQ (s.load ("OrvGain"), "");
    auto* huge = s.bridge.findParamUnlocked ("Huge State");
    ASSERT_NE (huge, nullptr);
    huge->setValueNotifyingHost (1.0f);
    s.run(); // hosted parameter changes reach the device with its next block
    // Starting from "x" shows that the call clears the caller's string on failure, so no old chunk
    // can be mistaken for the state.
    juce::String chunk = "x";
    EXPECT_EQ (s.bridge.getStateChunkBase64 (chunk), "plugin state exceeds size limit");
    EXPECT_EQ (chunk, "");
}

TEST (PluginBridge, StrictBase64Decoding)
{
    // Groups of four are decoded one by one, and padding may end any group: "QQ==QUJD" gives "A"
    // and then "ABC". Refused are lengths that are not a multiple of four, line breaks, the
    // URL-style "-", a padding sign in second place and data after padding.
    const struct { const char* text; bool ok; const char* bytes; } cases[] = {
        { "QUJD", true, "ABC" }, { "QUI=", true, "AB" }, { "QQ==", true, "A" }, { "QUJDQUJD", true, "ABCABC" },
        { "QQ==QUJD", true, "AABC" }, { "", true, "" },
        { "QUJ", false, "" }, { "QUJD\n", false, "" }, { "Q=JD", false, "" }, { "QUJ-", false, "" }, { "QQ=A", false, "" },
    };
    for (const auto& c : cases)
    {
        juce::MemoryBlock out;
        EXPECT_EQ (PluginBridge::decodeBase64Strict (c.text, out), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ (out.toString(), juce::String (c.bytes)) << c.text;
    }
}

TEST (PluginBridge, BusLayoutRules)
{
    Slot s;
    ASSERT_EQ (s.load ("OrvGain"), "");
    // The columns are main inputs, main outputs and sidechain channels. The last row repeats the
    // stereo layout the device already has and is accepted.
    const struct { int in, out, side; const char* error; } cases[] = {
        { 2, 1, 0, "invalid main bus layout" }, { 3, 3, 0, "invalid main bus layout" }, { 0, 0, 0, "invalid main bus layout" },
        { 2, 2, 2, "plugin has no sidechain input bus" }, { 2, 2, 0, "" },
    };
    for (const auto& c : cases)
    {
        // applyBusesLayoutLocked expects its caller to hold the slot's lock. It is taken anew in
        // each round and released at its end.
        const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (s.bridge));
        EXPECT_EQ (s.bridge.applyBusesLayoutLocked (c.in, c.out, c.side), c.error) << c.in << "/" << c.out << "/" << c.side;
    }
    {
        // A layout the device refuses leaves it with the layout it had.
        const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (s.bridge));
        EXPECT_NE (s.bridge.applyBusesLayoutLocked (4, 4, 0), "");
        EXPECT_EQ (s.bridge.deviceOnMessageThread()->getTotalNumOutputChannels(), 2);
    }
    // Both locks are released by now; with one still held the block would pass through as 1.0. The
    // result of 0.5 shows that the device still processes after the refused layouts.
    EXPECT_NEAR (s.run (1.0f), 0.5f, 1e-6);

    // Builds a layout from channel counts, one bus per number; an empty list means no bus at all,
    // which is not the same as a bus with 0 channels.
    auto layout = [] (std::initializer_list<int> ins, std::initializer_list<int> outs)
    {
        juce::AudioProcessor::BusesLayout l;
        for (int n : ins) l.inputBuses.add (ChannelLayout::setForCount (n));
        for (int n : outs) l.outputBuses.add (ChannelLayout::setForCount (n));
        return l;
    };
    // An input may be absent or have 0 channels, as for an instrument; otherwise these cases want
    // it to match the output. Three channels are refused even when both sides agree, and so is a
    // layout without an output.
    EXPECT_TRUE (ChannelLayout::isValidMainBusLayout (layout ({ 2 }, { 2 })));
    EXPECT_TRUE (ChannelLayout::isValidMainBusLayout (layout ({}, { 2 })));
    EXPECT_TRUE (ChannelLayout::isValidMainBusLayout (layout ({ 6 }, { 6 })));
    EXPECT_TRUE (ChannelLayout::isValidMainBusLayout (layout ({ 0 }, { 8 })));
    EXPECT_FALSE (ChannelLayout::isValidMainBusLayout (layout ({ 1 }, { 2 })));
    EXPECT_FALSE (ChannelLayout::isValidMainBusLayout (layout ({ 3 }, { 3 })));
    EXPECT_FALSE (ChannelLayout::isValidMainBusLayout (layout ({ 2 }, {})));
}

TEST (PluginBridge, ParametersAreFoundByLooseNamesAndSetInRealTime)
{
    Slot s;
    ASSERT_EQ (s.load ("OrvGain"), "");
    auto* gain = s.bridge.findParamUnlocked ("gain");
    auto* mode = s.bridge.findParamUnlocked ("Mode");
    ASSERT_NE (gain, nullptr);
    ASSERT_NE (mode, nullptr);
    // Case is ignored, and a lead-in that ends in "__" or "_" is dropped when looking for the
    // parameter, so both spellings reach Gain.
    EXPECT_EQ (s.bridge.findParamUnlocked ("track__gain"), gain);
    EXPECT_EQ (s.bridge.findParamUnlocked ("master_GAIN"), gain);
    EXPECT_EQ (s.bridge.findParamUnlocked ("amt"), gain); // alias: Gain
    EXPECT_EQ (s.bridge.findParamUnlocked ("nothing"), nullptr);
    {
        // The locked lookup must give the same parameters as the unlocked one above, and its
        // caller already holds the lock.
        const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (s.bridge));
        EXPECT_EQ (s.bridge.findParamLocked ("track__mode"), mode);
        EXPECT_EQ (s.bridge.findParamLocked ("x_mode"), mode);
        EXPECT_EQ (s.bridge.findParamLocked ("GAIN"), gain);
        EXPECT_EQ (s.bridge.findParamLocked (""), nullptr);
        EXPECT_EQ (s.bridge.findParamLocked ("a__b__gain"), nullptr); // the tail is "b__gain"
    }

    // Choice values: an in-process device, since hosted VST3 parameters are not JUCE choices.
    PluginBridge local;
    // The device goes straight into the slot without a load, so refreshParamKeys is called before
    // the first lookup by name.
    PluginBridgeTestAccess::install (local, std::make_unique<ChoiceDevice>());
    local.refreshParamKeys();
    mode = local.findParamUnlocked ("mode");
    ASSERT_NE (dynamic_cast<juce::AudioParameterChoice*> (mode), nullptr);
    // An expected -1 marks a value that is dropped. For the others, 0.2 * 3 = 0.6 rounds to step
    // 1, hence 1/3; 2.0 is index 2 of 3, hence 2/3; 2.5 is no index and is clamped to 1.
    const struct { float value; float expected; } choiceCases[] = {
        { 0.5f, 2.0f / 3.0f }, // taken as normalised; the choice itself rounds 0.5 of three steps up
        { 0.2f, 1.0f / 3.0f }, { 1.0f, 1.0f }, { 2.0f, 2.0f / 3.0f }, { 2.00005f, 2.0f / 3.0f }, { 7.0f, -1.0f },
        { 2.5f, 1.0f }, { -0.5f, 0.0f }, { std::numeric_limits<float>::quiet_NaN(), -1.0f },
    };
    for (const auto& c : choiceCases)
    {
        // Each case starts from 0, so a dropped value shows as 0 and not as what the case before
        // had set.
        mode->setValueNotifyingHost (0.0f);
        local.setParamRealtime ("mode", c.value);
        const float expected = c.expected < 0.0f ? 0.0f : c.expected; // dropped values leave 0
        EXPECT_NEAR (mode->getValue(), expected, 1e-6) << c.value;
    }
    // A hosted parameter has no choice indices to match, so 3.0 is clamped to 1 and -2.0 to 0.
    s.bridge.setParamRealtime ("gain", 3.0f);
    EXPECT_EQ (gain->getValue(), 1.0f);
    s.bridge.setParamRealtime ("gain", -2.0f);
    EXPECT_EQ (gain->getValue(), 0.0f);

    // Case and spacing do not matter, and a lead-in ending in "|" or "_" is skipped. An ordinary
    // word in front, as in "Remote MIDI CC", makes it no controller name.
    const struct { const char* name; bool cc; } names[] = {
        { "MIDI CC 7", true }, { "midicc1", true }, { "CC 12", true }, { "Ch1|MIDI CC 74", true }, { "x_MIDI CC 1", true },
        { "Cutoff", false }, { "Remote MIDI CC", false }, { "", false },
    };
    for (const auto& n : names)
        EXPECT_EQ (isMidiCcParameterName (n.name), n.cc) << n.name;
}

// The Saturator's switch is named "Color" and its amount has the id `color`: the id reaches the amount, in the
// message-thread lookup (set_param, sessions) and the audio thread's (automation, queued changes) alike; before, a
// session's {"color": 0.3} turned the switch on instead.
TEST (PluginBridge, AnIdReachesItsOwnParameterBeforeAnotherParametersName)
{
    PluginBridge bridge;
    ASSERT_EQ (bridge.loadBuiltin ("saturator"), "");
    // dynamic_cast of a null pointer gives null, so a lookup that finds nothing shows up as
    // "(none)" in the failed comparison instead of crashing the test.
    auto idOf = [] (juce::AudioProcessorParameter* p) {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);
        return withId != nullptr ? withId->paramID : juce::String ("(none)");
    };
    EXPECT_EQ (idOf (bridge.findParamUnlocked ("color")), "color");
    EXPECT_EQ (idOf (bridge.findParamUnlocked ("COLOR")), "color");
    EXPECT_EQ (idOf (bridge.findParamUnlocked ("colorOn")), "colorOn");
    EXPECT_EQ (idOf (bridge.findParamUnlocked ("Color Amt")), "color");
    EXPECT_EQ (idOf (bridge.findParamUnlocked ("output")), "output");
    // The lock is held to the end of the test, so from here on only the locked lookup is used. It
    // is declared after the bridge and therefore released before the bridge is destroyed.
    const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (bridge));
    EXPECT_EQ (idOf (bridge.findParamLocked ("color")), "color");
    EXPECT_EQ (idOf (bridge.findParamLocked ("colorOn")), "colorOn");
    EXPECT_EQ (idOf (bridge.findParamLocked ("track__color")), "color"); // a tail is read the same way
    EXPECT_EQ (idOf (bridge.findParamLocked ("Color Amt")), "color");
}

// One rule turns a caller's plain value into a normalised one: set_param answers its error, the real-time
// path and the session apply drop the value.
TEST (PluginBridge, PlainValuesBecomeNormalisedByOneRule)
{
    auto choiceOf = [] (int n)
    {
        juce::StringArray names;
        for (int i = 0; i < n; ++i)
            names.add (juce::String::charToString ((juce::juce_wchar) ('A' + i)));
        return std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "c", 1 }, "C", names, 0);
    };
    // The number of choices sets the step: index 3 of five is 3 / 4 = 0.75, and index 2 of four is
    // 2 / 3. One choice has only index 0, and an empty list has none.
    const auto four = choiceOf (4), five = choiceOf (5), one = choiceOf (1), none = choiceOf (0);
    const juce::AudioParameterFloat plain (juce::ParameterID { "f", 1 }, "F", 0.0f, 1.0f, 0.5f);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();

    // The order of the checks decides each row: non-finite values fail first, 0..1 is taken as it
    // is, then whole numbers count as indices of a choice, and the rest is clamped. So -1.0 is an
    // unknown index, but -0.5 becomes 0. The float parameter has no indices, so 3.0 is clamped
    // there.
    const struct { const juce::AudioProcessorParameter& param; double value; float expected; const char* error; } cases[] = {
        { *four, 0.5, 0.5f, nullptr },        // inside 0..1 a value is always normalised
        { *four, 1.0, 1.0f, nullptr },        // the last choice, not index 1
        { *four, 2.0, 2.0f / 3.0f, nullptr }, // index 2
        { *four, 2.00005, 2.0f / 3.0f, nullptr },
        { *four, 3.00005, 1.0f, nullptr },
        { *four, 2.5, 1.0f, nullptr },        // neither normalised nor an index: clamped
        { *four, -0.5, 0.0f, nullptr },
        { *four, 4.0, 0.0f, "unknown enum" },
        { *four, 7.0, 0.0f, "unknown enum" },
        { *four, -1.0, 0.0f, "unknown enum" },
        { *five, 3.0, 0.75f, nullptr },
        { *one, 0.0, 0.0f, nullptr },
        { *one, 2.0, 0.0f, "unknown enum" },
        { *none, 2.0, 0.0f, "empty enum" },
        { *four, nan, 0.0f, "non-finite" },
        { plain, 0.3, 0.3f, nullptr },
        { plain, 3.0, 1.0f, nullptr },
        { plain, -2.0, 0.0f, nullptr },
        { plain, inf, 0.0f, "non-finite" },
    };
    for (const auto& c : cases)
    {
        const auto r = PluginBridge::plainToNormalised (c.param, c.value);
        // Both sides become strings because comparing the char pointers would compare addresses; a
        // null error turns into an empty string, so success matches success.
        EXPECT_EQ (juce::String (r.error), juce::String (c.error)) << c.value;
        if (c.error == nullptr)
            EXPECT_NEAR (r.value, c.expected, 1e-6) << c.value;
    }
}

TEST (PluginBridge, BuiltinDevicesLoadByKind)
{
    PluginBridge b;
    // The kind is trimmed and compared without regard to case. No formats were registered on this
    // bridge, since built-in devices do not need them.
    EXPECT_EQ (b.loadBuiltin ("  Utility "), "");
    EXPECT_EQ (b.kind(), "utility");
    EXPECT_EQ (b.deviceOnMessageThread()->getName(), "Utility");
    EXPECT_TRUE (b.identity().classId.isEmpty());
    EXPECT_EQ (PluginBridgeTestAccess::lifecycle (b), PluginBridge::Lifecycle::LaidOut);
    EXPECT_FALSE (b.takesSidechain());

    EXPECT_EQ (b.loadBuiltin ("comp"), "Unknown builtin effect: comp");
    EXPECT_EQ (b.kind(), "utility"); // an unknown kind keeps the device

    EXPECT_EQ (b.loadBuiltin ("reverb-ish"), "Unknown builtin effect: reverb-ish");
    b.unload();
    EXPECT_FALSE (b.isLoaded());
    EXPECT_EQ (PluginBridgeTestAccess::lifecycle (b), PluginBridge::Lifecycle::Empty);
}

// The routing an External device gives the track chain is its parameters' values as they stand, read without
// allocating; any other device, an emptied slot and a busy slot give none (a busy slot may still talk to hardware).
TEST (PluginBridge, OnlyAnExternalDeviceGivesHardwareRouting)
{
    PluginBridge b;
    HardwareInsert::Routing routing;
    HardwareInsert::Kind kind {};
    // Takes the value in the parameter's own units and converts it, because setValueNotifyingHost
    // expects 0..1.
    auto set = [&b] (const char* id, float plain) {
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (b.findParamUnlocked (id));
        ASSERT_NE (p, nullptr) << id;
        p->setValueNotifyingHost (p->convertTo0to1 (plain));
    };

    ASSERT_EQ (b.loadBuiltin ("external-audio-effect"), "");
    ASSERT_TRUE (b.tryHardwareRouting (routing, kind));
    EXPECT_EQ (kind, HardwareInsert::Kind::audioEffect);
    EXPECT_TRUE (routing.active);
    EXPECT_EQ (routing.inputStart, 0);
    EXPECT_EQ (routing.outputStart, 0);
    EXPECT_EQ (routing.channels, 2);
    EXPECT_EQ (routing.sendGainDb, 0.0f);

    set ("hwInStart", 5);
    set ("hwOutStart", 31);
    set ("hwChannels", 1);
    set ("gainTo", -6.5f);
    set ("active", 0);
    {
        // The counter starts after the parameters are set, so it covers the two reads that the
        // audio thread makes and not the work of the setup.
        RealtimeCounter counter;
        ASSERT_TRUE (b.tryHardwareRouting (routing, kind));
        EXPECT_TRUE (b.maySendToHardware());
        EXPECT_EQ (counter.allocations(), 0);
        EXPECT_EQ (counter.locks(), 0);
    }
    // An inactive device still returns a routing, with active set to false; a true result means
    // that the routing was read, not that it is switched on.
    EXPECT_FALSE (routing.active);
    EXPECT_EQ (routing.inputStart, 5);
    EXPECT_EQ (routing.outputStart, 31);
    EXPECT_EQ (routing.channels, 1);
    EXPECT_NEAR (routing.sendGainDb, -6.5f, 1e-6f);

    {
        const juce::SpinLock::ScopedLockType busy (PluginBridgeTestAccess::lock (b));
        // A failed try is therefore no proof that the slot has no hardware device;
        // maySendToHardware answers that without needing the lock.
        EXPECT_FALSE (b.tryHardwareRouting (routing, kind));
        EXPECT_TRUE (b.maySendToHardware());
    }

    // The instrument forwards MIDI and sends no audio.
    ASSERT_EQ (b.loadBuiltin ("externalinstrument"), "");
    ASSERT_TRUE (b.tryHardwareRouting (routing, kind));
    EXPECT_EQ (kind, HardwareInsert::Kind::instrument);
    // The struct still held 31 and -6.5 from the effect, so the zeros show that both fields are
    // written for an instrument too.
    EXPECT_EQ (routing.outputStart, 0);
    EXPECT_EQ (routing.sendGainDb, 0.0f);

    // Whatever replaces or empties the slot takes the routing with the device.
    ASSERT_EQ (b.loadBuiltin ("utility"), "");
    EXPECT_FALSE (b.tryHardwareRouting (routing, kind));
    EXPECT_FALSE (b.maySendToHardware());
    ASSERT_EQ (b.loadBuiltin ("external"), "");
    b.unload();
    EXPECT_FALSE (b.tryHardwareRouting (routing, kind));
    EXPECT_FALSE (b.maySendToHardware());

    // The hosted plug-in needs a bridge with formats, hence a Slot. It is loaded over an External
    // device, so a routing left behind by that one would show here.
    Slot hosted;
    ASSERT_EQ (hosted.bridge.loadBuiltin ("external"), "");
    ASSERT_EQ (hosted.load ("OrvGain"), "");
    EXPECT_FALSE (hosted.bridge.tryHardwareRouting (routing, kind));
    EXPECT_FALSE (hosted.bridge.maySendToHardware());
}
