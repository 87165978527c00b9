// Clip reading and mixing without devices, each beside a peer timed in the same run:
//   BouncePlain16      16 tracks of 60 s stereo 16-bit files, each with its own gain and pan, no devices, bounced
//                      offline to a 24-bit WAV on the calling thread;
//   SoxMergeRemix16    `sox -M` of the same 16 files with `remix` giving each its gain and pan, into a 24-bit WAV: the
//                      peer of the plain bounce. Both report "realtime_x", seconds of audio written per second of wall
//                      time, and "cpu_x", per second of processor time (the bounce's process, sox's), which a loaded
//                      machine disturbs less;
//   Tracks64Plain      the engine's callback with 64 tracks without devices, each playing a file of its own (decoded
//                      whole), 128 frames at 48 kHz;
//   PlainSum64         its floor: a loop that sums 64 stereo buffers of 128 frames with gain and pan. Both report
//                      "budget_pct", the share of the block's duration one block takes.
#include "BenchEngine.h"
#include "BenchSessions.h"

#include <cmath>

namespace
{
using namespace orvantix::bench;

constexpr int bounceTracks = 16;
constexpr double bounceSeconds = 60.0;
constexpr double bounceBeats = bounceSeconds * 2.0;   // 120 BPM
constexpr int mixTracks = 64;
constexpr int mixBlock = 128;

const juce::Array<juce::File>& bounceSources()
{
    static const juce::Array<juce::File> files = [] {
        juce::Array<juce::File> out;
        for (int t = 0; t < bounceTracks; ++t)
            out.add (sampleFile ("orvantix-clipread-bench-" + juce::String (t) + ".wav", bounceSeconds, 1.0 + 0.03 * t, 16));
        return out;
    }();
    return files;
}

const juce::Array<juce::File>& mixSources()
{
    static const juce::Array<juce::File> files = [] {
        juce::Array<juce::File> out;
        for (int t = 0; t < mixTracks; ++t)
            out.add (sampleFile ("orvantix-clipread-mix-" + juce::String (t) + ".wav", 4.0, 1.0 + 0.01 * t, 16));
        return out;
    }();
    return files;
}

// The left and right factors of track t in the bench sessions (gain 0.5, pan (t % 9) / 8, the strips' 0.85 fader
// factor and the equal-power pan law).
float panFactor (int t, int side)
{
    const double angle = (t % 9) / 8.0 * juce::MathConstants<double>::halfPi;
    return (float) (0.5 * 0.85 * (side == 0 ? std::cos (angle) : std::sin (angle)));
}

void BouncePlain16 (benchmark::State& state)
{
    timeBounce (state, sessionJson (bounceTracks, {}, {}, {}, bounceSources(), bounceBeats), "orvantix-clipread-bounce.wav",
                bounceBeats, bounceSeconds);
}

void SoxMergeRemix16 (benchmark::State& state)
{
    juce::StringArray command { "sox", "-M" };
    for (const auto& f : bounceSources())
        command.add (f.getFullPathName());
    const auto out = tempFile ("orvantix-clipread-sox.wav");
    command.addArray ({ "-b", "24", out.getFullPathName(), "remix" });
    for (int side = 0; side < 2; ++side)
    {
        juce::StringArray inputs;
        for (int t = 0; t < bounceTracks; ++t)
            inputs.add (juce::String (2 * t + side + 1) + "v" + juce::String (panFactor (t, side), 4));
        command.add (inputs.joinIntoString (","));
    }
    timeCommand (state, command, bounceSeconds);
    out.deleteFile();
}

void Tracks64Plain (benchmark::State& state)
{
    PlayingEngine playing (mixBlock, sessionJson (mixTracks, {}, {}, {}, mixSources()));
    timeCallback (state, playing);
}

void PlainSum64 (benchmark::State& state) { timePlainSum (state, mixTracks, mixBlock, panFactor); }

BENCHMARK (BouncePlain16)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (SoxMergeRemix16)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (Tracks64Plain)->Unit (benchmark::kMicrosecond);
BENCHMARK (PlainSum64)->Unit (benchmark::kMicrosecond);
} // namespace

ORVANTIX_ENGINE_BENCH_MAIN()
