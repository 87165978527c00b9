// MIDI input latency and jitter through the whole path (a JACK MIDI peer's send, the JACK MIDI
// backend, the MIDI input thread, the track event ring, the engine's audio callback), and the cost
// of the capture buffer per block.
//
// Latency: a JACK dummy server at 48 kHz with 128-frame periods; an in-process peer sends 10,000
// note-ons, one per period at varying frame offsets; a second client runs the engine's audio
// callback every period and notes the block in which each note reaches the block's track-input
// list. A note's latency is the frame of its sample position in that block (the block's first
// frame: track input enters at position 0) minus the frame the peer sent it at.

#include "engine/HostEngine.h"
#include "midi/MidiCaptureBuffer.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/JackMidiPeer.h"
#include "support/JackServer.h"

#include <benchmark/benchmark.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
constexpr int noteCount = 10000;
constexpr int period = 128;

// The index a note-on stands for: its note number and velocity (1..127) together.
int indexOf (uint8_t note, uint8_t velocity) { return (velocity - 1) * 128 + note; }
std::vector<uint8_t> noteFor (int i) { return { 0x90, (uint8_t) (i % 128), (uint8_t) (1 + i / 128) }; }

// A JACK client that runs the engine's audio callback once per period.
struct EngineDriver
{
    explicit EngineDriver (HostEngine& e) : engine (e) {}
    HostEngine& engine;
    jack_client_t* client = nullptr;
    std::vector<float> left = std::vector<float> (4096), right = std::vector<float> (4096);
    std::vector<int64_t> arrivedAt = std::vector<int64_t> ((size_t) noteCount, -1);
    std::atomic<int> arrived { 0 };

    bool open (const juce::String& server)
    {
        jack_status_t status {};
        client = jack_client_open ("orvbench-engine", (jack_options_t) (JackNoStartServer | JackServerName), &status, server.toRawUTF8());
        if (client == nullptr)
            return false;
        jack_set_process_callback (client, [] (jack_nframes_t n, void* self) { static_cast<EngineDriver*> (self)->process (n); return 0; }, this);
        return jack_activate (client) == 0;
    }
    ~EngineDriver()
    {
        if (client != nullptr)
        {
            jack_deactivate (client);
            jack_client_close (client);
        }
    }

    void process (jack_nframes_t n)
    {
        const auto blockStart = (int64_t) jack_last_frame_time (client);
        float* outs[2] = { left.data(), right.data() };
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outs, 2, (int) n, {});
        for (int i = 0; i < engine.live().trackEventCount(); ++i)
        {
            const auto& e = engine.live().trackEvents()[i];
            if ((e.bytes[0] & 0xF0) != 0x90)
                continue;
            const int index = indexOf (e.bytes[1], e.bytes[2]);
            if (index >= 0 && index < noteCount && arrivedAt[(size_t) index] < 0)
            {
                arrivedAt[(size_t) index] = blockStart;
                arrived.fetch_add (1, std::memory_order_release);
            }
        }
    }
};

void BM_MidiInputToEngineBlock (benchmark::State& state)
{
    using namespace orvantix::test;
    if (! JackServer::toolsAvailable())
    {
        state.SkipWithError ("jackd is not installed");
        return;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    const auto serverName = uniqueJackServerName ("bench");
    JackServer server;
    server.synchronous = true;
    if (! server.start (serverName, 0, 48000, period))
    {
        state.SkipWithError ("the JACK server did not start");
        return;
    }
    ::setenv ("JACK_DEFAULT_SERVER", serverName.toRawUTF8(), 1);

    for (auto _ : state)
    {
        JackMidiPeer peer ("orvbench");
        if (! peer.open (serverName))
        {
            state.SkipWithError ("the peer did not open");
            return;
        }
        auto engine = std::make_unique<HostEngine>();
        engine->prepareTransport (48000.0, 4096);
        engine->live().setTestTone (true, -90.0f, 440.0f);   // the callback runs its MIDI steps
        engine->setMidiPrefs (juce::JSON::parse (R"({"inputPorts":[{"id":"orvbench:out","track":true}]})"));
        {
            auto driverOwner = std::make_unique<EngineDriver> (*engine);
            auto& driver = *driverOwner;
            if (! driver.open (serverName))
            {
                state.SkipWithError ("the engine's client did not open");
                return;
            }
            // A new connection joins JACK's graph a few periods later: wait until a note passes.
            engine->midi().setLearnArmed (true);
            if (! peer.sendUntil ({ 0xB0, 119, 0 }, [&] { return engine->midi().learnedSourceNow().isNotEmpty(); }))
            {
                state.SkipWithError ("no MIDI reached the engine");
                return;
            }
            engine->midi().setLearnArmed (false);

            const uint64_t start = peer.frameTime() + 4 * period;
            std::vector<uint64_t> sentAt ((size_t) noteCount);
            for (int i = 0; i < noteCount; ++i)
            {
                sentAt[(size_t) i] = start + (uint64_t) i * period + (uint64_t) ((i * 37) % period);
                peer.sendAt (sentAt[(size_t) i], noteFor (i));
            }
            // Until every note arrived, or none did for two seconds after the last was due (a note
            // whose period JACK skipped on a loaded machine never comes).
            const double expectedSeconds = noteCount * (double) period / 48000.0;
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds ((int) (expectedSeconds * 1000.0));
            int seen = -1;
            auto lastProgress = std::chrono::steady_clock::now();
            while (driver.arrived.load() < noteCount)
            {
                const auto now = std::chrono::steady_clock::now();
                if (driver.arrived.load() != seen)
                {
                    seen = driver.arrived.load();
                    lastProgress = now;
                }
                else if (now > due && now - lastProgress > std::chrono::seconds (2))
                    break;
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }

            std::vector<double> latencyMs;
            for (int i = 0; i < noteCount; ++i)
                if (driver.arrivedAt[(size_t) i] >= 0)
                    latencyMs.push_back ((double) (driver.arrivedAt[(size_t) i] - (int64_t) sentAt[(size_t) i]) * 1000.0 / 48000.0);
            driverOwner.reset();   // the engine's client closes before the engine goes

            if (latencyMs.empty())
            {
                state.SkipWithError ("no note arrived");
                return;
            }
            double sum = 0.0;
            for (double l : latencyMs)
                sum += l;
            const double mean = sum / (double) latencyMs.size();
            double squares = 0.0;
            for (double l : latencyMs)
                squares += (l - mean) * (l - mean);
            std::sort (latencyMs.begin(), latencyMs.end());
            auto percentile = [&] (double p) { return latencyMs[(size_t) std::min ((double) latencyMs.size() - 1, p * (double) latencyMs.size())]; };
            state.counters["notes_arrived"] = (double) latencyMs.size();
            state.counters["latency_mean_ms"] = mean;
            state.counters["latency_p50_ms"] = percentile (0.50);
            state.counters["latency_p99_ms"] = percentile (0.99);
            state.counters["latency_min_ms"] = latencyMs.front();
            state.counters["latency_max_ms"] = latencyMs.back();
            state.counters["jitter_stddev_ms"] = std::sqrt (squares / (double) latencyMs.size());
            state.counters["period_ms"] = period * 1000.0 / 48000.0;
        }
        engine.reset();
        DeferredDeleteQueue::instance().flushAll();
    }
}
BENCHMARK (BM_MidiInputToEngineBlock)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

// The capture buffer's work in one audio block of `events` MIDI events.
void BM_CaptureFeedBlock (benchmark::State& state)
{
    MidiCaptureBuffer capture;
    const int events = (int) state.range (0);
    juce::MidiBuffer block;
    for (int i = 0; i < events; ++i)
    {
        // Pairs of note-on and note-off: every pair completes a note, so the 512-note limit is reached and kept.
        const uint8_t m[3] = { (uint8_t) (i % 2 == 0 ? 0x90 : 0x80), (uint8_t) ((i / 2) % 128), 100 };
        block.addEvent (m, 3, 0);
    }
    for (auto _ : state)
    {
        capture.feedBlock (block, 512.0 / 48000.0 * 2.0, 0.0, true, 512);
        benchmark::ClobberMemory();
    }
    state.counters["events_per_block"] = events;
}
BENCHMARK (BM_CaptureFeedBlock)->Arg (0)->Arg (2)->Arg (16)->Arg (128);
} // namespace

BENCHMARK_MAIN();
