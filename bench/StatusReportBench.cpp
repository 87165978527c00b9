// The full status report of a 64-track session (each track through EQ Eight, Compressor, Saturator and Utility)
// while it plays: a device thread runs the engine's callback every 128 frames at 48 kHz, as a sound card would,
// while the message thread builds the report and its reply line:
//   FullStatusReply    getStatus and the reply envelope, what one `status` costs the message thread;
//   FullStatusObject   getStatus alone;
//   ReplyLine          the reply envelope alone, of one status object built beforehand;
//   ReplyLineFloor     the floor: the same reply text put together by plain std::string appends, one per
//                      member or element of the real line.
#include "BenchSessions.h"
#include "control/ControlServer.h"
#include "engine/HostEngine.h"
#include "rt/DeferredDeleteQueue.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace orvantix::bench;

constexpr int block = 128;

class PlayingSession
{
public:
    PlayingSession()
    {
        engine.prepareTransport (rate, block);
        error = engine.setSession (juce::JSON::parse (sessionJson (64, { workingEqEight, "compressor", "saturator", "utility" }, {}, {})));
        engine.play();
        device = std::thread ([this] { run(); });
    }

    ~PlayingSession()
    {
        done = true;
        device.join();
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }

    bool ready (benchmark::State& state)
    {
        if (error.isNotEmpty() || ! engine.transport().playing())
        {
            state.SkipWithError ((error.isNotEmpty() ? error : juce::String ("not playing")).toRawUTF8());
            return false;
        }
        return true;
    }

    HostEngine engine;
    juce::String error;

private:
    // The device thread: one callback per block period, as the sound card asks for them.
    void run()
    {
        std::vector<float> left ((size_t) block), right ((size_t) block);
        float* outputs[] = { left.data(), right.data() };
        const auto period = std::chrono::nanoseconds ((long long) (1.0e9 * block / rate));
        auto next = std::chrono::steady_clock::now();
        while (! done.load())
        {
            engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, block, {});
            next += period;
            std::this_thread::sleep_until (next);
        }
    }

    std::atomic<bool> done { false };
    std::thread device;
};

PlayingSession& session()
{
    static PlayingSession playing;
    return playing;
}

void FullStatusReply (benchmark::State& state)
{
    auto& playing = session();
    if (! playing.ready (state))
        return;
    juce::String line;
    for (auto _ : state)
    {
        line = orvantix::ControlServer::makeOk (playing.engine.getStatus(), juce::var (1));
        benchmark::DoNotOptimize (line.toRawUTF8());
    }
    state.counters["reply_bytes"] = (double) line.getNumBytesAsUTF8();
}

void FullStatusObject (benchmark::State& state)
{
    auto& playing = session();
    if (! playing.ready (state))
        return;
    for (auto _ : state)
    {
        auto status = playing.engine.getStatus();
        benchmark::DoNotOptimize (status.getDynamicObject());
    }
}

void ReplyLine (benchmark::State& state)
{
    auto& playing = session();
    if (! playing.ready (state))
        return;
    const auto status = playing.engine.getStatus();
    for (auto _ : state)
    {
        const auto line = orvantix::ControlServer::makeOk (status, juce::var (1));
        benchmark::DoNotOptimize (line.toRawUTF8());
    }
}

void ReplyLineFloor (benchmark::State& state)
{
    auto& playing = session();
    if (! playing.ready (state))
        return;
    const auto line = orvantix::ControlServer::makeOk (playing.engine.getStatus(), juce::var (1));
    std::vector<std::string> pieces;
    for (const auto& piece : juce::StringArray::fromTokens (line, ",", "\""))
        pieces.push_back (piece.toStdString() + ",");
    const size_t bytes = line.getNumBytesAsUTF8() + 64;
    for (auto _ : state)
    {
        std::string out;
        out.reserve (bytes);
        for (const auto& piece : pieces)
            out += piece;
        benchmark::DoNotOptimize (out.data());
    }
    state.counters["pieces"] = (double) pieces.size();
}

BENCHMARK (FullStatusReply)->Unit (benchmark::kMicrosecond);
BENCHMARK (FullStatusObject)->Unit (benchmark::kMicrosecond);
BENCHMARK (ReplyLine)->Unit (benchmark::kMicrosecond);
BENCHMARK (ReplyLineFloor)->Unit (benchmark::kMicrosecond);
} // namespace

ORVANTIX_ENGINE_BENCH_MAIN()
