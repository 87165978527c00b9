// The engine's audio callback driven offline (no audio device), block after block, with whole sessions playing:
//   TracksWithEffects  64 audio tracks with clips, each through EQ Eight (three bands at +3, +6 and -3 dB), Compressor,
//                      Saturator and Utility, 128 frames at 48 kHz: "budget_pct" is the share of the block's duration
//                      one callback takes;
//   TracksPlain        the same 64 tracks without devices, and PlainMixLoop the floor it is compared with: a loop that
//                      sums 64 stereo buffers with gain and pan;
//   ReferenceSession   16 tracks with EQ Eight (the same three bands) and Compressor, Reverb and Delay returns fed by
//                      sends, a Limiter on the master, 512 frames: "realtime_x" is how many times faster than real
//                      time it runs.
#include "BenchEngine.h"
#include "BenchSessions.h"

#include <cmath>

namespace
{
using namespace orvantix::bench;

void TracksWithEffects (benchmark::State& state)
{
    PlayingEngine playing (128, sessionJson (64, { "eq-eight", "compressor", "saturator", "utility" }, {}, {}));
    timeCallback (state, playing);
}

void TracksPlain (benchmark::State& state)
{
    PlayingEngine playing (128, sessionJson (64, {}, {}, {}));
    timeCallback (state, playing);
}

void PlainMixLoop (benchmark::State& state)
{
    timePlainSum (state, 64, 128, [] (int t, int side) {
        const double angle = (t % 9) / 8.0 * juce::MathConstants<double>::halfPi;
        return (float) (0.5 * (side == 0 ? std::cos (angle) : std::sin (angle)));
    });
}

void ReferenceSession (benchmark::State& state)
{
    PlayingEngine playing (512, sessionJson (16, { "eq-eight", "compressor" }, { "reverb", "delay" }, { "limiter" }));
    timeCallback (state, playing);
}

BENCHMARK (TracksWithEffects)->Unit (benchmark::kMicrosecond);
BENCHMARK (TracksPlain)->Unit (benchmark::kMicrosecond);
BENCHMARK (PlainMixLoop)->Unit (benchmark::kMicrosecond);
BENCHMARK (ReferenceSession)->Unit (benchmark::kMicrosecond);
} // namespace

ORVANTIX_ENGINE_BENCH_MAIN()
