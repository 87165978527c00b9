#pragma once
// Message thread, inside a publication: a complex-bake clip stretched offline, once, to exactly its length at the
// session rate, so that it then plays as a plain read.

#include "playback/RtGraph.h"
#include "playback/SampleStore.h"

#include <JuceHeader.h>
#include <memory>
#include <vector>

namespace StretchEngine
{

// Everything a bake's result depends on besides the audio itself.
struct BakeParams
{
    double lengthBeats = 0.0;  // after the clip's extension to its envelopes
    double offsetBeats = 0.0;
    bool warped = false;
    int32_t markerCount = 0;
    RtWarpMarker markers[RtClipView::maxMarkers] {}; // sorted by beat
    float pitchCoarse = 0.0f, pitchFine = 0.0f;
    float complexProFormants = 0.5f, complexProEnvelope = 1.0f;
    bool hiQ = false;          // the very-high-quality rate conversion
    double bpm = 120.0;
    double sessionRate = 48000.0;

    bool operator== (const BakeParams& other) const noexcept;
    bool operator!= (const BakeParams& other) const noexcept { return ! (*this == other); }
};

// Where the audio comes from: the asset's whole buffer when it is resident, else the file, of which only the span
// the clip plays is decoded.
struct BakeSource
{
    std::shared_ptr<const SampleStore::Asset> asset; // may be null: then the file alone
    juce::File file;
    juce::AudioFormatManager* formats = nullptr;
};

// The frames of the source a bake covers, at the source's own rate.
struct BakeSpan
{
    int64_t start = 0, end = 0;
};

// Longest source span one bake takes (8 minutes at 48 kHz): bounds the memory and time of one bake.
constexpr int64_t maxBakeSpanFrames = 23040000;

// N: the output frames of a bake, max(1, round(lengthBeats x frames per beat)) at the session rate.
int64_t bakedFrames (double lengthBeats, double bpm, double sessionRate) noexcept;

// Bakes a clip: empty on success, with `out` holding exactly N frames, or with `out` null when there is nothing
// to bake (unwarped, untransposed and within 0.2 % of its length: the clip plays its file directly). A source at
// another rate than the session's is converted first, so the clip keeps its pitch and speed. Otherwise the error
// that ends the publication ("stretch: ...").
juce::String bakeComplex (const BakeParams& params, const BakeSource& source,
                          std::shared_ptr<const juce::AudioBuffer<float>>& out);

// The same on audio already in memory at sourceRate (tests and callers that hold the audio).
juce::String bakeComplex (const BakeParams& params, const juce::AudioBuffer<float>& audio, double sourceRate,
                          bool hiQ, std::shared_ptr<const juce::AudioBuffer<float>>& out);

// The bake inputs of a clip view under construction (its length already extended to its envelopes, its markers
// sorted), for a session at bpm and sessionRate.
BakeParams bakeParamsOf (const RtClipView& view, bool hiQ, double bpm, double sessionRate) noexcept;

// Hands baked audio to the clip view: the graph keeps the buffer, and the view reads it from the clip start at the
// session rate, without offset or markers.
void adoptBake (RtClipView& view, RtGraph& graph, std::shared_ptr<const juce::AudioBuffer<float>> audio,
                double sessionRate);

// The bakes of the published graph, so that a republication in which a clip's bake inputs did not change (a mixer
// edit, say) reuses the baked audio instead of stretching it again. Message thread, under the publish mutex.
class BakeCache
{
public:
    // A publication starts: what it does not use again is dropped when it is committed.
    void begin();
    // The bake for these inputs: reused when the last committed publication (or this one) made it, else baked
    // now. Same results as bakeComplex.
    juce::String bake (const BakeParams& params, const BakeSource& source,
                       std::shared_ptr<const juce::AudioBuffer<float>>& out);
    // The publication was swapped in: only its bakes are kept.
    void commit();
    // The publication failed: the published graph's bakes stay.
    void abandon();

    int bakesRun() const noexcept { return runs; }
    size_t size() const noexcept { return current.size(); }

private:
    struct Entry
    {
        BakeParams params;
        const SampleStore::Asset* asset = nullptr;
        juce::String path;
        int64_t sourceFrames = 0;
        double sourceRate = 0.0;
        int64_t modified = 0;
        std::shared_ptr<const juce::AudioBuffer<float>> audio; // null: nothing to bake
    };
    static Entry identify (const BakeParams& params, const BakeSource& source);
    static bool same (const Entry& a, const Entry& b) noexcept;

    std::vector<Entry> current, pending;
    int runs = 0;
};

} // namespace StretchEngine
