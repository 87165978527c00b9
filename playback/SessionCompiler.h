#pragma once
// Message thread: turns a checked session into the real-time graph the audio thread plays. Every id becomes an
// index, every routing word a code, every sample file an asset the graph keeps alive.

#include "playback/RtGraph.h"
#include "playback/SampleStore.h"
#include "session/SessionIR.h"

#include <JuceHeader.h>
#include <functional>
#include <memory>

namespace SessionCompiler
{

// What the compiler needs from the clip scheduler.
struct Sources
{
    // The asset of an absolute sample path, opened or found in the store; null when the file cannot be opened
    // (its clips are then left out of the graph).
    std::function<std::shared_ptr<SampleStore::Asset> (const juce::String& absolutePath)> openAsset;
    // Renders a complex-bake clip offline into a buffer the graph keeps; its error text ends the publication.
    // Without one, a complex-bake clip ends the publication with a "not available yet" text.
    std::function<juce::String (const SessionAudioClipIR& clip, RtClipView& view, RtGraph& graph)> bakeComplex;
    // The store's read-miss counter, which the graph's readers increment.
    std::atomic<unsigned long long>* missCounter = nullptr;
};

// A clip's sample path made absolute (relative paths from the working directory, a leading "~" from home).
juce::String absoluteSamplePath (const juce::String& path);

// The warp mode a clip's warpMode text names (trimmed, any case; unknown words: varispeed).
StretchEngine::Mode warpModeOf (const juce::String& warpMode);
// Whether the text names a warp mode ("repitch" or one of the stretch modes, with their other spellings), not a
// word that plays as "repitch" only because it is unknown.
bool isKnownWarpMode (const juce::String& warpMode);
// Whether a clip of that mode plays through a stretch voice.
bool usesStretchVoice (StretchEngine::Mode mode);

// Whether a track's clips are sample clips the graph plays (audio tracks; MIDI and return tracks never play them),
// and whether one clip is to be loaded.
bool playsAudioClips (const SessionTrackIR& track);
bool clipIsLoaded (const SessionAudioClipIR& clip);

// Fills `graph` (which must be fresh) from the session; empty on success, else the error that ends the
// publication ("set_session: ... exceeds limit (...)" or a bake error). The session has passed its limit checks.
juce::String compile (const SessionIR& session, const Sources& sources, RtGraph& graph);

} // namespace SessionCompiler
