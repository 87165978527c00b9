// Simpler against a double-precision model of its file path, its zone choice, its rate, its file
// loading and refusals (reported, never silent), the busy lock, its own state, and end to end in
// the real program over TCP with a generated sample.
#include "builtin/instruments/BuiltinSimplerProcessor.h"
#include "builtin/instruments/InstrumentTestSupport.h"
#include "platform/RtRealtimeProbes.h"
#include "support/AudioFileSupport.h"
#include "support/BuiltinTestSupport.h"
#include "support/FrequencyProbe.h"
#include "support/HostProcess.h"
#include "support/MeterWait.h"
#include "support/RealtimeCounter.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace builtintest;
using namespace instrumenttest;
using orvantix::test::writeWav;

// Holds Simpler's sample lock from another thread, as a state being applied does.
struct BuiltinSimplerTestAccess
{
    // Hands out the processor's own lock by reference, so that a test thread contends for the very
    // object the audio path tries to take.
    static juce::CriticalSection& lock (BuiltinSimplerProcessor& s) { return s.lock; }
};

namespace
{
constexpr double rate = 48000.0;

// A zone as the state text carries it, in seconds. The device turns it into frames with the file's
// own rate, so the same numbers give different frames for a 44.1 kHz and a 48 kHz file.
struct ZoneSpec
{
    int note;
    double startSec, endSec;
};

// Builds a version 2 state. The path goes through the JSON writer so that backslashes and quotes
// in it are escaped, while `params` is pasted in as it stands and must already be a JSON object.
// The zones keep the caller's order, which decides ties between them.
juce::String stateText (const juce::String& path, std::initializer_list<ZoneSpec> zones, const juce::String& params = "{}")
{
    juce::String list;
    for (const auto& z : zones)
        list << (list.isEmpty() ? "" : ",") << "{\"note\":" << z.note << ",\"startSec\":" << juce::String (z.startSec, 6)
             << ",\"endSec\":" << juce::String (z.endSec, 6) << "}";
    return "{\"v\":2,\"params\":" + params + ",\"path\":" + juce::JSON::toString (path) + ",\"zones\":[" + list + "]}";
}

void apply (juce::AudioProcessor& device, const juce::String& text)
{
    // The byte count leaves out the terminating null, so the device gets just the JSON text.
    device.setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}

BuiltinSimplerProcessor& simpler (juce::AudioProcessor& device)
{
    // Throws on a wrong type instead of returning null, so a test fails there with a message and
    // the callers can use the reference unchecked.
    auto* s = dynamic_cast<BuiltinSimplerProcessor*> (&device);
    if (s == nullptr)
        throw std::runtime_error ("not Simpler");
    return *s;
}

/** A file in a directory of the test's own, removed with it. */
struct TempDir
{
    // The random 64-bit suffix keeps test runs side by side from sharing, and deleting, each
    // other's files.
    juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("orvantix-simpler-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    TempDir() { dir.createDirectory(); }
    // The tests declare this before the device or host that uses the file, so it is destroyed
    // after them and the directory goes last.
    ~TempDir() { dir.deleteRecursively(); }
    juce::File file (const juce::String& name) const { return dir.getChildFile (name); }
};

/** Runs blocks of `block` frames: a note-on at frame 0 and a note-off at `held`; both channels. */
std::array<std::vector<double>, 2> playStereo (juce::AudioProcessor& device, int note, int vel, int held, int frames, int block = 512)
{
    std::array<std::vector<double>, 2> out;
    for (int start = 0; start < frames; start += block)
    {
        // The last block is cut to what is left: 60000 frames in blocks of 333 end with one of 60.
        const int len = std::min (block, frames - start);
        juce::AudioBuffer<float> buffer (2, len);
        juce::MidiBuffer midi;
        if (start == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) vel), 0);
        // The note-off lands in the one block that contains it, at an offset from that block's
        // start: `held` 2000 with blocks of 333 falls in the block from 1998, at offset 2. A
        // `held` at or past `frames` sends none, which is how callers passing 1 << 20 keep the key
        // down throughout.
        if (held >= start && held < start + len)
            midi.addEvent (juce::MidiMessage::noteOff (1, note), held - start);
        device.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < len; ++i)
                out[(size_t) ch].push_back (buffer.getSample (ch, i));
    }
    return out;
}

// Moves sounding voices on in time without any events. The output is thrown away; callers look at
// the voice pool afterwards.
void runSilentBlocks (juce::AudioProcessor& device, int blocks, int block = 512)
{
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer none;
    for (int b = 0; b < blocks; ++b)
        device.processBlock (buffer, none);
}

/** The file path of one voice in double precision, from the Part's steps. */
std::array<std::vector<double>, 2> fileModel (const std::vector<double>& L, const std::vector<double>& R, double fileRate,
                                              double startSec, double endSec, bool oneShot, double attackS, double releaseS,
                                              double cutoff, double volumeDb, int vel, int held, int frames)
{
    const auto n = (int64_t) L.size();
    // Rounded to the nearest frame and kept inside the file; a zone from 0.1 s at 48 kHz starts at
    // frame 4800.
    const int64_t startFrame = std::clamp<int64_t> (std::llround (fileRate * startSec), 0, n);
    const int64_t e = std::llround (fileRate * endSec);
    // The end is held to the file's length but stays at least one frame past the start. An end of
    // 10 s in a one-second file at 96 kHz gives 960000, cut to 96000.
    const int64_t endFrame = e > startFrame ? std::min (std::max (startFrame + 1, n), e) : startFrame + 1;
    // One-pole coefficients: after `attackS` or `releaseS` seconds the distance to the target has
    // shrunk to 1/e, so a release from 1 takes about 6.9 times its setting to reach 0.001.
    const double att = std::exp (-1 / (attackS * rate)), rel = std::exp (-1 / (releaseS * rate));
    const double a = std::exp (-2 * M_PI * cutoff / rate), g = std::pow (10.0, volumeDb / 20), v = vel / 127.0;
    // File frames per output sample, from the two rates alone: the note number plays no part, so a
    // zone sounds at its recorded pitch whichever note triggers it.
    const double step = fileRate / rate;
    double pos = (double) startFrame, env = 0.001, lp = 0;
    bool released = false;
    // Filled with zeros up front, so that leaving the loop early means silence for the rest.
    std::array<std::vector<double>, 2> out { std::vector<double> ((size_t) frames, 0.0), std::vector<double> ((size_t) frames, 0.0) };
    for (int i = 0; i < frames; ++i)
    {
        if (i == held)
            released = true;
        // One-Shot holds its target at 1 whatever `released` says, which is how it ignores the
        // note-off.
        double target = oneShot ? 1 : (released ? 0 : 1);
        // Half a frame before the zone end counts as the end, and so does the file's last frame,
        // after which there is nothing to interpolate towards. A One-Shot or already released
        // voice stops here without a fade. A held Classic voice is marked released, gives one more
        // sample, and stops on the next pass because the position is still past the end.
        if (pos >= (double) endFrame - 0.5 || pos >= (double) (n - 1))
        {
            if (oneShot || released)
                break;
            released = true;
            target = 0;
        }
        // The attack coefficient applies while the level has to rise and the release one
        // otherwise, so a note released in mid-attack falls from the level it had reached.
        const double c = target > env ? att : rel;
        env = c * env + target * (1 - c);
        if (released && env < 0.001)
            break;
        // Both indices are clamped because the one sample given after the end can sit past the
        // last frame. At 96 kHz the position steps by 2 and reaches 96000 in a file whose last
        // frame is 95999; both indices become 95999 and that frame is read.
        const int64_t i0 = std::clamp<int64_t> ((int64_t) pos, 0, n - 1), j = std::min (i0 + 1, n - 1);
        const double t = pos - (double) i0;
        const double l = L[(size_t) i0] * (1 - t) + L[(size_t) j] * t, r = R[(size_t) i0] * (1 - t) + R[(size_t) j] * t;
        // The low-pass runs on the mid of both sides, so it adds the same signal to left and
        // right, and opposite sides cancel in it.
        lp = a * lp + (1 - a) * 0.5 * (l + r);
        out[0][(size_t) i] = std::tanh (0.55 * g * (0.85 * l + 0.15 * lp) * env * v);
        out[1][(size_t) i] = std::tanh (0.55 * g * (0.85 * r + 0.15 * lp) * env * v);
        // Advanced after the output, so the first sample is read exactly at the start frame.
        pos += step;
    }
    return out;
}

} // namespace

TEST (BuiltinSimpler, StereoFileFollowsTheModelInBothModesAndAtAForeignRate)
{
    orvantix::platform::ScopedFlushToZero ftz;
    TempDir tmp;
    struct Case
    {
        double fileRate;
        bool oneShot;
        double startSec, endSec, attack, release, cutoff, volume;
        // In output samples, while the zone times above are seconds in the file.
        int held;
    };
    // The cases all end inside the 60000 samples rendered. In the third the zone lasts 0.05 s,
    // 2400 samples, well before the note-off at 20000, so the zone end has to act. The fifth goes
    // through 96000 frames at 2 per sample and ends near sample 48000.
    const Case cases[] = {
        { 48000, true, 0.1, 0.3, 0.002, 0.08, 12000, -3, 2000 },  // One-Shot: the note-off is ignored, stops at the zone end
        { 48000, false, 0.1, 0.3, 0.002, 0.08, 12000, -3, 2000 }, // Classic: releases on the note-off
        { 48000, false, 0.05, 0.1, 0.01, 0.5, 300, 6, 20000 },    // Classic: the zone end releases it
        { 44100, true, 0.2, 0.9, 0.5, 0.01, 40, -24, 100 },       // 0.91875 frames per output sample
        { 96000, false, 0.0, 10.0, 0.001, 4, 16000, 0, 1 << 20 }, // an end beyond the file stops at its last frame
    };
    for (const auto& c : cases)
    {
        const auto file = tmp.file ("stereo.wav");
        const int64_t n = (int64_t) c.fileRate; // one second
        // One generator feeds both the file and the model. The two sides differ in pitch, level
        // and phase, so swapped or merged channels would miss the model.
        auto value = [&] (int ch, int64_t i) {
            const double t = (double) i / c.fileRate;
            return (float) (ch == 0 ? 0.6 * std::sin (2 * M_PI * 330 * t) : 0.4 * std::sin (2 * M_PI * 523 * t + 1));
        };
        ASSERT_TRUE (writeWav (file, c.fileRate, 2, n, value));
        std::vector<double> L, R;
        for (int64_t i = 0; i < n; ++i)
        {
            L.push_back (value (0, i));
            R.push_back (value (1, i));
        }
        auto device = make ("simpler");
        // The settings are made before the state is applied, and that state has an empty `params`
        // object: the model matches only if applying it leaves them alone.
        set (*device, "mode", c.oneShot ? 1.0f : 0.0f);
        set (*device, "attack", (float) c.attack);
        set (*device, "release", (float) c.release);
        set (*device, "filter", (float) c.cutoff);
        set (*device, "volume", (float) c.volume);
        apply (*device, stateText (file.getFullPathName(), { { 60, c.startSec, c.endSec } }));
        ASSERT_EQ (simpler (*device).stateError(), "");
        const int frames = 60000;
        // Note 64 plays the zone at 60, the only one there is, and the model expects no
        // transposition for it. The odd block length puts the note-off and the zone end at uneven
        // places within blocks.
        const auto got = playStereo (*device, 64, 100, c.held, frames, 333);
        const auto want = fileModel (L, R, c.fileRate, c.startSec, c.endSec, c.oneShot, c.attack, c.release, c.cutoff, c.volume, 100, c.held, frames);
        EXPECT_LT (worstDifference (got[0], want[0]), 2e-3) << c.fileRate << " " << c.oneShot;
        EXPECT_LT (worstDifference (got[1], want[1]), 2e-3) << c.fileRate << " " << c.oneShot;
        EXPECT_EQ (simpler (*device).voicePool().activeCount(), 0) << "the voice ended at its zone end";
    }
}

TEST (BuiltinSimpler, PlayPositionsStayExactFarIntoALongFile)
{
    // A 1 kHz tone at 44.1 kHz played at 48 kHz, from 50 s into the file: a single-precision
    // position there has a step of a quarter frame, and 0.91875 rounds to 1, 147 cents sharp.
    orvantix::platform::ScopedFlushToZero ftz;
    TempDir tmp;
    const auto file = tmp.file ("long.wav");
    // Mono at 16 bits keeps 56 s of audio small on disk; the tone has to reach past the zone end
    // at 55 s.
    ASSERT_TRUE (writeWav (file, 44100, 1, 44100 * 56, [] (int, int64_t i) { return orvantix::test::sineAt (1000, 44100, i, 0.5); }, 16));
    auto device = make ("simpler");
    apply (*device, stateText (file.getFullPathName(), { { 60, 50.0, 55.0 } }));
    ASSERT_EQ (simpler (*device).stateError(), "");
    const auto out = playStereo (*device, 60, 127, 1 << 20, 24000);
    // Drops the start so that the attack does not blur the pitch measurement.
    const std::vector<double> tail (out[0].begin() + 4000, out[0].end());
    EXPECT_NEAR (centsBetween (peakNear (tail, 1000, rate, 300), 1000), 0.0, 2.0);
    const auto& v = simpler (*device).voicePool()[0];
    // The first note takes voice 0. From frame 2205000 it moves 24000 · 0.91875 = 22050 frames, to
    // 2227050, and the zone runs on to 55 s, so the voice is still playing.
    EXPECT_NEAR (v.position, 50.0 * 44100 + 24000 * 0.91875, 1e-3);
}

TEST (BuiltinSimpler, ANoteTakesItsZoneOrTheNearestTheFirstListedOnATie)
{
    TempDir tmp;
    const auto file = tmp.file ("ramp.wav");
    ASSERT_TRUE (writeWav (file, 48000, 1, 48000, [] (int, int64_t i) { return (float) i / 48000.0f; }));
    // Note 60 is 12 away from both 48 and 72, so the first two cases differ by list order alone:
    // 0.1 s is frame 4800 and 0.2 s is 9600. In the third, 61 is nearer than either. In the
    // fourth, two zones match exactly and the earlier one wins. The last shows that distance has
    // no limit.
    const struct
    {
        std::initializer_list<ZoneSpec> zones;
        int note;
        int64_t start;
    } cases[] = {
        { { { 48, 0.1, 0.9 }, { 72, 0.2, 0.9 } }, 60, 4800 },
        { { { 72, 0.2, 0.9 }, { 48, 0.1, 0.9 } }, 60, 9600 },
        { { { 48, 0.1, 0.9 }, { 72, 0.2, 0.9 }, { 61, 0.3, 0.9 } }, 60, 14400 },
        { { { 48, 0.1, 0.9 }, { 60, 0.25, 0.9 }, { 60, 0.3, 0.9 } }, 60, 12000 },
        { { { 48, 0.1, 0.9 } }, 127, 4800 },
    };
    for (const auto& c : cases)
    {
        auto device = make ("simpler");
        apply (*device, stateText (file.getFullPathName(), c.zones));
        // A block of one frame at equal file and output rates moves the voice by exactly 1, so its
        // position gives away the start frame it was given.
        juce::AudioBuffer<float> buffer (2, 1);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, c.note, (juce::uint8) 100), 0);
        device->processBlock (buffer, midi);
        EXPECT_DOUBLE_EQ (simpler (*device).voicePool()[0].position, (double) c.start + 1.0) << c.start;
    }
}

TEST (BuiltinSimpler, ZoneFramesFollowTheFileAndBadZoneValuesAreAbsorbed)
{
    TempDir tmp;
    const auto file = tmp.file ("half.wav");
    ASSERT_TRUE (writeWav (file, 44100, 1, 22050, [] (int, int64_t) { return 0.25f; }));
    auto device = make ("simpler");
    // Written by hand because ZoneSpec cannot hold these values. Of the five entries the bare 7 is
    // not an object and is dropped, which leaves four zones in their listed order.
    const juce::String text = "{\"v\":2,\"path\":" + juce::JSON::toString (file.getFullPathName())
                            + ",\"zones\":[{\"note\":200.7,\"startSec\":-3,\"endSec\":0.1},7,{\"note\":64.9,\"startSec\":0.2,\"endSec\":0.1},"
                              "{\"note\":-5,\"startSec\":0.1,\"endSec\":100},{\"startSec\":\"x\"}]}";
    apply (*device, text);
    const auto zones = simpler (*device).heldZones();
    // Stops the test on a wrong count, since the checks below index the zones directly.
    ASSERT_EQ (zones.size(), 4u);
    // note held to 0..127 and truncated; a negative start reads 0; an end not past the start reads start + 1 ms.
    EXPECT_EQ (zones[0].note, 127);
    EXPECT_EQ (zones[0].startFrame, 0);
    EXPECT_EQ (zones[0].endFrame, 4410);
    EXPECT_EQ (zones[1].note, 64);
    EXPECT_DOUBLE_EQ (zones[1].endSec, 0.201);
    EXPECT_EQ (zones[1].startFrame, 8820);
    EXPECT_EQ (zones[1].endFrame, 8864); // round (44100 · 0.201) = 8864.1
    EXPECT_EQ (zones[2].note, 0);
    EXPECT_EQ (zones[2].endFrame, 22050) << "an end beyond the file is the file's end";
    // A missing note reads 0, as does the text given for the start; the missing end is then not
    // past the start, so the zone is 1 ms long.
    EXPECT_EQ (zones[3].note, 0);
    EXPECT_EQ (zones[3].startFrame, 0);
    EXPECT_EQ (zones[3].endFrame, 44); // round (44.1)
}

TEST (BuiltinSimpler, DecodesAtMostTheTwoChannelsItPlays)
{
    TempDir tmp;
    for (const int channels : { 1, 2, 6 })
    {
        const auto file = tmp.file ("c" + juce::String (channels) + ".wav");
        // The first channel is the opposite of the rest, so a file folded down to mono or read
        // from the wrong channels gives something other than two mirrored sides.
        ASSERT_TRUE (writeWav (file, 48000, channels, 4800, [] (int ch, int64_t) { return ch == 0 ? 0.5f : -0.5f; }));
        auto device = make ("simpler");
        apply (*device, stateText (file.getFullPathName(), { { 60, 0.0, 0.1 } }));
        EXPECT_EQ (simpler (*device).heldChannels(), std::min (channels, 2));
        // A mono file sounds the same on both sides; the first two of a wider file stay apart.
        const auto out = playStereo (*device, 60, 127, 1 << 20, 2000);
        if (channels == 1)
            EXPECT_EQ (out[0], out[1]);
        else
            EXPECT_NEAR (out[0][1000], -out[1][1000], 1e-6) << "opposite sides, mid 0, nothing of the low-pass";
        EXPECT_GT (out[0][1000], 0.1);
    }
}

TEST (BuiltinSimpler, AFileThatDoesNotLoadIsReportedAndThePreviousOneKeepsPlaying)
{
    TempDir tmp;
    const auto good = tmp.file ("good.wav");
    ASSERT_TRUE (writeWav (good, 48000, 1, 48000, [] (int, int64_t) { return 0.5f; }));
    const auto tooLong = tmp.file ("long.wav");
    // One frame past the limit, so the length alone causes the refusal; 8 kHz mono at 8 bits keeps
    // such a long file small.
    ASSERT_TRUE (writeWav (tooLong, 8000, 1, BuiltinSimplerProcessor::maxFrames + 1, [] (int, int64_t) { return 0.0f; }, 8));
    const auto notAudio = tmp.file ("text.wav");
    ASSERT_TRUE (notAudio.replaceWithText ("not audio"));

    auto device = make ("simpler");
    auto& s = simpler (*device);
    apply (*device, stateText (good.getFullPathName(), { { 60, 0.0, 1.0 } }));
    ASSERT_EQ (s.stateError(), "");

    // Four ways to fail: too long, not decodable, not there, and a path that is not absolute. The
    // good file stays loaded through all of them.
    for (const auto& bad : { tooLong.getFullPathName(), notAudio.getFullPathName(), tmp.file ("missing.wav").getFullPathName(), juce::String ("relative.wav") })
    {
        apply (*device, stateText (bad, { { 60, 0.5, 1.0 } }));
        EXPECT_TRUE (s.stateError().contains (bad)) << s.stateError();
        EXPECT_EQ (s.heldPath(), good.getFullPathName());
        EXPECT_EQ (s.heldFrames(), 48000);
        // 0.5 s is 24000 frames at the held file's 48 kHz; at the refused long file's 8 kHz it
        // would be 4000.
        EXPECT_EQ (s.heldZones()[0].startFrame, 24000) << "the new zones take their frames from the held sample";

        juce::MemoryBlock state;
        device->getStateInformation (state);
        const auto doc = juce::JSON::parse (state.toString());
        // The saved state names the file that really plays under `path` and the refused one under
        // `loadError`, so saving after a failed load loses neither.
        EXPECT_EQ (doc["path"].toString(), good.getFullPathName());
        EXPECT_EQ (doc["loadError"]["path"].toString(), bad) << "the file's name is not lost";
        EXPECT_EQ (doc["loadError"]["reason"].toString(), s.stateError());

        const auto out = playStereo (*device, 60, 127, 1 << 20, 1024);
        EXPECT_GT (out[0][1000], 0.1) << "the held sample plays";
        // Without this a voice left over from one pass could satisfy the level check of the next.
        device->reset();
    }

    apply (*device, stateText (good.getFullPathName(), { { 60, 0.0, 1.0 } }));
    EXPECT_EQ (s.stateError(), "") << "a state that applies whole clears the report";
    juce::MemoryBlock state;
    device->getStateInformation (state);
    EXPECT_FALSE (state.toString().contains ("loadError"));
}

TEST (BuiltinSimpler, StateRoundTripsAndTheSameStateTwiceDoesNotReadTheFileAgain)
{
    TempDir tmp;
    const auto file = tmp.file ("s.wav");
    ASSERT_TRUE (writeWav (file, 48000, 1, 9600, [] (int, int64_t) { return 0.5f; }));
    // Settings away from the defaults, so a restore that ignored `params` would show up in the
    // comparison below.
    auto device = makeWith ("simpler", { { "mode", 0 }, { "attack", 0.5f }, { "filter", 500 } });
    const auto text = stateText (file.getFullPathName(), { { 60, 0.01, 0.1 }, { 30, 0.0, 0.05 } });
    apply (*device, text);

    juce::MemoryBlock state;
    device->getStateInformation (state);
    const auto written = state.toString();
    // The keys must be written in this order, with the version straight after the opening brace at
    // index 1. A missing key gives -1 and breaks the comparison too.
    const int keys[] = { written.indexOf ("\"v\": 2"), written.indexOf ("\"params\""), written.indexOf ("\"path\""), written.indexOf ("\"zones\"") };
    EXPECT_EQ (keys[0], 1) << written;
    EXPECT_TRUE (keys[0] < keys[1] && keys[1] < keys[2] && keys[2] < keys[3]) << written;
    auto restored = make ("simpler");
    restored->setStateInformation (state.getData(), (int) state.getSize());
    for (int k = 0; k < device->getParameters().size(); ++k)
        EXPECT_FLOAT_EQ (restored->getParameters()[k]->getValue(), device->getParameters()[k]->getValue()) << k;
    const auto zones = simpler (*restored).heldZones();
    ASSERT_EQ (zones.size(), 2u);
    EXPECT_EQ (zones[0].note, 60);
    EXPECT_EQ (zones[0].startFrame, 480);
    EXPECT_EQ (zones[1].endFrame, 2400);

    // With the file gone, the same state again keeps the held sample and reports nothing.
    ASSERT_TRUE (file.deleteFile());
    apply (*device, written);
    EXPECT_EQ (simpler (*device).stateError(), "");
    EXPECT_EQ (simpler (*device).heldFrames(), 9600);

    // A version 1 state empties the zones; the sample stays, and notes take the synthesiser path.
    const juce::String v1 = R"({"v":1,"params":{"mode":1}})";
    apply (*device, v1);
    EXPECT_TRUE (simpler (*device).heldZones().empty());
    EXPECT_EQ (simpler (*device).heldFrames(), 9600);
    // Note 69 is 440 Hz. The 12000 samples stay within the synthesiser's 0.3 s One-Shot hold of
    // 14400, so the whole tail is a steady tone.
    const auto out = playStereo (*device, 69, 127, 1 << 20, 12000);
    const std::vector<double> tail (out[0].begin() + 2000, out[0].end());
    EXPECT_NEAR (centsBetween (peakNear (tail, 440, rate, 200), 440), 0.0, 3.0) << "the synthesiser at the note";
}

TEST (BuiltinSimpler, SynthesiserOneShotLastsThreeTenthsOfASecondPlusItsRelease)
{
    orvantix::platform::ScopedFlushToZero ftz;
    auto device = make ("simpler"); // One-Shot, attack 2 ms, release 80 ms
    auto& s = simpler (*device);
    juce::AudioBuffer<float> buffer (2, 1);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 57, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::noteOff (1, 57), 0);
    device->processBlock (buffer, midi);
    // From a level of about 1 the release falls below 0.001 in 0.08 · ln 1000 = 0.5526 s.
    const int end = (int) std::round ((0.3 + 0.08 * std::log (1000.0)) * rate);
    // Starts at 1 for the frame already processed with the two events.
    int frame = 1;
    juce::AudioBuffer<float> block (2, 64);
    juce::MidiBuffer none;
    // Stops short of `end` - 100 and leaves `frame` at 40769, where the voice must still sound.
    // The second loop carries on to 41089, past `end` + 100, where it must be gone. Blocks of 64
    // keep this bracket narrow.
    for (; frame + 64 < end - 100; frame += 64)
        device->processBlock (block, none);
    EXPECT_EQ (s.voicePool().activeCount(), 1) << "the note-off was ignored";
    for (; frame < end + 100; frame += 64)
        device->processBlock (block, none);
    EXPECT_EQ (s.voicePool().activeCount(), 0);
}

TEST (BuiltinSimpler, LoadingAnotherFileWhileANoteSoundsKeepsItsPosition)
{
    TempDir tmp;
    const auto a = tmp.file ("a.wav"), b = tmp.file ("b.wav");
    // The two files hold constants of opposite sign, so the sign of the output tells which sample
    // is being read.
    ASSERT_TRUE (writeWav (a, 48000, 1, 96000, [] (int, int64_t) { return 0.5f; }));
    ASSERT_TRUE (writeWav (b, 48000, 1, 48000, [] (int, int64_t) { return -0.5f; }));
    auto device = make ("simpler");
    apply (*device, stateText (a.getFullPathName(), { { 60, 0.0, 2.0 } }));
    auto first = playStereo (*device, 60, 127, 1 << 20, 4096);
    EXPECT_GT (first[0].back(), 0.1);
    const double before = simpler (*device).voicePool()[0].position;
    // Applied while the voice is active: the sample under it is replaced, and the new zones serve
    // later notes.
    apply (*device, stateText (b.getFullPathName(), { { 60, 0.0, 2.0 } }));
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer none;
    device->processBlock (buffer, none);
    EXPECT_DOUBLE_EQ (simpler (*device).voicePool()[0].position, before + 512);
    EXPECT_LT (buffer.getSample (0, 511), -0.1f) << "it reads the new sample";
    // The voice keeps its zone end of 96000 frames, and the new file ends at 48000.
    runSilentBlocks (*device, 90);
    // The position would by now be 4096 + 512 + 90 · 512 = 50688, past the new file's end but well
    // short of 96000, so it is the file's end that stopped the voice.
    EXPECT_EQ (simpler (*device).voicePool().activeCount(), 0);
}

TEST (BuiltinSimplerThreads, ABusyLockSilencesTheBlockButKeepsItsNoteOffs)
{
    TempDir tmp;
    const auto file = tmp.file ("s.wav");
    // Ten seconds, so the voice cannot reach the zone end and finish by itself during the test.
    ASSERT_TRUE (writeWav (file, 48000, 1, 480000, [] (int, int64_t) { return 0.5f; }));
    auto device = makeWith ("simpler", { { "mode", 0 } }); // Classic: a lost note-off would hang the note
    auto& s = simpler (*device);
    apply (*device, stateText (file.getFullPathName(), { { 60, 0.0, 10.0 } }));
    playStereo (*device, 60, 127, 1 << 20, 1024);
    ASSERT_EQ (s.voicePool().activeCount(), 1);

    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    // This has to be another thread: a juce::CriticalSection is re-entrant, so the test thread
    // would get through its own lock. Waiting on `cv` gives up `m` but keeps the sample lock.
    // Until the join below use EXPECT and not ASSERT, as returning with the thread still joinable
    // ends the process.
    std::thread holder ([&] {
        const juce::ScopedLock hold (BuiltinSimplerTestAccess::lock (s));
        std::unique_lock<std::mutex> lk (m);
        held = true;
        cv.notify_all();
        cv.wait (lk, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lk (m);
        // Waits until the sample lock is really held; the predicate also covers a holder that
        // signalled first.
        cv.wait (lk, [&] { return held; });
    }
    // The counter is shared by the whole process, so the test compares the change and not the
    // value.
    const auto skippedBefore = RtRealtimeProbes::skippedNonessential().load();
    {
        RtRealtimeProbes::ScopedAudioDepth inCallback;
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 10);
        midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), 20);
        device->processBlock (buffer, midi);
        // A new buffer's contents are undefined, so zeros here mean that the skipped block was
        // cleared and not just left alone.
        EXPECT_EQ (buffer.getMagnitude (0, 512), 0.0f);
        EXPECT_EQ (buffer.getMagnitude (1, 0, 512), 0.0f);
    }
    EXPECT_EQ (RtRealtimeProbes::skippedNonessential().load(), skippedBefore + 1);
    {
        std::lock_guard<std::mutex> lk (m);
        // Set under `m`, so the holder cannot miss it between testing `done` and going to sleep.
        done = true;
    }
    cv.notify_all();
    // Joined before the voices are looked at, so the sample lock is free again for the blocks that
    // follow.
    holder.join();

    EXPECT_TRUE (s.voicePool()[0].released) << "the note-off reached the voice";
    EXPECT_EQ (s.voicePool().activeCount(), 1) << "the note-on of the busy block is not started";
    runSilentBlocks (*device, 60); // release 80 ms: 0.08 · ln 1000 = 0.55 s to silence, 52 blocks
    EXPECT_EQ (s.voicePool().activeCount(), 0);
}

TEST (BuiltinSimpler, TheFilePathAllocatesNothingAndTakesNoLock)
{
    orvantix::platform::ScopedFlushToZero ftz;
    TempDir tmp;
    const auto file = tmp.file ("s.wav");
    ASSERT_TRUE (writeWav (file, 44100, 2, 44100, [] (int ch, int64_t i) { return orvantix::test::sineAt (200 + 100 * ch, 44100, i, 0.5); }));
    for (const float mode : { 0.0f, 1.0f })
    {
        auto device = makeWith ("simpler", { { "mode", mode } });
        // The random notes from 30 to 89 fall on both sides of 55, so both zones get used.
        apply (*device, stateText (file.getFullPathName(), { { 40, 0.0, 0.5 }, { 70, 0.2, 1.0 } }));
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        // Room for the events is reserved before counting starts, and clear() keeps that storage,
        // so filling the buffer does not show up as an allocation of the device's.
        midi.ensureSize (4096);
        // A fixed seed makes the same events come back on each run.
        juce::Random random (3);
        // Created after the device, file and buffers are ready, so that loading is not counted.
        orvantix::test::RealtimeCounter counter;
        for (int b = 0; b < 200; ++b)
        {
            midi.clear();
            for (int k = 0; k < 8; ++k)
            {
                const int note = 30 + random.nextInt (60);
                if (random.nextBool())
                    midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), random.nextInt (512));
                else
                    midi.addEvent (juce::MidiMessage::noteOff (1, note), random.nextInt (512));
            }
            device->processBlock (buffer, midi);
        }
        EXPECT_EQ (counter.allocations(), 0);
        EXPECT_EQ (counter.locks(), 0);
    }
}

TEST (BuiltinSimpler, TwelveVoicesStayFiniteAndBoundedAtEveryExtremeOnBothPaths)
{
    orvantix::platform::ScopedFlushToZero ftz;
    TempDir tmp;
    const auto file = tmp.file ("loud.wav");
    // A full-scale square wave that flips every 7 frames, with right opposite to left: the largest
    // jumps a file within full scale can hold.
    ASSERT_TRUE (writeWav (file, 96000, 2, 96000, [] (int ch, int64_t i) { return (i / 7 + ch) % 2 == 0 ? 1.0f : -1.0f; }));
    auto synth = make ("simpler");
    expectFiniteAndBoundedAtEveryExtreme (*synth, 1.0f);
    auto sampled = make ("simpler");
    // With zones at 0 and 127, notes up to 63 take the first and the rest the second, which lasts
    // 0.1 s.
    apply (*sampled, stateText (file.getFullPathName(), { { 0, 0.0, 1.0 }, { 127, 0.5, 0.6 } }));
    expectFiniteAndBoundedAtEveryExtreme (*sampled, 1.0f);
}

TEST (BuiltinProtocol, SimplerPlaysAGeneratedSampleOverTcpAndReportsAFileThatDoesNotLoad)
{
    TempDir tmp;
    const auto file = tmp.file ("tone.wav");
    ASSERT_TRUE (writeWav (file, 48000, 2, 48000 * 3, [] (int, int64_t i) { return orvantix::test::sineAt (220, 48000, i, 0.8); }));
    orvantix::test::RunningHost host;
    using orvantix::test::meterWhen;
    ASSERT_TRUE (host.start());
    ASSERT_EQ (host.send (R"({"cmd":"load_plugin","path":"builtin:simpler"})")["ok"], juce::var (true));

    // Sends the state as a client does, as Base64 of its UTF-8 bytes, and returns the reply so
    // that the caller can check success or the error.
    auto setState = [&] (const juce::String& text) {
        // Not leaked: the object is reference-counted, and the juce::var made for sending takes it
        // over.
        auto* request = new juce::DynamicObject();
        request->setProperty ("cmd", "set_plugin_state");
        request->setProperty ("stateChunk", juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()));
        return host.send (juce::var (request));
    };
    // Classic, so the note-off ends the note.
    const auto reply = setState (stateText (file.getFullPathName(), { { 57, 0.0, 3.0 } }, R"({"mode":0})"));
    ASSERT_EQ (reply["ok"], juce::var (true)) << juce::JSON::toString (reply, true);

    const auto chunk = host.send (R"({"cmd":"get_plugin_state"})")["stateChunk"].toString();
    juce::MemoryOutputStream decoded;
    ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, chunk));
    EXPECT_EQ (juce::JSON::parse (decoded.toString())["path"].toString(), file.getFullPathName());

    // Sets the baseline: a level above 0.05 later can then be put down to the note.
    EXPECT_LT (meterWhen (host, [] (double m) { return m < 1e-4; }), 1e-4) << "silent before a note";
    ASSERT_EQ (host.send (R"({"cmd":"note_on","note":57,"velocity":0.9})")["ok"], juce::var (true));
    EXPECT_GT (meterWhen (host, [] (double m) { return m > 0.05; }), 0.05) << "the sample sounds";
    ASSERT_EQ (host.send (R"({"cmd":"note_off","note":57})")["ok"], juce::var (true));
    EXPECT_LT (meterWhen (host, [] (double m) { return m < 1e-4; }), 1e-4) << "and releases to silence";

    const auto missing = tmp.file ("missing.wav").getFullPathName();
    // A refused file must fail the command itself and name the path in the error, so that a client
    // learns of it without reading the state back.
    const auto failed = setState (stateText (missing, { { 57, 0.0, 1.0 } }));
    EXPECT_EQ (failed["ok"], juce::var (false));
    EXPECT_TRUE (failed["error"].toString().contains (missing)) << juce::JSON::toString (failed, true);
}
