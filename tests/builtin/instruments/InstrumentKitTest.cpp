// The instrument kit against closed forms: voice allocation, oscillator forms, the three
// envelopes and the render frame's sample-accurate note starts.
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinInstrumentFrame.h"
#include "builtin/instruments/BuiltinOscillators.h"
#include "builtin/instruments/BuiltinVoicePool.h"

#include <cmath>
#include <gtest/gtest.h>

namespace
{
// Feeds the pool a raw note-on on channel 1. The empty initialiser leaves the voice as the pool
// set it. The velocity has to be 1 to 127, since a note-on at 0 counts as a note-off.
void noteOn (BuiltinVoicePool& pool, int note, int velocity = 100)
{
    const uint8_t bytes[3] = { 0x90, (uint8_t) note, (uint8_t) velocity };
    pool.apply (bytes, 3, [] (BuiltinVoice&, int, float) {});
}

void send (BuiltinVoicePool& pool, uint8_t status, uint8_t d1, uint8_t d2)
{
    const uint8_t bytes[3] = { status, d1, d2 };
    pool.apply (bytes, 3, [] (BuiltinVoice&, int, float) {});
}

// Finds the voice that holds a note, or −1. Released voices are passed over although they still
// sound, so after a note-off and a new note-on the answer is the new voice.
int voiceOf (const BuiltinVoicePool& pool, int note)
{
    for (int i = 0; i < BuiltinVoicePool::size; ++i)
        if (pool[i].active && pool[i].note == note && ! pool[i].released)
            return i;
    return -1;
}
} // namespace

TEST (BuiltinVoicePool, StartsTakeTheLowestIdleVoiceAndSetTheVoice)
{
    BuiltinVoicePool pool;
    noteOn (pool, 60, 127);
    noteOn (pool, 64, 64);
    EXPECT_EQ (voiceOf (pool, 60), 0);
    EXPECT_EQ (voiceOf (pool, 64), 1);
    EXPECT_FLOAT_EQ (pool[1].velocity, 64.0f / 127.0f);
    pool[0].active = false; // voice 0 ends
    noteOn (pool, 67);
    // Voices 2 to 11 are idle as well; the freed voice 0 wins because it is the lowest.
    EXPECT_EQ (voiceOf (pool, 67), 0);
    EXPECT_EQ (pool[0].env, 0.0f);
    EXPECT_EQ (pool[0].phase, 0.0f);
}

TEST (BuiltinVoicePool, TheSameHeldNoteRetriggersOneVoiceWithItsEnvelopeAtLeastOneFifth)
{
    BuiltinVoicePool pool;
    noteOn (pool, 60);
    // Marks the fields so that the retrigger shows what it touches: the envelope is raised from
    // 0.05 to the floor of 0.2, the phase is kept and the age starts again.
    pool[0].env = 0.05f;
    pool[0].phase = 0.3f;
    pool[0].age = 2.0f;
    noteOn (pool, 60);
    EXPECT_EQ (pool.activeCount(), 1);
    EXPECT_FLOAT_EQ (pool[0].env, 0.2f);
    EXPECT_FLOAT_EQ (pool[0].phase, 0.3f); // phases stay
    EXPECT_EQ (pool[0].age, 0.0f);
    // Above the floor the level is left alone; pulling 0.7 down to 0.2 would make a repeated note
    // jump.
    pool[0].env = 0.7f;
    noteOn (pool, 60);
    EXPECT_FLOAT_EQ (pool[0].env, 0.7f);
}

TEST (BuiltinVoicePool, ANoteAgainWhileItsVoiceReleasesTakesASecondVoice)
{
    BuiltinVoicePool pool;
    noteOn (pool, 60);
    send (pool, 0x80, 60, 0);
    EXPECT_TRUE (pool[0].released);
    noteOn (pool, 60);
    // Only a held voice is retriggered. The released one rings on in voice 0 and still counts as
    // active.
    EXPECT_EQ (pool.activeCount(), 2);
    EXPECT_EQ (voiceOf (pool, 60), 1);
}

TEST (BuiltinVoicePool, StealingTakesTheVoiceStartedLongestAgoNotAlwaysVoiceZero)
{
    BuiltinVoicePool pool;
    for (int n = 0; n < 12; ++n)
        noteOn (pool, 40 + n);
    noteOn (pool, 40); // retrigger makes voice 0 the newest start
    // No samples are rendered here, so only the order of the note-ons tells the voices apart.
    // After the retrigger voice 1 (note 41) is the oldest, then voice 2 (note 42).
    noteOn (pool, 70);
    EXPECT_EQ (voiceOf (pool, 70), 1);
    EXPECT_EQ (voiceOf (pool, 41), -1);
    noteOn (pool, 71);
    EXPECT_EQ (voiceOf (pool, 71), 2);
    EXPECT_EQ (voiceOf (pool, 40), 0); // still sounding
    EXPECT_EQ (pool.activeCount(), 12);
}

TEST (BuiltinVoicePool, NoteOffsReleaseAndControllers120And123ResetOnAnyChannel)
{
    struct Case
    {
        uint8_t status, d1, d2;
        bool releases, resets;
    };
    // A note-on with velocity 0 is a note-off, and the channel in the low four bits is ignored.
    // The sustain pedal (controller 64), pitch bend, both kinds of pressure, program change and a
    // note-off for a note that is not playing change nothing.
    const Case cases[] = {
        { 0x80, 60, 64, true, false },  { 0x8F, 60, 0, true, false },   { 0x93, 60, 0, true, false },
        { 0xB0, 123, 0, false, true },  { 0xB7, 120, 0, false, true },  { 0xB0, 64, 127, false, false },
        { 0xE0, 0, 100, false, false }, { 0xD0, 100, 0, false, false }, { 0xA0, 60, 100, false, false },
        { 0xC0, 5, 0, false, false },   { 0x80, 61, 0, false, false },
    };
    for (const auto& c : cases)
    {
        // A fresh pool for each row keeps one message's effect out of the next. Note 64 is there
        // to show that a note-off reaches only its own note.
        BuiltinVoicePool pool;
        noteOn (pool, 60);
        noteOn (pool, 64);
        send (pool, c.status, c.d1, c.d2);
        SCOPED_TRACE (testing::Message() << std::hex << (int) c.status << " " << std::dec << (int) c.d1);
        // A reset is not a release: the voices go idle at once with note −1 and are not marked as
        // released.
        EXPECT_EQ (pool[0].released, c.releases);
        EXPECT_FALSE (pool[1].released);
        EXPECT_EQ (pool.activeCount(), c.resets ? 0 : 2);
        if (c.resets)
            EXPECT_EQ (pool[0].note, -1);
    }
}

TEST (BuiltinVoicePool, TheInitialiserRunsOnceAfterTheVoiceChoice)
{
    BuiltinVoicePool pool;
    int calls = 0;
    const uint8_t on[3] = { 0x91, 72, 127 };
    pool.apply (on, 3, [&] (BuiltinVoice& v, int n, float vel) {
        ++calls;
        EXPECT_EQ (&v, &pool[0]);
        EXPECT_EQ (n, 72);
        EXPECT_FLOAT_EQ (vel, 1.0f);
        // Checked again after apply returns: the pool must do its own clearing before the
        // initialiser runs, or an instrument's starting state would be lost.
        v.state1 = 5.0f;
    });
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (pool[0].state1, 5.0f);
}

TEST (BuiltinOscillators, NoteFrequencyIsEqualTemperedFromA440)
{
    // The tolerance is relative, since the notes run from about 8 Hz to 12.5 kHz and a fixed one
    // would be too loose at one end or too tight at the other.
    for (int n : { 0, 21, 60, 69, 81, 127 })
        EXPECT_NEAR (BuiltinOscillators::noteFrequency ((float) n), 440.0 * std::pow (2.0, (n - 69) / 12.0),
                     1e-5 * 440.0 * std::pow (2.0, (n - 69) / 12.0));
}

TEST (BuiltinOscillators, PhasesWrapWithFloorSoThatLargeIncrementsStayInOneCycle)
{
    // Increments of a cycle or more (a high note at a high FM ratio) and negative ones.
    for (double increment : { 0.01, 0.999, 1.0, 1.7, 17.3, -0.3, -2.6 })
    {
        float phase = 0.0f;
        double exact = 0.0;
        for (int i = 0; i < 48000; ++i)
        {
            BuiltinOscillators::advancePhase (phase, (float) increment);
            // Sums the increment as rounded to float, so that the comparison measures the error of
            // the additions and not that of the constant.
            exact += (double) (float) increment;
            ASSERT_GE (phase, 0.0f);
            ASSERT_LT (phase, 1.0f);
        }
        const double frac = exact - std::floor (exact);
        // Distance around the cycle: 0.999 and 0.001 are 0.002 apart, not 0.998.
        const double distance = std::min (std::abs (phase - frac), 1.0 - std::abs (phase - frac));
        EXPECT_LT (distance, 5e-3) << increment; // float rounding of 48 000 additions
    }
    // Adding 1 to −1e-9 rounds to exactly 1.0 in float, which is outside the cycle, so the wrap
    // has to turn that result into 0.
    EXPECT_EQ (BuiltinOscillators::wrapPhase (-1e-9f), 0.0f);
}

TEST (BuiltinOscillators, PolyBlepResidualAndWaveformsFollowTheirClosedForms)
{
    using namespace BuiltinOscillators;
    const float dt = 0.1f;
    struct Case
    {
        float t, blep;
    };
    // Within dt after the wrap, u = t / dt gives 2u − u² − 1: at 0.05, u is 0.5 and the result
    // −0.25. Within dt before it, u = (t − 1) / dt gives u² + 2u + 1: at 0.95, u is −0.5 and the
    // result 0.25. Elsewhere it is 0.
    for (auto c : { Case { 0.0f, -1.0f }, Case { 0.05f, 2 * 0.5f - 0.25f - 1 }, Case { 0.5f, 0.0f },
                    Case { 0.95f, 0.25f - 1.0f + 1.0f }, Case { 0.999f, 0.0001f - 0.02f + 1.0f } })
        EXPECT_NEAR (polyBlep (c.t, dt), c.blep, 1e-4f) << c.t;

    // Away from the edges the forms are the naive waves.
    for (float t : { 0.2f, 0.3f, 0.45f, 0.7f, 0.85f })
    {
        // These points lie at least dt from the wrap. The square is tested apart because its
        // second edge, at 0.5, would reach the point at 0.45.
        EXPECT_NEAR (saw (t, dt), 2 * t - 1, 1e-6f);
        EXPECT_NEAR (triangle (t, dt), 2 * std::abs (2 * t - 1) - 1, 1e-6f);
        EXPECT_NEAR (sine (t), std::sin (2 * M_PI * t), 1e-5);
    }
    EXPECT_NEAR (square (0.25f, dt), 1.0f, 1e-6f);
    EXPECT_NEAR (square (0.75f, dt), -1.0f, 1e-6f);
    EXPECT_NEAR (square (0.5f, dt), 0.0f, 1e-6f); // the falling edge is smoothed to its midpoint
    // The saw's edge is smoothed: both sides of the wrap meet at 0.
    EXPECT_NEAR (saw (0.0f, dt), 0.0f, 1e-6f);
    // The naive value 0.99998 less a residual of 0.9998 leaves about 0.0002.
    EXPECT_NEAR (saw (0.99999f, dt), 0.0f, 1e-3f);
}

TEST (BuiltinEnvelopes, ArAttacksAndReleasesExponentiallyAndEndsBelowOneThousandth)
{
    const double sr = 48000.0;
    const auto ar = BuiltinEnvelopes::Ar::make (0.01f, 0.1f, sr);
    BuiltinVoice v;
    v.active = true;
    const double a = std::exp (-1.0 / (0.01 * sr));
    // 480 steps are one attack time constant, so the level ends at 1 − 1/e, about 0.632. The
    // release below starts from there and not from 1, and takes about 30 956 samples.
    for (int k = 1; k <= 480; ++k)
        ASSERT_TRUE (ar.step (v));
    EXPECT_NEAR (v.env, 1.0 - std::pow (a, 480), 1e-4);

    v.released = true;
    const double r = std::exp (-1.0 / (0.1 * sr));
    const double level = v.env;
    // Ends at the first sample where level · r^k < 0.001.
    const int expectedEnd = (int) std::floor (std::log (0.001 / level) / std::log (r)) + 1;
    int k = 0;
    while (ar.step (v))
        ++k;
    // The step that ends the voice returns false and is not counted by the loop, hence k + 1.
    EXPECT_NEAR (k + 1, expectedEnd, 2);
    // The voice is still released and already below 0.001 here; zero times must report it as ended
    // too.
    EXPECT_TRUE (BuiltinEnvelopes::Ar::make (0.0f, 0.0f, sr).step (v) == false);
}

TEST (BuiltinEnvelopes, SmoothRisesAsOneMinusPointNineNineFiveToTheN)
{
    BuiltinVoice v;
    for (int k = 0; k < 200; ++k)
        BuiltinEnvelopes::smoothStep (v);
    EXPECT_NEAR (v.env, 1.0 - std::pow (0.995, 200), 1e-4); // 0.633
    v.released = true;
    const double level = v.env;
    const int expectedEnd = (int) std::floor (std::log (0.001 / level) / std::log (0.995)) + 1;
    // Starts at 1 so that the ending step is counted: from 0.633 the release takes about 1287
    // steps.
    int k = 1;
    while (BuiltinEnvelopes::smoothStep (v))
        ++k;
    EXPECT_NEAR (k, expectedEnd, 2);
}

TEST (BuiltinEnvelopes, DecayIgnoresReleaseAndEndsBelowHalfAThousandth)
{
    const double sr = 48000.0;
    const auto decay = BuiltinEnvelopes::Decay::make (0.5f, sr);
    BuiltinVoice v;
    // This envelope has no attack and only falls, so the starting level has to be set from
    // outside. The voice is marked released from the first step, and the full length of the decay
    // must still come out.
    v.env = 1.0f;
    v.released = true;
    const double d = std::exp (-1.0 / (0.5 * sr));
    const int expectedEnd = (int) std::floor (std::log (0.0005) / std::log (d)) + 1;
    int k = 1;
    while (decay.step (v))
        ++k;
    EXPECT_NEAR (k, expectedEnd, 2e-4 * expectedEnd); // float rounding over ≈ 182 000 samples
}

namespace
{
// A test instrument on the frame: each voice plays its AR envelope as a constant.
struct ConstantInstrument
{
    BuiltinVoicePool pool;
    // With 1 ms for both times the time constant is 48 samples, short enough for a whole note to
    // rise and die within one test block.
    BuiltinEnvelopes::Ar ar = BuiltinEnvelopes::Ar::make (0.001f, 0.001f, 48000.0);

    void process (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi)
    {
        // The frame calls back with the start and length of each stretch between events, and the
        // instrument renders just that stretch. Velocity is left out of the sound so that the
        // output can be compared with the bare envelope.
        BuiltinInstrumentFrame::run (
            pool, buffer, midi, [] (BuiltinVoice&, int, float) {},
            [&] (int start, int count) {
                BuiltinInstrumentFrame::renderMono (
                    pool, buffer, start, count, 48000.0,
                    [&] (BuiltinVoice& v, bool& alive) {
                        // Hands the envelope's verdict back to the frame; a false here is what
                        // makes the voice idle.
                        alive = ar.step (v);
                        return v.env;
                    },
                    [] (float sum) { return sum; });
            });
    }
};
} // namespace

TEST (BuiltinInstrumentFrame, ANoteShorterThanABlockSoundsFromItsSamplePosition)
{
    ConstantInstrument inst;
    juce::AudioBuffer<float> buffer (2, 1024);
    buffer.clear();
    buffer.setSample (0, 10, 0.9f); // input audio is discarded
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (uint8_t) 100), 100);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 300);
    inst.process (buffer, midi);

    const double a = std::exp (-1.0 / (0.001 * 48000.0));
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ (buffer.getSample (0, i), 0.0f) << i;
    // The envelope steps before it is read, so sample 100 already holds 1 − a, about 0.02, and the
    // exponent is one more than the distance from the note-on.
    for (int i = 100; i < 300; ++i)
        ASSERT_NEAR (buffer.getSample (0, i), 1.0 - std::pow (a, i - 100 + 1), 1e-4) << i;
    const double held = 1.0 - std::pow (a, 200);
    for (int i = 300; i < 400; ++i)
        ASSERT_NEAR (buffer.getSample (0, i), held * std::pow (a, i - 300 + 1), 1e-4) << i;
    EXPECT_EQ (buffer.getSample (1, 150), buffer.getSample (0, 150));
    // From 0.98 the level needs about 331 samples to pass 0.001, which puts the end near sample
    // 630.
    EXPECT_EQ (inst.pool.activeCount(), 0); // released below 0.001 within the block
    EXPECT_EQ (buffer.getSample (0, 1023), 0.0f);
    // The events are read and not consumed.
    EXPECT_EQ (midi.getNumEvents(), 2);
}

TEST (BuiltinInstrumentFrame, BlockLengthComesFromTheBufferAndAgesAdvancePerSample)
{
    for (int length : { 1, 17, 4096 })
    {
        ConstantInstrument inst;
        juce::AudioBuffer<float> buffer (1, length);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (uint8_t) 100), 0);
        midi.addEvent (juce::MidiMessage::noteOn (1, 62, (uint8_t) 100), length + 50); // held to the last sample
        inst.process (buffer, midi);
        EXPECT_GT (buffer.getSample (0, length - 1), 0.0f);
        // The second note lies past the end of the block and is applied at its last sample. The
        // first sounds for the whole block, so its age is the block's full length in seconds, even
        // when that is one sample.
        EXPECT_NEAR (inst.pool[0].age, length / 48000.0, 1e-4 * length / 48000.0);
        EXPECT_TRUE (inst.pool[1].active);
    }
}

TEST (BuiltinInstrumentFrame, AnEmptyBufferStillAppliesItsNoteOffs)
{
    ConstantInstrument inst;
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer on;
    on.addEvent (juce::MidiMessage::noteOn (1, 60, (uint8_t) 100), 0);
    inst.process (buffer, on);
    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer off;
    off.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
    inst.process (empty, off);
    // With no samples there is no stretch to render and no position to hold the event to. Losing
    // the note-off would leave the note held.
    EXPECT_TRUE (inst.pool[0].released);
}

TEST (BuiltinInstrumentFrame, ResetSilencesFromItsSampleAndLaterNotesStillSound)
{
    ConstantInstrument inst;
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (uint8_t) 100), 0);
    // Sent on channel 5 while the note is on channel 1, since a reset applies whatever the
    // channel.
    midi.addEvent (juce::MidiMessage::allSoundOff (5), 64);
    midi.addEvent (juce::MidiMessage::noteOn (1, 67, (uint8_t) 100), 128);
    inst.process (buffer, midi);
    EXPECT_GT (buffer.getSample (0, 63), 0.5f);
    // Exact zeros from the reset's own sample on: the voice is cut and gets no release.
    for (int i = 64; i < 128; ++i)
        ASSERT_EQ (buffer.getSample (0, i), 0.0f);
    // The new note has risen for 128 samples, to about 0.93, in the voice 0 that the reset freed.
    EXPECT_GT (buffer.getSample (0, 255), 0.5f);
    EXPECT_EQ (inst.pool[0].note, 67);
}

TEST (BuiltinInstrumentFrame, TheSampleHookRunsOncePerSampleBeforeTheVoicesWithOrWithoutThem)
{
    // The hook counts samples; each voice adds the count it sees, so the output is the count
    // times the number of active voices: the hook ran first, once per sample, across segments.
    BuiltinVoicePool pool;
    juce::AudioBuffer<float> buffer (2, 300);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (uint8_t) 100), 100);
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, (uint8_t) 100), 200);
    float count = 0.0f;
    BuiltinInstrumentFrame::run (pool, buffer, midi, [] (BuiltinVoice&, int, float) {}, [&] (int start, int n) {
        BuiltinInstrumentFrame::renderMonoEachSample (
            pool, buffer, start, n, 48000.0, [&] { count += 1.0f; },
            [&] (BuiltinVoice&, bool&) { return count; }, [] (float sum) { return sum; });
    });
    EXPECT_EQ (count, 300.0f);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ (buffer.getSample (1, i), (float) (i + 1) * (i < 100 ? 0 : i < 200 ? 1 : 2)) << i;
}

TEST (BuiltinInstrumentFrame, TheStereoLoopShapesEachSideAndWritesNoFurtherChannel)
{
    // Each voice adds +env to the left and −2·env to the right; shape doubles. A buffer of one
    // channel takes only the left; a third channel stays silent.
    for (const int channels : { 1, 2, 3 })
    {
        BuiltinVoicePool pool;
        const auto ar = BuiltinEnvelopes::Ar::make (0.001f, 0.001f, 48000.0);
        juce::AudioBuffer<float> buffer (channels, 64);
        buffer.clear();
        if (channels == 3)
            buffer.setSample (2, 5, 0.7f); // input audio is discarded
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (uint8_t) 100), 0);
        midi.addEvent (juce::MidiMessage::noteOn (1, 64, (uint8_t) 100), 0);
        BuiltinInstrumentFrame::run (pool, buffer, midi, [] (BuiltinVoice&, int, float) {}, [&] (int start, int count) {
            BuiltinInstrumentFrame::renderStereo (
                pool, buffer, start, count, 48000.0,
                [&] (BuiltinVoice& v, bool& alive, float& l, float& r) {
                    // Steps towards an explicit target of 1; both voices start at sample 0 and
                    // keep the same level.
                    alive = ar.stepTowards (v, 1.0f);
                    l = v.env;
                    r = -2.0f * v.env;
                },
                [] (float sum) { return 2.0f * sum; });
        });
        // After 64 steps the level is about 0.736. Two voices, doubled by the shape, give about
        // 2.95 on the left and −5.89 on the right.
        const double env = 1.0 - std::exp (-64.0 / (0.001 * 48000.0));
        EXPECT_NEAR (buffer.getSample (0, 63), 2 * 2 * env, 1e-4) << channels;
        if (channels > 1)
        {
            EXPECT_NEAR (buffer.getSample (1, 63), -2 * 2 * 2 * env, 1e-4) << channels;
        }
        if (channels > 2)
        {
            EXPECT_EQ (buffer.getMagnitude (2, 0, 64), 0.0f);
        }
        // The age advances once per sample, however many channels are written.
        EXPECT_NEAR (pool[0].age, 64 / 48000.0, 1e-6);
    }
}
