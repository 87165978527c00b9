// Writing a reply line: the envelope's own writer (ControlServer::makeOk) against the framework's JSON writer on the
// same payload, a parameter list of 1,000 to 100,000 entries. Both should take time in proportion to the reply's
// length; a writer that grows its text by each append's few bytes falls behind more the longer the reply.

#include "control/ControlServer.h"

#include <benchmark/benchmark.h>

namespace
{
juce::var parameterList (int count)
{
    juce::Array<juce::var> params;
    for (int i = 0; i < count; ++i)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty ("id", "param" + juce::String (i));
        p->setProperty ("name", "Parameter " + juce::String (i));
        p->setProperty ("value", (double) i / (double) count);
        p->setProperty ("automatable", i % 2 == 0);
        params.add (juce::var (p));
    }
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("params", params);
    return juce::var (payload);
}

void envelopeWriter (benchmark::State& state)
{
    const auto payload = parameterList ((int) state.range (0));
    size_t bytes = 0;
    for (auto _ : state)
    {
        const auto line = orvantix::ControlServer::makeOk (payload, juce::var (7));
        bytes = line.getNumBytesAsUTF8();
        benchmark::DoNotOptimize (line);
    }
    state.SetBytesProcessed ((int64_t) (bytes * (size_t) state.iterations()));
}

// The peer: the framework's writer, which grows its stream geometrically.
void frameworkWriter (benchmark::State& state)
{
    const auto payload = parameterList ((int) state.range (0));
    size_t bytes = 0;
    for (auto _ : state)
    {
        const auto line = juce::JSON::toString (payload, true, 15);
        bytes = line.getNumBytesAsUTF8();
        benchmark::DoNotOptimize (line);
    }
    state.SetBytesProcessed ((int64_t) (bytes * (size_t) state.iterations()));
}
} // namespace

BENCHMARK (envelopeWriter)->Arg (1000)->Arg (10000)->Arg (100000)->Unit (benchmark::kMillisecond);
BENCHMARK (frameworkWriter)->Arg (1000)->Arg (10000)->Arg (100000)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
