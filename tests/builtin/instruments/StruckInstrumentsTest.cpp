// Impulse, Collision and Tension against double-precision models of their deterministic paths,
// their note ranges, fundamentals, burst length, decay to silence and bounds over every setting.
#include "builtin/instruments/BuiltinCollisionProcessor.h"
#include "builtin/instruments/BuiltinImpulseProcessor.h"
#include "builtin/instruments/BuiltinSimplerProcessor.h"
#include "builtin/instruments/BuiltinTensionProcessor.h"
#include "builtin/instruments/InstrumentTestSupport.h"
#include "support/BuiltinTestSupport.h"
#include "support/FrequencyProbe.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace builtintest;
using namespace instrumenttest;

namespace
{
constexpr double rate = 48000.0;

double at (const Params& p, const char* id, double fallback) { return p.count (id) ? (double) p.at (id) : fallback; }
double noteHz (int n) { return 440 * std::pow (2.0, (n - 69) / 12.0); }

const BuiltinVoicePool& poolOf (juce::AudioProcessor& device)
{
    return dynamic_cast<BuiltinPolyInstrument&> (device).voicePool();
}

/** Impulse's falling tone (notes 0 to 39) in double precision. */
std::vector<double> impulseToneModel (const Params& p, int n, int vel, int frames)
{
    const double dec = std::exp (-1 / (at (p, "decay", 0.25) * rate)), g = std::pow (10.0, at (p, "volume", -3) / 20);
    const double f = noteHz (n) * at (p, "stretch", 1);
    double env = 1, ph = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        env *= dec;
        if (env < 0.0005)
            break;
        ph = std::fmod (ph + (env + 0.5) * f / rate, 1.0);
        out[(size_t) i] = std::tanh (0.45 * g * std::sin (2 * M_PI * ph) * env * vel / 127.0);
    }
    return out;
}

std::vector<double> collisionModel (const Params& p, int n, int vel, int frames)
{
    const double b = 0.5 + 0.4 * at (p, "mallet", 1), br = at (p, "brightness", 0.5);
    const double dec = std::exp (-1 / (at (p, "decay", 1.5) * rate)), g = std::pow (10.0, at (p, "volume", -6) / 20);
    // Phases and their increments in single precision, as the device's, so that over a long note
    // both keep the same phase (at note 110 the third mode's increment is 0.47 cycle).
    const float dt = 440.0f * std::exp2 ((float) (n - 69) / 12.0f) / 48000.0f;
    double env = 1;
    float a = 0, c = 0.3f, e = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        env *= dec;
        if (env < 0.0005)
            break;
        a += dt;
        a -= std::floor (a);
        c += 2.76f * dt;
        c -= std::floor (c);
        e += 5.4f * dt;
        e -= std::floor (e);
        const double s = std::sin (2 * M_PI * a) + 0.4 * br * std::sin (2 * M_PI * c) + 0.2 * br * b * std::sin (2 * M_PI * e);
        out[(size_t) i] = std::tanh (0.45 * g * vel / 127.0 * env * s * b);
    }
    return out;
}

/** Tension with no excitation: the sine partial at 0.15 · velocity, fading 60 dB in `decay`. */
std::vector<double> tensionSineModel (const Params& p, int n, int vel, int frames)
{
    const double c = std::pow (0.001, 1 / (at (p, "decay", 2) * rate)), g = std::pow (10.0, at (p, "volume", -6) / 20);
    const double dt = noteHz (n) / rate;
    double env = 1;
    float ph = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        env *= c;
        if (env < BuiltinTensionProcessor::silentSine)
            break;
        ph += (float) dt;
        ph -= std::floor (ph);
        out[(size_t) i] = std::tanh (0.4 * g * 0.15 * env * std::sin (2 * M_PI * ph) * vel / 127.0);
    }
    return out;
}


/** Blocks of 512 with no MIDI until every voice has ended or `limit` blocks have run; the blocks run. */
int runUntilSilent (juce::AudioProcessor& device, int limit)
{
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer none;
    int blocks = 0;
    for (; blocks < limit && poolOf (device).activeCount() > 0; ++blocks)
        device.processBlock (buffer, none);
    device.processBlock (buffer, none);
    EXPECT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f);
    return blocks;
}
} // namespace

TEST (BuiltinInstrumentKinds, EachKindMakesItsClassWithItsNameAndChoices)
{
    struct Case
    {
        const char* kind;
        bool (*check) (juce::AudioProcessor*);
        const char* name;
    };
    const Case cases[] = {
        { " Impulse ", isA<BuiltinImpulseProcessor>, "Impulse" },
        { "collision", isA<BuiltinCollisionProcessor>, "Collision" },
        { "TENSION", isA<BuiltinTensionProcessor>, "Tension" },
        { "simpler", isA<BuiltinSimplerProcessor>, "Simpler" },
    };
    for (const auto& c : cases)
    {
        auto device = createBuiltinEffect (c.kind);
        ASSERT_TRUE (device != nullptr && c.check (device.get())) << c.kind;
        EXPECT_EQ (device->getName(), c.name);
        EXPECT_TRUE (device->acceptsMidi());
        EXPECT_FALSE (device->producesMidi() || device->isMidiEffect());
        EXPECT_EQ (device->getTailLengthSeconds(), 0.0);
        EXPECT_EQ (device->getLatencySamples(), 0);
    }
    auto collision = make ("collision");
    EXPECT_EQ (dynamic_cast<juce::AudioParameterChoice*> (param (*collision, "mallet"))->choices, juce::StringArray ({ "Soft", "Med", "Hard" }));
    auto simpler = make ("simpler");
    EXPECT_EQ (dynamic_cast<juce::AudioParameterChoice*> (param (*simpler, "mode"))->choices, juce::StringArray ({ "Classic", "One-Shot" }));
}

TEST (BuiltinStruck, DeterministicPathsFollowTheirModels)
{
    orvantix::platform::ScopedFlushToZero ftz;
    const Params impulse[] = { {}, { { "stretch", 0.25f }, { "decay", 2 } }, { { "stretch", 4 }, { "decay", 0.02f }, { "volume", 6 } } };
    for (const auto& p : impulse)
        for (int n : { 0, 24, 39 })
        {
            auto device = makeWith ("impulse", p);
            EXPECT_LT (worstDifference (play (*device, n, 100, 1, 20000, 333), impulseToneModel (p, n, 100, 20000)), 2e-3)
                << testing::PrintToString (p) << " note " << n;
        }
    const Params collision[] = {
        {},
        { { "mallet", 0 }, { "brightness", 0 }, { "decay", 0.1f } },
        { { "mallet", 2 }, { "brightness", 1 }, { "decay", 6 }, { "volume", 6 } },
    };
    for (const auto& p : collision)
        for (int n : { 30, 69, 110 })
        {
            auto device = makeWith ("collision", p);
            const auto got = play (*device, n, 90, 1, 12000, 500), want = collisionModel (p, n, 90, 12000);
            size_t worstAt = 0;
            for (size_t i = 0; i < got.size(); ++i)
                worstAt = std::abs (got[i] - want[i]) > std::abs (got[worstAt] - want[worstAt]) ? i : worstAt;
            EXPECT_LT (worstDifference (got, want), 2e-3) << worstAt
                << testing::PrintToString (p) << " note " << n;
        }
    const Params tension[] = { { { "exciter", 0 } }, { { "exciter", 0 }, { "decay", 0.1f }, { "damping", 1 }, { "volume", 6 } } };
    for (const auto& p : tension)
        for (int n : { 40, 69, 120 })
        {
            auto device = makeWith ("tension", p);
            EXPECT_LT (worstDifference (play (*device, n, 127, 1, 12000, 500), tensionSineModel (p, n, 127, 12000)), 2e-3)
                << testing::PrintToString (p) << " note " << n;
        }
}

TEST (BuiltinStruck, EachInstrumentHasItsNotesFundamental)
{
    orvantix::platform::ScopedFlushToZero ftz;
    struct Case
    {
        const char* kind;
        Params p;
        int note;
        double hz;
    };
    const Case cases[] = {
        { "collision", { { "brightness", 0 }, { "decay", 6 } }, 57, noteHz (57) },
        { "collision", { { "brightness", 0 }, { "decay", 6 } }, 76, noteHz (76) },
        { "tension", { { "decay", 8 } }, 57, noteHz (57) },
        { "tension", { { "decay", 8 } }, 81, noteHz (81) },
        { "impulse", { { "decay", 2 }, { "stretch", 2 } }, 45, 2 * noteHz (45) }, // the tone of the middle range
    };
    for (const auto& c : cases)
    {
        auto device = makeWith (c.kind, c.p);
        const auto out = play (*device, c.note, 127, 1 << 20, 16384);
        const std::vector<double> tail (out.begin() + 2048, out.end());
        EXPECT_NEAR (centsBetween (peakNear (tail, c.hz, rate, 300), c.hz), 0.0, 3.0) << c.kind << " " << c.note;
        EXPECT_GT (magnitudeAt (tail, c.hz, rate), 5 * magnitudeAt (tail, c.hz * 0.75, rate)) << c.kind << " " << c.note;
    }

    // Collision's upper modes sit at 2.76 and 5.4 times the note, and only with brightness.
    for (const float bright : { 0.0f, 1.0f })
    {
        auto device = makeWith ("collision", { { "brightness", bright }, { "decay", 6 } });
        const auto out = play (*device, 45, 127, 1 << 20, 16384);
        const double f = noteHz (45), floor = magnitudeAt (out, 2 * f, rate);
        for (const double mode : { 2.76, 5.4 })
            if (bright > 0)
                EXPECT_GT (magnitudeAt (out, mode * f, rate), 20 * floor) << mode;
            else
                EXPECT_LT (magnitudeAt (out, mode * f, rate), 2 * floor) << mode;
    }
}

TEST (BuiltinImpulse, NoteRangesGiveAFallingToneAToneWithNoiseOrNoise)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // Two instruments have generators seeded apart: their outputs agree only where nothing is drawn.
    for (const int n : { 39, 40, 49, 50 })
    {
        auto one = makeWith ("impulse", { { "decay", 2 } });
        auto two = makeWith ("impulse", { { "decay", 2 } });
        const auto a = play (*one, n, 127, 1, 16384), b = play (*two, n, 127, 1, 16384);
        EXPECT_EQ (a == b, n <= 39) << n;
        const double f = noteHz (n);
        const std::vector<double> tail (a.begin() + 4096, a.end());
        double beside = 0; // the mean level at eight frequencies that are not the tone's
        for (int k = 1; k <= 8; ++k)
            beside += magnitudeAt (tail, f * (1.3 + 0.05 * k), rate) / 8;
        const double tone = magnitudeAt (tail, f, rate);
        if (n <= 39)
        {
            // The tone starts at 1.5 times the note and falls towards half of it as the envelope
            // decays: over the last 8192 of 16384 samples of a 2 s decay its level is about 0.88.
            const double level = std::exp (-12288.0 / (2 * rate));
            const std::vector<double> last (a.end() - 8192, a.end());
            EXPECT_NEAR (centsBetween (peakNear (last, (level + 0.5) * f, rate, 200), (level + 0.5) * f), 0, 15);
        }
        else if (n <= 49)
            EXPECT_GT (tone, 4 * beside) << n;
        else
            EXPECT_LT (tone, 4 * beside) << n;
    }
}

TEST (BuiltinImpulse, StretchIsFixedAtTheNoteOnAndTheWholeDecayPlaysAfterANoteOff)
{
    orvantix::platform::ScopedFlushToZero ftz;
    auto steady = makeWith ("impulse", { { "stretch", 2 } });
    auto changed = makeWith ("impulse", { { "stretch", 2 } });
    juce::AudioBuffer<float> a (2, 512), b (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 30, (juce::uint8) 110), 0);
    midi.addEvent (juce::MidiMessage::noteOff (1, 30), 1);
    steady->processBlock (a, midi);
    changed->processBlock (b, midi);
    set (*changed, "stretch", 0.25f);
    juce::MidiBuffer none;
    for (int k = 0; k < 20; ++k)
    {
        steady->processBlock (a, none);
        changed->processBlock (b, none);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (a.getSample (0, i), b.getSample (0, i));
    }
    // The decay of 0.25 s falls below 0.0005 after 0.25 · ln 2000 s: 91,206 samples, 178.1 blocks.
    EXPECT_EQ (runUntilSilent (*steady, 400) + 21, 179);
}

TEST (BuiltinCollision, TheMalletScalesTheVoiceAndItsHighestMode)
{
    // At the lowest volume tanh is near linear: the level goes with b, 0.5, 0.9 and 1.3.
    orvantix::platform::ScopedFlushToZero ftz;
    double level[3];
    for (int k = 0; k < 3; ++k)
    {
        auto device = makeWith ("collision", { { "mallet", (float) k }, { "brightness", 0 }, { "volume", -24 } });
        const auto out = play (*device, 60, 127, 1, 4800);
        level[k] = magnitudeAt (out, noteHz (60), rate);
    }
    EXPECT_NEAR (level[0] / level[2], 0.5 / 1.3, 1e-3);
    EXPECT_NEAR (level[1] / level[2], 0.9 / 1.3, 1e-3);
}

TEST (BuiltinTension, TheBurstLastsOnePeriodAndAtLeastTwoSamples)
{
    orvantix::platform::ScopedFlushToZero ftz;
    struct Case
    {
        double sr;
        int note;
        int burst; // samples k with k / sr < max (sr / f, 2) / sr
    };
    const Case cases[] = { { 48000, 69, 110 }, { 48000, 127, 4 }, { 16000, 127, 2 }, { 48000, 45, 437 } };
    for (const auto& c : cases)
    {
        auto device = make ("tension", c.sr, 1);
        set (*device, "damping", 0);
        set (*device, "exciter", 1);
        const float loss = (float) std::pow (0.001, 1 / (2.0 * c.sr));
        const auto& v = poolOf (*device)[0];
        std::vector<float> string;
        for (int i = 0; i < c.burst + 50; ++i)
        {
            juce::AudioBuffer<float> buffer (2, 1);
            juce::MidiBuffer midi;
            if (i == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, c.note, (juce::uint8) 127), 0);
            device->processBlock (buffer, midi);
            string.push_back (v.state1);
        }
        // In the burst each value is a new draw; after it each is the last one lowered by the loss.
        int geometric = 0;
        for (int i = 1; i < (int) string.size(); ++i)
            if (std::abs (string[(size_t) i] - loss * string[(size_t) i - 1]) <= 1e-6f * std::abs (string[(size_t) i - 1]))
                geometric = geometric == 0 ? i : geometric;
            else
                geometric = 0;
        EXPECT_EQ (geometric, c.burst) << c.sr << " " << c.note;
    }
}

TEST (BuiltinTension, ANoteEndsOnceSilentAndCarriesNoOffset)
{
    orvantix::platform::ScopedFlushToZero ftz;
    for (const float decay : { 0.1f, 1.0f, 8.0f })
        for (const int n : { 33, 69, 100 })
        {
            // After the burst the string holds its last draw, lowered by the loss each sample: without
            // the offset filter the output's mean follows that value (0.4 · g = 0.2 of it here).
            auto device = makeWith ("tension", { { "decay", decay }, { "damping", 0 }, { "exciter", 1 } });
            const int from = (int) (0.05 * rate), frames = std::max (from + 4800, (int) (decay * rate));
            double sum = 0, held = 0;
            for (int start = 0; start < frames; start += 480)
            {
                juce::AudioBuffer<float> buffer (2, 480);
                juce::MidiBuffer midi;
                if (start == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (1, n, (juce::uint8) 127), 0);
                device->processBlock (buffer, midi);
                if (start == from)
                    held = poolOf (*device)[0].state1;
                if (start >= from)
                    for (int i = 0; i < 480; ++i)
                        sum += buffer.getSample (0, i);
            }
            const double mean = sum / (frames - from);
            if (decay >= 1.0f && std::abs (held) > 0.05) // a draw near 0 would show nothing either way
                EXPECT_LT (std::abs (mean), 0.006 * std::abs (held)) << decay << " " << n << " held " << held;
            else // a short note's fading sine has a mean of its own, up to about 0.002 at 55 Hz, beside what
                 // the filter leaves of the held draw (the draw is random: the bound allows for any)
                EXPECT_LT (std::abs (mean), 3e-3 + 0.006 * std::abs (held)) << decay << " " << n << " held " << held;

            // The sine fades 60 dB in `decay`, the held value 100 dB in 5/3 · `decay`: then the voice ends.
            const double ended = (frames + runUntilSilent (*device, 2000) * 512) / rate;
            EXPECT_LE (ended, decay * 5.0 / 3.0 + 0.05) << decay << " " << n;
            EXPECT_GE (ended, decay * std::log (2000.0) / std::log (1000.0) - 0.02) << decay << " " << n;
        }
}

TEST (BuiltinStruck, TwelveVoicesStayFiniteAndBoundedAndEndAtEveryExtreme)
{
    orvantix::platform::ScopedFlushToZero ftz;
    for (const char* kind : { "impulse", "collision", "tension" })
    {
        auto device = make (kind);
        expectFiniteAndBoundedAtEveryExtreme (*device, 1.0f); // tanh of the sum
        // At the longest decay every voice ends: Collision's 6 s in 6 · ln 2000 ≈ 45.6 s, Impulse's
        // 2 s in 15.2 s, Tension's held value in 8 · 5/3 ≈ 13.3 s.
        for (auto* p : device->getParameters())
            p->setValueNotifyingHost (0.0f);
        set (*device, "decay", 1.0e9f);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int k = 0; k < 12; ++k)
            midi.addEvent (juce::MidiMessage::noteOn (1, 10 * k + 7, (juce::uint8) 127), k);
        device->processBlock (buffer, midi);
        EXPECT_LT (runUntilSilent (*device, 4400), 4400) << kind;
    }
}
