// Every kind of the factory, loaded into a device slot as the engine loads it, reports as its latency the delay
// at which an impulse comes out of it, at its defaults and at the settings that change the delay; a kind whose
// output has no delay of its own to measure says why. A kind added to the factory without a row here fails.

#include "hosting/PluginBridge.h"
#include "support/BuiltinTestSupport.h"

#include <atomic>
#include <set>
#include <thread>

using namespace builtintest;

namespace
{
struct LatencyRow
{
    const char* kind;
    Params settings;          // plain values over the defaults
    int latency;              // frames at 48 kHz
    const char* noImpulse;    // why an impulse through the device has no delay to measure, or null
    bool throughReturn = false; // the impulse enters on the second input (the hardware return)
    int rise = 0;             // frames after the latency before the response departs from 0, for a filter whose
    const char* riseWhy = ""; // response rises from nothing (part of its phase lag, not a delay of the signal)
};

constexpr const char* instrument = "an instrument: it clears its input and sounds only from notes";
constexpr const char* midiEffect = "a MIDI effect: it works on notes, and its audio is not its output";
constexpr const char* lowPassRise = "the state-variable low-pass answers from the next sample, one sample a stage: part of "
                                    "the lag every low-pass has, not a delay of the whole signal (its high-pass answers at once)";

const std::vector<LatencyRow>& rows()
{
    static const std::vector<LatencyRow> table {
        // Built-in audio effects I.
        { "reverb", {}, 0, "no direct path at its default fully wet mix: the output is the tank's tail" },
        { "reverb", { { "mix", 0.5f } }, 0, nullptr },
        { "delay", {}, 0, "no direct path at its default fully wet mix: the output is the echo, whose time is the effect" },
        { "delay", { { "mix", 0.5f } }, 0, nullptr },
        { "utility", {}, 0, nullptr },
        { "tilt-eq", {}, 0, nullptr },
        { "density", {}, 0, nullptr },
        { "tape", {}, 0, nullptr },
        { "fp-inject", {}, 0, "a test device: it writes non-finite or extreme values in place of its input" },
        { "eq-three", {}, 0, nullptr },
        { "eq-eight", {}, 0, nullptr },
        { "compressor", {}, 0, nullptr },
        { "compressor", { { "lookahead", 1 } }, 48, nullptr },
        { "compressor", { { "lookahead", 2 } }, 480, nullptr },
        { "compressor", { { "lookahead", 2 }, { "mix", 0.5f } }, 480, nullptr },
        { "gate", {}, 0, nullptr },
        { "gate", { { "lookahead", 1 } }, 48, nullptr },
        { "gate", { { "lookahead", 2 } }, 480, nullptr },
        { "limiter", {}, 144, nullptr },
        { "limiter", { { "lookahead", 0 } }, 72, nullptr },
        { "limiter", { { "lookahead", 2 } }, 288, nullptr },
        { "clipper", {}, 0, nullptr },
        { "auto-filter", {}, 0, nullptr, false, 2, lowPassRise },
        { "auto-filter", { { "slope", 0 } }, 0, nullptr, false, 1, lowPassRise },
        { "auto-filter", { { "type", 1 } }, 0, nullptr },
        { "saturator", {}, 0, nullptr },
        { "chorus", {}, 0, nullptr },
        { "phaser-flanger", {}, 0, nullptr },
        { "auto-pan", {}, 0, nullptr },
        // Built-in audio effects II.
        { "glue", {}, 0, nullptr },
        { "channel-eq", {}, 0, nullptr },
        { "overdrive", {}, 0, nullptr },
        { "redux", {}, 0, nullptr },
        { "echo", {}, 0, nullptr },
        { "filter-delay", {}, 0, nullptr },
        { "grain-delay", {}, 0, nullptr },
        { "drum-buss", {}, 0, nullptr },
        { "multiband", {}, 0, nullptr },
        { "beat-repeat", {}, 0, nullptr },
        { "pedal", {}, 0, nullptr },
        { "amp", {}, 0, nullptr },
        { "cabinet", {}, 0, nullptr, false, 1, "the speaker's response starts at 0 on its first tap and rises from there" },
        { "dynamic-tube", {}, 0, nullptr },
        { "vinyl", {}, 0, nullptr },
        { "erosion", {}, 0, nullptr },
        { "shifter", {}, 961, nullptr },
        { "shifter", { { "window", 1 } }, 1201, nullptr },
        { "shifter", { { "window", 0 } }, 721, nullptr },
        { "shifter", { { "mode", 1 } }, 0, nullptr },
        { "shifter", { { "mode", 2 } }, 0, nullptr },
        { "shifter", { { "coarse", 7 } }, 961, "a shift sweeps the read through the window: the report is its centre" },
        { "resonators", {}, 0, nullptr },
        { "corpus", {}, 0, nullptr },
        // Built-in audio effects III.
        { "hybrid-reverb", {}, 0, nullptr },
        { "spectral-time", {}, 0, nullptr },
        { "spectral-resonator", {}, 0, nullptr },
        { "auto-shift", {}, 1200, nullptr },
        { "auto-shift", { { "shift", 12 }, { "correction", 0 } }, 600, nullptr },
        { "auto-shift", { { "shift", -12 }, { "correction", 0 } }, 2400, nullptr },
        { "vocoder", {}, 0, nullptr },
        { "roar", {}, 0, nullptr },
        { "looper", {}, 0, nullptr },
        { "lfo", {}, 0, nullptr },
        { "shaper", {}, 0, nullptr },
        { "envelope-follower", {}, 0, nullptr },
        { "spectrum", {}, 0, nullptr },
        { "tuner", {}, 0, nullptr },
        { "external", {}, 0, nullptr, true },
        { "external", { { "latency", 10 }, { "latencySamples", 1 } }, 10, nullptr, true },
        { "external", { { "latency", 3 } }, 144, nullptr, true },
        { "external", { { "latency", 3 }, { "active", 0 } }, 144,
          "off, it passes the track and mixes no return; the report stays its setting's, so switching it keeps the compensation" },
        { "external-instrument", {}, 0, nullptr, true },
        { "external-instrument", { { "latency", 10 }, { "latencySamples", 1 } }, 10, nullptr, true },
        // Instruments.
        { "analog", {}, 0, instrument },
        { "drift", {}, 0, instrument },
        { "operator", {}, 0, instrument },
        { "wavetable", {}, 0, instrument },
        { "electric", {}, 0, instrument },
        { "impulse", {}, 0, instrument },
        { "simpler", {}, 0, instrument },
        { "sampler", {}, 0, instrument },
        { "collision", {}, 0, instrument },
        { "tension", {}, 0, instrument },
        { "meld", {}, 0, instrument },
        // MIDI effects.
        { "arpeggiator", {}, 0, midiEffect },
        { "chord", {}, 0, midiEffect },
        { "pitch", {}, 0, midiEffect },
        { "scale", {}, 0, midiEffect },
        { "velocity", {}, 0, midiEffect },
        { "note-length", {}, 0, midiEffect },
        { "note-echo", {}, 0, midiEffect },
        { "random", {}, 0, midiEffect },
        { "envelope-midi", {}, 0, midiEffect },
        { "mpe-control", {}, 0, midiEffect },
    };
    return table;
}

juce::String describe (const LatencyRow& row)
{
    juce::String text (row.kind);
    for (const auto& [id, value] : row.settings)
        text << " " << id << "=" << value;
    return text;
}

constexpr int impulseAt = 4000;
constexpr int frames = 24000;
constexpr int block = 256;

/** The left output of `frames` frames with silence on both inputs, and an impulse of 0.5 at `impulseAt` on the main
    input (or the second) when asked. */
std::vector<float> leftOutput (PluginBridge& slot, bool impulse, bool throughReturn)
{
    orvantix::platform::ScopedFlushToZero flushToZero;
    std::vector<float> out;
    juce::AudioBuffer<float> main (2, block), side (2, block);
    for (int start = 0; start < frames; start += block)
    {
        main.clear();
        side.clear();
        if (impulse && impulseAt >= start && impulseAt < start + block)
            for (int ch = 0; ch < 2; ++ch)
                (throughReturn ? side : main).setSample (ch, impulseAt - start, 0.5f);
        juce::MidiBuffer midi;
        EXPECT_TRUE (slot.processBlock (main, midi, &side));
        for (int i = 0; i < block; ++i)
            out.push_back (main.getSample (0, i));
    }
    return out;
}

/** Where an impulse comes out of the slot, counted from the frame it went in: the first frame at which the output
    departs from that of a twin given silence (so that a device's own noise or hum cancels) by more than a millionth of
    the largest departure. -1 when nothing comes out. */
int arrival (PluginBridge& slot, PluginBridge& twin, bool throughReturn)
{
    const auto with = leftOutput (slot, true, throughReturn), without = leftOutput (twin, false, throughReturn);
    std::vector<float> response (with.size());
    float peak = 0.0f;
    for (size_t k = 0; k < with.size(); ++k)
        peak = std::max (peak, std::abs (response[k] = with[k] - without[k]));
    if (! (peak > 1.0e-6f))
        return -1;
    for (size_t k = 0; k < response.size(); ++k)
        if (std::abs (response[k]) > 1.0e-6f * peak)
            return (int) k - impulseAt;
    return -1;
}
} // namespace

TEST (BuiltinLatency, EveryKindHasARowAtItsDefaults)
{
    std::set<juce::String> covered;
    for (const auto& row : rows())
        if (row.settings.empty())
            covered.insert (row.kind);
    int kinds = 0;
    for (const auto& row : builtinKindTable())
        if (row.create != nullptr)
        {
            ++kinds;
            EXPECT_EQ (covered.count (row.kinds[0]), 1u) << row.kinds[0] << " has no row at its defaults";
        }
    EXPECT_EQ (kinds, 72);
}

// The slot takes up the delay as the engine reads it: after the load, and after each parameter change that moves it
// (raising the flag the engine's timer answers). An impulse then comes out at that delay.
TEST (BuiltinLatency, AnImpulseComesOutAtTheReportedLatency)
{
    for (const auto& row : rows())
    {
        const auto where = describe (row);
        PluginBridge slot;
        ASSERT_EQ (slot.loadBuiltin (row.kind), "") << where;
        const int atDefaults = slot.latency();
        slot.takeLatencyChanged();
        for (const auto& [id, value] : row.settings)
            set (*slot.deviceOnMessageThread(), id, value);
        slot.takeBuiltinLatency();
        EXPECT_EQ (slot.latency(), row.latency) << where;
        EXPECT_EQ (slot.takeLatencyChanged(), row.latency != atDefaults) << where;
        if (row.noImpulse != nullptr)
            continue;
        // The twin draws the same noise as the slot (a copy takes its seed); a device that names outside data is
        // not copied, and a fresh one with the same settings draws the same as a fresh slot.
        PluginBridge twin;
        if (twin.loadCopyOf (slot, nullptr).isNotEmpty())
        {
            ASSERT_EQ (twin.loadBuiltin (row.kind), "") << where;
            for (const auto& [id, value] : row.settings)
                set (*twin.deviceOnMessageThread(), id, value);
        }
        const int measured = arrival (slot, twin, row.throughReturn);
        EXPECT_EQ (measured, row.latency + row.rise) << where << (row.rise != 0 ? juce::String (": ") + row.riseWhy : juce::String());
    }
}

// A release leaves a device undelayed until it is prepared again, and its report follows; a prepare at another rate
// scales the delay.
TEST (BuiltinLatency, ReleaseAndPrepareMoveTheReport)
{
    struct Case { const char* kind; Params settings; int at44k; };
    for (const auto& c : { Case { "limiter", {}, 132 }, Case { "compressor", { { "lookahead", 2 } }, 441 },
                           Case { "gate", { { "lookahead", 1 } }, 44 }, Case { "shifter", {}, 883 },
                           Case { "auto-shift", {}, 1103 } })
    {
        PluginBridge slot;
        ASSERT_EQ (slot.loadBuiltin (c.kind), "") << c.kind;
        for (const auto& [id, value] : c.settings)
            set (*slot.deviceOnMessageThread(), id, value);
        slot.release();
        slot.takeBuiltinLatency();
        EXPECT_EQ (slot.latency(), 0) << c.kind << " released";
        slot.prepare (44100.0, 512);
        EXPECT_EQ (slot.latency(), c.at44k) << c.kind << " at 44.1 kHz";
    }
}

// The message thread reads a device's delay while the audio thread plays it, without the slot's lock: a Limiter and
// a Shifter played block after block on a thread of their own while this thread moves their delays and takes them up.
TEST (BuiltinLatencyThreads, TheSlotTakesTheDelayWhileTheDevicePlays)
{
    struct Case { const char* kind; const char* id; float from, to; int latencyFrom, latencyTo; };
    for (const auto& c : { Case { "limiter", "lookahead", 0, 2, 72, 288 }, Case { "shifter", "window", 0, 1, 721, 1201 } })
    {
        PluginBridge slot;
        ASSERT_EQ (slot.loadBuiltin (c.kind), "") << c.kind;
        std::atomic<bool> playing { true };
        std::thread audio ([&] {
            orvantix::platform::ScopedFlushToZero flushToZero;
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            while (playing.load())
            {
                buffer.clear();
                buffer.setSample (0, 0, 0.5f);
                slot.processBlock (buffer, midi, nullptr);
            }
        });
        for (int k = 0; k < 400; ++k)
        {
            set (*slot.deviceOnMessageThread(), c.id, k % 2 == 0 ? c.to : c.from);
            slot.takeBuiltinLatency();
            EXPECT_EQ (slot.latency(), k % 2 == 0 ? c.latencyTo : c.latencyFrom) << c.kind;
        }
        playing.store (false);
        audio.join();
    }
}
