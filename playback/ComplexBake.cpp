// Message thread, inside a publication.
#include "playback/ComplexBake.h"

#include "playback/SoxrConvert.h"
#include "playback/StretchEngine.h"
#include "playback/WarpMap.h"

#include <cmath>
#include <map>

namespace StretchEngine
{

namespace
{
// The source frame (at `rate`) of a clip-local beat: offset at the session tempo, or the markers' seconds.
// No range test: beats before the file give negative frames.
double sourcePosition (const BakeParams& p, double beat, double rate) noexcept
{
    // The floor of 1 bpm keeps the divisions below finite for a zero or negative tempo; 120 bpm
    // gives 2 beats per second.
    const double bps = std::fmax (p.bpm, 1.0) / 60.0;
    // One marker alone gives no slope between beats and seconds, so such a clip is placed by the
    // session tempo.
    if (p.warped && p.markerCount >= 2)
        return WarpMap::markerSeconds (p.markers, p.markerCount, beat + p.offsetBeats) * rate;
    // Offset 4 and beat 2 at 120 bpm make 2 s + 1 s, so frame 144000 at 48 kHz.
    return (p.offsetBeats / bps + beat / bps) * rate;
}

// Hands over each marker inside the clip with its clip-local beat. planBake widens the source span
// with them and stretchSpan pins the stretch to them, so both must see the same set.
template <typename Each>
void forEachUsedMarker (const BakeParams& p, Each&& each)
{
    if (! p.warped || p.markerCount < 2)
        return;
    // The cap keeps the loop inside the fixed marker array whatever the count says. The small
    // tolerance lets a marker on the clip's first or last beat through despite rounding.
    for (int i = 0; i < std::min<int> (p.markerCount, RtClipView::maxMarkers); ++i)
        if (const double b = p.markers[i].beat - p.offsetBeats; b >= -1.0e-6 && b <= p.lengthBeats + 1.0e-6)
            each (p.markers[i], b);
}

// What planBake settles from lengths and rates alone and stretchSpan then carries out. With
// `needed` false the bake succeeds without producing audio.
struct Plan
{
    // Half-open: `end` is one past the last frame.
    BakeSpan span;
    int64_t outputFrames = 0; // N
    double pitch = 1.0;       // P
    bool needed = true;
};

// Steps that need only the source's length and rate, so that nothing is decoded for a bake that would fail or
// that needs no audio at all.
juce::String planBake (const BakeParams& p, int64_t sourceFrames, double sourceRate, Plan& plan)
{
    // Written as a negated comparison so that a NaN length is refused as well.
    if (sourceFrames < 2 || ! (p.lengthBeats > 0.0) || ! std::isfinite (p.lengthBeats))
        return "stretch: invalid source/length";
    if (! (sourceRate > 0.0) || ! (p.sessionRate > 0.0))
        return "stretch: invalid sample rate";

    plan.outputFrames = bakedFrames (p.lengthBeats, p.bpm, p.sessionRate);

    // The markers may place the clip's end before its start in the file, so the two positions are
    // ordered first. Markers in between can reach beyond both and widen the span further.
    const double p0 = sourcePosition (p, 0.0, sourceRate), p1 = sourcePosition (p, p.lengthBeats, sourceRate);
    double lo = std::fmin (p0, p1), hi = std::fmax (p0, p1);
    forEachUsedMarker (p, [&] (const RtWarpMarker& m, double) {
        lo = std::fmin (lo, m.seconds * sourceRate);
        hi = std::fmax (hi, m.seconds * sourceRate);
    });
    // Both limits must be finite before they are cast to integers.
    if (! std::isfinite (lo) || ! std::isfinite (hi))
        return "stretch: empty source span";
    // Rounds outwards and adds a frame, then cuts to the file: positions 10.2 to 20.5 give start
    // 10 and end 22. What the clip asks for outside the file is not part of the span.
    plan.span.start = (int64_t) std::fmax (std::floor (lo), 0.0);
    plan.span.end = (int64_t) std::fmin (std::ceil (hi) + 1.0, (double) sourceFrames);
    if (plan.span.start + 1 >= plan.span.end)
        return "stretch: empty source span";

    const int64_t frames = plan.span.end - plan.span.start;
    const double atSessionRate = (double) frames * p.sessionRate / sourceRate;
    // Tested at both rates, because conversion can enlarge the audio: 22000000 frames at 44.1 kHz
    // pass the first test but become about 47.9 million at 96 kHz. Together with the ratio limit
    // below, this also keeps the later casts of frame counts to int in range.
    if (frames > maxBakeSpanFrames || atSessionRate > (double) maxBakeSpanFrames)
        return "stretch: source too long for offline bake";

    // Output length over source length, both at the session rate: 4 beats at 120 bpm are 96000
    // frames at 48 kHz, and markers that spread them over one second of audio give a ratio of
    // about 2.
    const double ratio = (double) plan.outputFrames / atSessionRate;
    if (! std::isfinite (ratio) || ratio > 20.0 || ratio < 0.05)
        return "stretch: time ratio out of range";

    plan.pitch = pitchRatio (p.pitchCoarse, p.pitchFine);
    // A warped clip is baked even at a ratio near 1, since its markers can bend time inside an
    // unchanged total length.
    plan.needed = ! (! (p.warped && p.markerCount >= 2) && std::abs (ratio - 1.0) < 0.002
                     && std::abs (plan.pitch - 1.0) < 0.002);
    return {};
}

// Stretches the span (decoded at sourceRate) to the plan's N frames at the session rate.
juce::String stretchSpan (const BakeParams& p, const Plan& plan, const juce::AudioBuffer<float>& decoded,
                          double sourceRate, bool hiQ, std::shared_ptr<const juce::AudioBuffer<float>>& out)
{
    // Points at the decoded audio or at the converted copy, which `converted` keeps alive until
    // the stretch is done.
    const juce::AudioBuffer<float>* span = &decoded;
    std::shared_ptr<juce::AudioBuffer<float>> converted;
    if (std::abs (sourceRate - p.sessionRate) > SampleStore::rateTolerance)
    {
        juce::String error;
        converted = SoxrConvert::resamplePlanar (decoded, sourceRate, p.sessionRate, &error, hiQ);
        if (converted == nullptr)
            return error.isNotEmpty() ? error : juce::String ("stretch: soxr failed");
        span = converted.get();
    }
    const int frames = span->getNumSamples();
    const auto n = (int) plan.outputFrames;
    if (frames < 1)
        return "stretch: empty source span";
    // Worked out again from the frames really there after conversion, whose number can differ
    // slightly from the plan's estimate.
    const double ratio = (double) n / frames;
    if (! std::isfinite (ratio) || ratio > 20.0 || ratio < 0.05)
        return "stretch: time ratio out of range";

    // Source frame to output frame, both at the session rate. The map keeps the source frames in
    // ascending order, which the check for backward runs relies on.
    std::map<size_t, size_t> keyFrames;
    if (p.warped && p.markerCount >= 2 && n >= 2 && frames >= 2)
    {
        const double framesPerBeat = p.sessionRate / (std::fmax (p.bpm, 1.0) / 60.0);
        // Takes span frames at the source rate to frames of the converted audio, about 1.088 from
        // 44.1 to 48 kHz, so that source frame 44100 of the span lands near 48000.
        const double scale = (double) frames / (double) (plan.span.end - plan.span.start);
        auto add = [&] (double beat) {
            beat = std::clamp (beat, 0.0, p.lengthBeats);
            const double q = (sourcePosition (p, beat, sourceRate) - (double) plan.span.start) * scale;
            // A beat that falls outside the decoded span has no frame to be pinned to. It is left
            // out rather than moved to the edge, where it would pull the audio to the wrong time.
            if (q < 0.0 || q > frames - 1)
                return;
            const auto key = (size_t) std::clamp<double> (std::round (q), 0.0, frames - 1);
            // A later point replaces an earlier one on the same source frame, so markers, added
            // after the two ends, win over them.
            keyFrames[key] = (size_t) std::clamp<double> (std::round (beat * framesPerBeat), 0.0, n - 1);
        };
        add (0.0);
        add (p.lengthBeats);
        forEachUsedMarker (p, [&] (const RtWarpMarker&, double beat) { add (beat); });
        // A map that runs backwards cannot be followed: the stretch is then uniform.
        size_t previous = 0;
        bool first = true;
        for (const auto& [key, value] : keyFrames)
        {
            // Equal output frames are accepted; only a step back, such as 48000 followed by 24000,
            // discards the map.
            if (! first && value < previous)
            {
                keyFrames.clear();
                break;
            }
            previous = value;
            first = false;
        }
        // The two ends follow from the time ratio; given as key frames as well they leave the library a last
        // segment without length, which it cannot stretch (it then ignores the ratio altogether).
        if (auto start = keyFrames.find (0); start != keyFrames.end() && start->second == 0)
            keyFrames.erase (start);
        // Only a point that joins both last frames goes. One that pins the last source frame to an
        // earlier output frame carries timing of its own and stays.
        if (auto last = keyFrames.find ((size_t) frames - 1); last != keyFrames.end() && last->second == (size_t) n - 1)
            keyFrames.erase (last);
    }

    if (! (std::isfinite (plan.pitch) && plan.pitch > 0.0))
        return "stretch: invalid pitch scale";

    juce::AudioBuffer<float> stretched;
    juce::String error;
    if (! runRubberBandOffline (*span, p.sessionRate, ratio, plan.pitch, p.complexProFormants, p.complexProEnvelope,
                                keyFrames, stretched, error))
        return error.isNotEmpty() ? error : juce::String ("stretch: rubberband failed");

    // The result has exactly N frames whatever the stretcher returned: a shorter output is
    // followed by silence, a longer one is cut.
    auto result = std::make_shared<juce::AudioBuffer<float>> (stretched.getNumChannels(), n);
    result->clear();
    const int copied = std::min (stretched.getNumSamples(), n);
    for (int c = 0; c < stretched.getNumChannels(); ++c)
        result->copyFrom (c, 0, stretched, c, 0, copied);
    out = std::move (result);
    return {};
}
} // namespace

// Compares exactly, without tolerance: a tiny difference costs another bake, whereas a tolerance
// could reuse audio made for other values.
bool BakeParams::operator== (const BakeParams& o) const noexcept
{
    if (lengthBeats != o.lengthBeats || offsetBeats != o.offsetBeats || warped != o.warped
        || markerCount != o.markerCount || pitchCoarse != o.pitchCoarse || pitchFine != o.pitchFine
        || complexProFormants != o.complexProFormants || complexProEnvelope != o.complexProEnvelope || hiQ != o.hiQ
        || bpm != o.bpm || sessionRate != o.sessionRate)
        return false;
    // Entries past the count take no part in a bake, so differences there do not matter.
    for (int i = 0; i < std::clamp<int> (markerCount, 0, RtClipView::maxMarkers); ++i)
        if (markers[i].beat != o.markers[i].beat || markers[i].seconds != o.markers[i].seconds)
            return false;
    return true;
}

// 4 beats at 120 bpm and 48 kHz give 4 x 24000 = 96000 frames. A length that rounds to zero still
// gives one.
int64_t bakedFrames (double lengthBeats, double bpm, double sessionRate) noexcept
{
    const double framesPerBeat = sessionRate / (std::fmax (bpm, 1.0) / 60.0);
    return std::max<int64_t> (1, (int64_t) std::llround (lengthBeats * framesPerBeat));
}

juce::String bakeComplex (const BakeParams& params, const juce::AudioBuffer<float>& audio, double sourceRate,
                          bool hiQ, std::shared_ptr<const juce::AudioBuffer<float>>& out)
{
    // Cleared first, so that neither an error nor a clip that needs no bake leaves the caller with
    // an earlier buffer.
    out.reset();
    Plan plan;
    // A buffer without channels counts as zero frames, which planBake refuses. When no bake is
    // needed, the error returned here is empty, which with a null `out` means success.
    if (auto error = planBake (params, audio.getNumChannels() > 0 ? audio.getNumSamples() : 0, sourceRate, plan);
        error.isNotEmpty() || ! plan.needed)
        return error;
    const auto frames = (int) (plan.span.end - plan.span.start);
    juce::AudioBuffer<float> span (audio.getNumChannels(), frames);
    for (int c = 0; c < audio.getNumChannels(); ++c)
        span.copyFrom (c, 0, audio, c, (int) plan.span.start, frames);
    return stretchSpan (params, plan, span, sourceRate, hiQ, out);
}

juce::String bakeComplex (const BakeParams& params, const BakeSource& source,
                          std::shared_ptr<const juce::AudioBuffer<float>>& out)
{
    out.reset();
    std::shared_ptr<const juce::AudioBuffer<float>> whole;
    double wholeRate = 0.0;
    juce::File file = source.file;
    if (source.asset != nullptr)
    {
        // The lock is held just long enough to copy the pointer, rate and path. The shared pointer
        // then keeps the buffer alive through the long stretch, which runs unlocked.
        const juce::SpinLock::ScopedLockType hold (source.asset->lock);
        if (source.asset->wholeResident && source.asset->whole != nullptr)
        {
            whole = source.asset->whole;
            wholeRate = source.asset->playRate > 0.0 ? source.asset->playRate : params.sessionRate;
        }
        // The asset's own path takes precedence over the file given in the source.
        file = juce::File (source.asset->path);
    }
    if (whole != nullptr)
        return bakeComplex (params, *whole, wholeRate, params.hiQ, out);

    // Without a format manager the reader stays null and the bake ends with the same error as an
    // undecodable file.
    std::unique_ptr<juce::AudioFormatReader> reader (source.formats != nullptr ? source.formats->createReaderFor (file)
                                                                               : nullptr);
    if (reader == nullptr)
        return "stretch: could not decode " + file.getFullPathName();
    if (reader->lengthInSamples <= 0)
        return "stretch: empty sample";
    const double rate = reader->sampleRate > 0.0 ? reader->sampleRate : SampleStore::defaultSampleRate;

    // Only the span the clip plays is decoded, and only once the span is known to be within the limit.
    Plan plan;
    // Planned from the reader's length and rate before the span buffer is allocated, so an
    // oversized span costs no memory.
    if (auto error = planBake (params, reader->lengthInSamples, rate, plan); error.isNotEmpty() || ! plan.needed)
        return error;
    const auto frames = (int) (plan.span.end - plan.span.start);
    juce::AudioBuffer<float> span (juce::jmax (1, (int) reader->numChannels), frames);
    span.clear();
    if (! reader->read (&span, 0, frames, plan.span.start, true, true))
        return "stretch: could not decode " + file.getFullPathName();
    return stretchSpan (params, plan, span, rate, params.hiQ, out);
}

BakeParams bakeParamsOf (const RtClipView& view, bool hiQ, double bpm, double sessionRate) noexcept
{
    BakeParams p;
    p.lengthBeats = view.lengthBeats;
    p.offsetBeats = view.offsetBeats;
    // Settles the warp state once: an unwarped clip gets no markers at all, so leftover markers in
    // the view cannot make two equal bakes compare as different.
    p.warped = view.warped && view.markerCount >= 2;
    p.markerCount = p.warped ? std::min<int32_t> (view.markerCount, RtClipView::maxMarkers) : 0;
    std::copy (view.markers, view.markers + p.markerCount, p.markers);
    p.pitchCoarse = view.pitchCoarse;
    p.pitchFine = view.pitchFine;
    p.complexProFormants = view.complexProFormants;
    p.complexProEnvelope = view.complexProEnvelope;
    p.hiQ = hiQ;
    p.bpm = bpm;
    p.sessionRate = sessionRate;
    return p;
}

void adoptBake (RtClipView& view, RtGraph& graph, std::shared_ptr<const juce::AudioBuffer<float>> audio,
                double sessionRate)
{
    // With nothing baked the view is left as it was and goes on reading its file.
    if (audio == nullptr || audio->getNumChannels() < 1)
        return;
    // The view holds bare pointers into the samples; the reference pushed onto the graph's buffers
    // at the end keeps them valid as long as the graph lives. Mono audio serves both sides.
    view.bakedL = audio->getReadPointer (0);
    view.bakedR = audio->getReadPointer (audio->getNumChannels() > 1 ? 1 : 0);
    view.bakedLength = audio->getNumSamples();
    view.fileRate = sessionRate;
    view.baked = true;
    // Offset and markers are already worked into the baked audio; left in the view, they would be
    // applied a second time.
    view.warped = false;
    view.markerCount = 0;
    view.offsetBeats = 0.0;
    graph.buffers.push_back (std::move (audio));
}

//==============================================================================================================

BakeCache::Entry BakeCache::identify (const BakeParams& params, const BakeSource& source)
{
    // The asset pointer serves as an identity for comparison and is not followed later, so an
    // entry does not keep the asset alive.
    Entry e;
    e.params = params;
    e.asset = source.asset.get();
    if (source.asset != nullptr)
    {
        const juce::SpinLock::ScopedLockType hold (source.asset->lock);
        e.path = source.asset->path;
        e.sourceFrames = source.asset->lengthFrames;
        e.sourceRate = source.asset->playRate;
    }
    else
    {
        e.path = source.file.getFullPathName();
        // Without an asset the size in bytes stands in for the frame count, which spares opening
        // the file; the rate stays 0.
        e.sourceFrames = source.file.getSize();
    }
    // Catches a file rewritten in place with the same path and length.
    e.modified = juce::File (e.path).getLastModificationTime().toMilliseconds();
    return e;
}

bool BakeCache::same (const Entry& a, const Entry& b) noexcept
{
    return a.params == b.params && a.asset == b.asset && a.path == b.path && a.sourceFrames == b.sourceFrames
        && a.sourceRate == b.sourceRate && a.modified == b.modified;
}

void BakeCache::begin()
{
    pending.clear();
}

juce::String BakeCache::bake (const BakeParams& params, const BakeSource& source,
                              std::shared_ptr<const juce::AudioBuffer<float>>& out)
{
    auto wanted = identify (params, source);
    // This publication's bakes are searched first, so clips with equal inputs share one buffer,
    // and an entry already carried over is not added again.
    for (const auto* list : { &pending, &current })
        for (const auto& e : *list)
            if (same (e, wanted))
            {
                // May be null: that a clip needs no bake is remembered like any other result.
                out = e.audio;
                // A bake taken from the published set has to be carried into the pending one, or
                // commit would drop it.
                if (list == &current)
                    pending.push_back (e);
                return {};
            }

    ++runs;
    // A failure is not stored, so the same inputs are tried again next time.
    if (auto error = bakeComplex (params, source, out); error.isNotEmpty())
        return error;
    wanted.audio = out;
    pending.push_back (std::move (wanted));
    return {};
}

void BakeCache::commit()
{
    // After the swap `pending` holds the previous publication's entries, and clearing it drops the
    // cache's references to them. Buffers a graph still holds live on.
    current.swap (pending);
    pending.clear();
}

void BakeCache::abandon()
{
    pending.clear();
}

} // namespace StretchEngine
