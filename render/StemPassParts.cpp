// A render worker's own parts for stems beside the render thread (see the header).
#include "render/StemPassParts.h"

#include "hosting/PluginBridge.h"
#include "mix/PathDelays.h"

#include <algorithm>
#include <cstring>

StemPassParts::StemPassParts (int midiBufferBytes, int outputChannels, const std::atomic<bool>& rendering)
    : playHead (transport, rendering),
      chains (midiBufferBytes),
      scratch (outputChannels, midiBufferBytes),
      blockParts { transport, automation, chains, scratch, settings, blockMidi, nullptr, nullptr }
{
    blockMidi.ensureSize ((size_t) midiBufferBytes);
    // A worker's pass is one track's: its tracks never go to workers of their own.
    chains.setRenderWorkers (0);
}

StemPassParts::~StemPassParts()
{
    // The registry goes before the copies it names; both on this thread, where no block runs any longer.
    passRegistry.entries.clear();
    copies.clear();
}

void StemPassParts::prepare (const Source& source)
{
    const auto& from = source.transport;
    transport.setSampleRate (from.sampleRate());
    transport.setBlockSize (from.blockSize());
    transport.setTempo (source.start.tempo);
    transport.setTimeSigNumerator (source.start.timeSigNumerator);
    transport.setTimeSigDenominator (source.start.timeSigDenominator);
    transport.setLooping (from.looping());
    transport.setLoopStartBeat (from.loopStartBeat());
    transport.setLoopEndBeat (from.loopEndBeat());
    transport.setArrangementBeats (from.arrangementBeats());
    transport.setPlaying (false);
    pass.holdTransport (source.start);

    automation.install (source.session);
    automation.setMidiEnvelopeAutoReset (source.automation.midiEnvelopeAutoReset());

    // The delay compensation as the engine's chains have it: the same rings, path latencies and path delay lines.
    // Without an engine latency no track is delayed, and the rings (some 17 MB) are left unmade.
    const auto& delays = source.chains.delays();
    chains.prepare (source.capacity, source.chains.engineLatency() > 0 ? delays.ringLength : 0);
    chains.setEngineLatency (source.chains.engineLatency());
    for (int t = 0; t < MixerGraph::trackRings; ++t)
        chains.delays().pathLatency[t].store (delays.pathLatency[t].load (std::memory_order_relaxed), std::memory_order_relaxed);
    if (const auto* amounts = delays.publishedPathAmounts(); amounts != nullptr && amounts->any())
        chains.delays().publishPathDelays (std::make_shared<PathDelays> (*amounts));
    scratch.prepare (source.capacity);
    std::memcpy (passRegistry.noteTarget, source.registry.noteTarget, sizeof (passRegistry.noteTarget));
}

juce::String StemPassParts::devicesFor (const std::vector<std::string>& ids, const RtPluginRegistry& source)
{
    passRegistry.entries.clear();
    for (const auto& id : ids)
    {
        // The device the chains' look-up finds for the id, under the id it has in the registry.
        const char* key = id.empty() ? "editor" : id.c_str();
        auto* original = TrackChains::findDevice (source, key);
        if (original == nullptr || std::any_of (passRegistry.entries.begin(), passRegistry.entries.end(),
                                                [&] (const auto& e) { return RtFixedId::equals (e.id, key); }))
            continue;   // a chain that names no loaded device runs without it, here as on the render thread
        auto& copy = copies[key];
        if (copy == nullptr)
        {
            auto made = std::make_shared<PluginBridge>();
            if (auto error = made->loadCopyOf (*original, &playHead); error.isNotEmpty())
            {
                copies.erase (key);
                return error;
            }
            copy = std::move (made);
        }
        RtPluginRegistry::Entry entry;
        RtFixedId::assign (entry.id, key);
        entry.bridge = copy;
        passRegistry.entries.push_back (std::move (entry));
    }
    std::stable_sort (passRegistry.entries.begin(), passRegistry.entries.end(), [] (const auto& a, const auto& b) {
        return std::strncmp (a.id, b.id, RtFixedId::fieldBytes) < 0;
    });
    return {};
}
