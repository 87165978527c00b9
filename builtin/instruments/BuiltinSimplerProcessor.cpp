// Audio thread: processBlock; message thread: construction, state and file loading.
#include "builtin/instruments/BuiltinSimplerProcessor.h"
#include "builtin/common/BuiltinMidiEvents.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinState.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"
#include "platform/RtRealtimeProbes.h"

#include <cmath>

using namespace BuiltinParams;
using namespace BuiltinOscillators;

namespace
{
// Beyond any file the device takes: keeps rate · seconds well inside 64-bit frames.
constexpr double largestNumber = 1.0e9;

// Makes a number from a state document usable: an absent value, NaN or infinity becomes 0, and the
// rest is clamped, so that later casts and rounding to integers stay in range.
double finiteNumber (const juce::var& value) noexcept
{
    const double x = value.isVoid() ? 0.0 : (double) value;
    return std::isfinite (x) ? juce::jlimit (-largestNumber, largestNumber, x) : 0.0;
}
} // namespace

BuiltinSimplerProcessor::BuiltinSimplerProcessor()
    : BuiltinPolyInstrument ("Simpler"),
      mode (addChoice (*this, "mode", "Mode", { "Classic", "One-Shot" }, 1)),
      attack (addFloat (*this, "attack", "Attack", 0.001f, 2.0f, 0.001f, 0.4f, 0.002f)),
      release (addFloat (*this, "release", "Release", 0.01f, 4.0f, 0.001f, 0.4f, 0.08f)),
      filter (addFloat (*this, "filter", "Filter", 40.0f, 16000.0f, 0.1f, 0.35f, 12000.0f)),
      volume (addVolume (-3.0f))
{
}

// Needs at least one zone, since it starts from the front one; processBlock calls it only when
// withSample is true.
const BuiltinSimplerProcessor::Zone& BuiltinSimplerProcessor::zoneFor (int n) const noexcept
{
    const Zone* best = &zones.front();
    for (const auto& z : zones)
    {
        if (z.note == n)
            return z;
        // The strict comparison keeps the earlier zone on a tie: with zones at 60 and 64, note 62
        // is 2 away from both and gets whichever is listed first.
        if (std::abs (z.note - n) < std::abs (best->note - n))
            best = &z;
    }
    return *best;
}

void BuiltinSimplerProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Tests the position in the constructor's choice list, so reordering the mode names would swap
    // the behaviours.
    const bool oneShot = index (mode) == 1;

    // Held until the function returns, because the render callbacks below read the sample and the
    // zones throughout the block.
    const juce::GenericScopedTryLock<juce::CriticalSection> hold (lock);
    if (! hold.isLocked())
    {
        // The state is being replaced: this block stays silent, but its note-offs and resets
        // still reach the voices (they need no zone), so that no note hangs. Its note-ons are lost.
        if (! buffer.hasBeenCleared())
            buffer.clear();
        if (RtRealtimeProbes::isAudioThread())
            RtRealtimeProbes::skippedNonessential().fetch_add (1, std::memory_order_relaxed);
        for (const auto m : midi)
            if (BuiltinMidiEvents::classify (m.data, m.numBytes) != BuiltinMidiEvents::Kind::noteOn)
                voices.apply (m.data, m.numBytes, builtinNoInitialiser);
        return;
    }

    const int64_t frames = sample.getNumSamples();
    const bool withSample = frames >= 1 && ! zones.empty();

    // Copies the zone's bounds into the voice, so a sounding note keeps the range it started with;
    // changed zones take effect from the next note-on.
    auto onNoteOn = [this, withSample] (BuiltinVoice& v, int n, float) {
        v.env = 0.001f;
        v.age = 0.0f;
        v.released = false;
        if (withSample)
        {
            const auto& z = zoneFor (n);
            v.position = (double) z.startFrame;
            v.phase = (float) z.startFrame;
            v.state1 = (float) z.endFrame; // exact: frames stay below 2^24
            v.state2 = 0.0f;
        }
        else
        {
            v.phase = 0.0f;
            v.phase2 = 0.0f;
        }
    };

    const float sr = (float) sampleRate;
    const auto env = BuiltinEnvelopes::Ar::make (get (attack), get (release), sampleRate);
    const float a = std::exp (-BuiltinFxMath::twoPiF * get (filter) / sr);
    const float outGain = 0.55f * BuiltinFxMath::dbToGain (get (volume));
    auto shape = [outGain] (float sum) { return std::tanh (outGain * sum); };

    if (withSample)
    {
        // File frames per output sample: a 44100 Hz file on a 48000 Hz device advances 0.91875
        // frames each time, which keeps its pitch. The note number plays no part.
        const double rate = fileRate > 0.0 && sampleRate > 0.0 ? fileRate / sampleRate : 1.0;
        const float* left = sample.getReadPointer (0);
        // A mono file feeds both sides from channel 0.
        const float* right = sample.getReadPointer (sample.getNumChannels() >= 2 ? 1 : 0);
        const double last = (double) (frames - 1);

        renderVoicesStereo (buffer, midi, onNoteOn, [&] (BuiltinVoice& v, bool& alive, float& l, float& r) {
            const double pos = v.position;
            // The end of the zone or of the file: a voice renders at most one sample past it.
            float target = oneShot ? 1.0f : (v.released ? 0.0f : 1.0f);
            // With an end frame of 1000 and a rate of 0.5, position 999.0 still plays and 999.5
            // ends. The second test stops at the file's last frame, which has no successor to
            // interpolate towards.
            if (pos >= (double) v.state1 - 0.5 || pos >= last)
            {
                if (oneShot || v.released)
                {
                    alive = false;
                    return;
                }
                // The next sample finds the voice still past the end and now released, so the
                // branch above stops it.
                v.released = true; // renders this one sample towards silence
                target = 0.0f;
            }
            alive = env.stepTowards (v, target);
            if (! alive)
                return;

            // The clamps matter when a shorter file was installed while the voice was sounding:
            // its position may then lie beyond the new sample, and the last frame is read instead.
            const int64_t i = juce::jlimit ((int64_t) 0, frames - 1, (int64_t) pos);
            const int64_t j = std::min (i + 1, frames - 1);
            const float t = juce::jlimit (0.0f, 1.0f, (float) (pos - (double) i));
            // Linear interpolation: position 10.25 takes 0.75 of frame 10 and 0.25 of frame 11.
            const float fromLeft = left[i] * (1.0f - t) + left[j] * t;
            const float fromRight = right[i] * (1.0f - t) + right[j] * t;
            const float mid = onePoleStep (v.state2, 0.5f * (fromLeft + fromRight), a);
            const float level = v.env * v.velocity;
            // The filter control acts only on the 0.15 share of the mono mix; the 0.85 share of
            // each side passes unfiltered.
            l = (0.85f * fromLeft + 0.15f * mid) * level;
            r = (0.85f * fromRight + 0.15f * mid) * level;

            // The position is kept in double because a float near ten million frames resolves only
            // whole frames and would round a step of 0.91875 to 1.
            v.position = pos + rate;
            v.phase = (float) v.position;
        }, shape);
        return;
    }

    renderVoices (buffer, midi, onNoteOn, [&] (BuiltinVoice& v, bool& alive) {
        float target = v.released ? 0.0f : 1.0f;
        if (oneShot)
        {
            // Without a sample, a one-shot note holds for 0.3 seconds whether or not its key is
            // up, then fades by the release.
            target = v.age < 0.3f ? 1.0f : 0.0f;
            if (v.age > 0.3f)
                v.released = true;
        }
        alive = env.stepTowards (v, target);
        if (! alive)
            return 0.0f;
        const float dt = noteFrequency ((float) v.note) / sr;
        advancePhase (v.phase, dt);
        advancePhase (v.phase2, dt);
        const float x = 0.7f * saw (v.phase, dt) + 0.3f * sine (v.phase2);
        return v.env * onePoleStep (v.state1, x, a) * v.velocity;
    }, shape);
}

void BuiltinSimplerProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto root = std::make_unique<juce::DynamicObject>();
    root->setProperty ("v", 2);
    root->setProperty ("params", builtinStateParams (*this));
    juce::Array<juce::var> zoneList;
    {
        // Held only while path and zones are copied, as an audio block that meets the lock is
        // silent. The derived frames are not saved; loading computes them again.
        const juce::ScopedLock hold (lock);
        root->setProperty ("path", path);
        for (const auto& z : zones)
        {
            auto zone = std::make_unique<juce::DynamicObject>();
            zone->setProperty ("note", z.note);
            zone->setProperty ("startSec", z.startSec);
            zone->setProperty ("endSec", z.endSec);
            zoneList.add (juce::var (zone.release()));
        }
    }
    root->setProperty ("zones", zoneList);
    // A file that did not load is kept by name, so that saving the session does not lose it.
    if (loadError.isNotEmpty())
    {
        auto error = std::make_unique<juce::DynamicObject>();
        error->setProperty ("path", failedPath);
        error->setProperty ("reason", loadError);
        root->setProperty ("loadError", juce::var (error.release()));
    }
    writeBuiltinStateText (juce::var (root.release()), destData);
}

// Data without a root object changes nothing. Otherwise parameters come first, then zones, then
// the file if one is needed, and last the zone frames, which depend on both zones and sample.
void BuiltinSimplerProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto parsed = parseBuiltinStateRoot (data, sizeInBytes);
    auto* root = parsed.getDynamicObject();
    if (root == nullptr)
        return;

    applyBuiltinStateParams (*this, root->getProperty ("params"));

    // Stays empty when the document has no zone array, which removes the held zones and leaves the
    // saw-and-sine voice.
    std::vector<Zone> fresh;
    if (const auto* list = root->getProperty ("zones").getArray())
        for (const auto& element : *list)
            if (auto* object = element.getDynamicObject())
            {
                Zone z;
                const double note = finiteNumber (object->getProperty ("note"));
                // Limited before the cast so the value fits an int: 60.9 becomes 60 and 200
                // becomes 127.
                z.note = (int) juce::jlimit (0.0, 127.0, std::trunc (note));
                z.startSec = std::max (0.0, finiteNumber (object->getProperty ("startSec")));
                const double end = finiteNumber (object->getProperty ("endSec"));
                // An end at or before the start is moved: start 2.0 with end 1.5 gives 2.001.
                z.endSec = end > z.startSec + 0.001 ? end : z.startSec + 0.001;
                fresh.push_back (z);
            }
    const auto newPath = root->getProperty ("path").toString();

    bool needsLoad = false;
    {
        const juce::ScopedLock hold (lock);
        // The old zones move into the local vector and are freed on return, after the lock is
        // released.
        std::swap (zones, fresh);
        // The same path with a sample already held is not decoded again; an empty path keeps the
        // held sample.
        needsLoad = newPath.isNotEmpty() && (newPath != path || sample.getNumSamples() == 0);
    }

    loadError = {};
    failedPath = {};
    if (needsLoad)
    {
        loadError = loadFile (newPath);
        if (loadError.isNotEmpty())
            failedPath = newPath;
    }

    // After a load that succeeded the frames were computed as the sample was installed.
    if (! needsLoad || loadError.isNotEmpty())
    {
        const juce::ScopedLock hold (lock);
        // After a failed load the earlier sample and rate are still held, so the new zones are
        // measured against those.
        computeZoneFramesLocked();
    }
}

// Each failure returns before the swap, leaving the held sample, path and rate untouched. The slow
// decoding is done before the lock is taken.
juce::String BuiltinSimplerProcessor::loadFile (const juce::String& newPath)
{
    if (! juce::File::isAbsolutePath (newPath))
        return "Simpler could not load \"" + newPath + "\": not an absolute path";
    const juce::File file (newPath);
    if (! file.existsAsFile())
        return "Simpler could not load \"" + newPath + "\": no such file";

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return "Simpler could not load \"" + newPath + "\": not an audio file of a known format";

    const int64_t length = reader->lengthInSamples;
    // Checked before the length is cast to int and allocated: two channels at the limit take about
    // 92 MB.
    if (length < 1 || length > maxFrames)
        return "Simpler could not load \"" + newPath + "\": " + juce::String (length) + " frames, outside 1 to "
             + juce::String (maxFrames);

    // Only the two channels that are played are decoded: a file of many channels costs no more.
    const int channels = reader->numChannels >= 2 ? 2 : 1;
    juce::AudioBuffer<float> decoded (channels, (int) length);
    if (! reader->read (&decoded, 0, (int) length, 0, true, channels >= 2))
        return "Simpler could not load \"" + newPath + "\": the file could not be decoded";
    const double rate = reader->sampleRate > 0.0 ? reader->sampleRate : 48000.0;

    {
        // Sample, path, rate and frames change under one hold of the lock, so a block sees either
        // all the old values or all the new.
        const juce::ScopedLock hold (lock);
        std::swap (sample, decoded);
        path = newPath;
        fileRate = rate;
        computeZoneFramesLocked();
    }
    return {}; // the previous sample is freed here, outside the lock
}

void BuiltinSimplerProcessor::computeZoneFramesLocked() noexcept
{
    const double rate = fileRate > 0.0 ? fileRate : 48000.0;
    const int64_t frames = sample.getNumSamples();
    for (auto& z : zones)
    {
        z.startFrame = juce::jlimit ((int64_t) 0, frames, (int64_t) std::llround (rate * z.startSec));
        const int64_t e = std::llround (rate * z.endSec);
        // Keeps every zone at least one frame long. In a file of 100000 frames at 48000 Hz, an end
        // at 5 s (240000) becomes 100000; a start at 3 s is limited to 100000 and its end becomes
        // 100001.
        z.endFrame = e > z.startFrame ? std::min (std::max (z.startFrame + 1, frames), e) : z.startFrame + 1;
    }
}

juce::String BuiltinSimplerProcessor::heldPath() const
{
    const juce::ScopedLock hold (lock);
    return path;
}

int BuiltinSimplerProcessor::heldChannels() const
{
    const juce::ScopedLock hold (lock);
    return sample.getNumChannels();
}

// Zero until a file has been installed.
int64_t BuiltinSimplerProcessor::heldFrames() const
{
    const juce::ScopedLock hold (lock);
    return sample.getNumSamples();
}

double BuiltinSimplerProcessor::heldFileRate() const
{
    const juce::ScopedLock hold (lock);
    return fileRate;
}

// Returns a copy, so the caller can read it after the lock is released.
std::vector<BuiltinSimplerProcessor::Zone> BuiltinSimplerProcessor::heldZones() const
{
    const juce::ScopedLock hold (lock);
    return zones;
}
