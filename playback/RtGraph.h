#pragma once
// Published by the message thread, read by the audio thread and offline renders: one session in real-time form.
// Every view is a plain block of fixed size: the audio thread copies and reads it without allocating.

#include "session/SessionRules.h"

#include <JuceHeader.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace SampleStore
{
struct Asset;
}

namespace StretchEngine
{
// A clip's warp mode. The set is fixed; the numbers are internal.
enum class Mode : uint8_t { varispeed = 0, complex = 1, complexBake = 2, beats = 3, tones = 4, texture = 5, complexPro = 6 };
}

enum class RtOutputMode : uint8_t { main = 0, extOut = 1, sendsOnly = 2, track = 3, none = 4, group = 5 };
enum class RtOutputTap : uint8_t { preFx = 0, postFx = 1, postMixer = 2 };
enum class RtMonitorMode : uint8_t { off = 0, autoMonitor = 1, in = 2 };
// Slices of the beats mode: by transients, or of 1, 1/2, 1/4, 1/8 and 1/16 beat.
enum class TransientResolution : uint8_t { transients = 0, quarter = 1, eighth = 2, sixteenth = 3, thirtySecond = 4, sixtyFourth = 5 };
enum class TransientLoopMode : uint8_t { off = 0, forward = 1, backAndForth = 2 };

struct RtWarpMarker
{
    double beat = 0.0;    // beats from the start of the clip's audio
    double seconds = 0.0; // position in the file
};

struct RtDeviceView
{
    static constexpr uint8_t flagBypassed = 0x1;
    char instanceId[64] {};
    uint8_t flags = 0;
    char sidechainTrackId[64] {};
    int32_t sidechainTrackIndex = -1; // never a return track
};

// One playable audio clip.
struct RtClipView
{
    static constexpr int maxMarkers = 64;
    int32_t trackIndex = -1;
    char id[64] {};
    // Kept alive by RtGraph::assets for the graph's whole life.
    const SampleStore::Asset* asset = nullptr;
    // The clip's audio when it is wholly resident (or baked), kept alive by RtGraph::buffers; both null when the
    // audio is only partly resident and must be read through SampleStore::Store::tryRead. bakedR is bakedL for
    // mono audio.
    const float* bakedL = nullptr;
    const float* bakedR = nullptr;
    int32_t bakedLength = 0;   // frames of the clip's audio: the asset's length (capped), or the baked length
    double fileRate = 0.0;     // rate of those frames: the asset's play rate, or the session rate when baked
    double startBeat = 0.0, lengthBeats = 0.0, offsetBeats = 0.0;
    double fadeInBeats = 0.0, fadeOutBeats = 0.0;
    bool loopOn = false;
    double loopStartBeat = 0.0, loopEndBeat = 4.0;
    bool warped = false;       // at least two distinct markers remain
    int32_t markerCount = 0;
    RtWarpMarker markers[maxMarkers] {}; // sorted by beat, no two closer than 1e-12 beat
    StretchEngine::Mode stretchMode = StretchEngine::Mode::varispeed;
    bool baked = false;        // a complex-bake result laid out in arrangement time from the clip start
    bool usesVoice = false;    // rendered through a stretch voice: complex, beats, tones, texture, complex-pro
    int32_t clipIndex = 0;
    float stretchGrainMs = 0.0f;
    float stretchFluctuation = -1.0f; // -1: not set
    float pitchCoarse = 0.0f;  // semitones
    float pitchFine = 0.0f;    // cents
    TransientResolution transientResolution = TransientResolution::transients;
    TransientLoopMode transientLoopMode = TransientLoopMode::off;
    float transientEnvelope = 100.0f;
    float complexProFormants = 0.5f;
    float complexProEnvelope = 1.0f;
    float gain = 1.0f;         // linear
};

struct RtTrackView
{
    static constexpr int maxSends = SessionRules::maxSends;
    static constexpr int maxDevices = 16;
    char id[64] {};
    char name[64] {};
    float gain = SessionRules::defaultTrackGain, pan = SessionRules::defaultPan;
    bool muted = false, soloed = false, speakerOn = true, bypassed = false;
    bool isInsert = false;
    bool isMidi = false, isReturn = false;
    int32_t groupIndex = -1;
    RtOutputMode outputMode = RtOutputMode::main;
    int32_t extOutStart = 0, extOutChannels = 2;
    int32_t outputTrackIndex = -1, outputGroupIndex = -1;
    bool outputDeferred = false; // a track output whose target runs before this track (or is this track): one block late
    RtOutputTap outputTap = RtOutputTap::postMixer;
    RtMonitorMode monitor = RtMonitorMode::off;
    bool noAudioInput = false, inputResampling = false, inputAllIns = false;
    int32_t inputStart = 0, inputChannels = 2;
    int32_t midiChannel = 0;        // MIDI tracks: 0 every channel, else 1..16
    uint32_t midiInputPortHash = 0; // 0: any port
    char midiOutputPort[64] {};
    bool hasMidiOutput = false;
    int32_t firstClip = 0, clipCount = 0;
    float sends[maxSends] {};
    int32_t sendCount = 0;
    RtDeviceView devices[maxDevices] {};
    int32_t deviceCount = 0;
    bool keysSidechain = false; // some device of a track, group or the master takes this track's audio as its sidechain
};

struct RtGroupView
{
    char id[64] {};
    float gain = SessionRules::defaultTrackGain, pan = SessionRules::defaultPan;
    bool speakerOn = true, solo = false;
    bool soloInside = false; // soloed, on the path of a soloed group, or holding a soloed track: audible under solo
    int32_t parentIndex = -1, depth = 0;
    float sends[RtTrackView::maxSends] {};
    int32_t sendCount = 0;
    RtDeviceView devices[RtTrackView::maxDevices] {};
    int32_t deviceCount = 0;
};

// A list of a graph that the graphs made from it by a mixer edit share: such a graph takes new mixer values and the
// clips, assets and buffers of the graph it replaces as they are, so that publishing it costs the same however many
// clips the session holds. Readers see a vector that never changes once the graph is published; a writer (the
// compiler, before it publishes) changes a list of its own, copied first when another graph shares it.
template <typename T>
class RtSharedList
{
public:
    using value_type = T;

    // Any thread: no lock, no allocation.
    size_t size() const noexcept { return items != nullptr ? items->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const T& operator[] (size_t i) const noexcept { return (*items)[i]; }
    const T* begin() const noexcept { return items != nullptr ? items->data() : nullptr; }
    const T* end() const noexcept { return begin() + size(); }
    const T& front() const noexcept { return items->front(); }
    const T& back() const noexcept { return items->back(); }

    // The graph's builder only, before the graph is published.
    T& operator[] (size_t i) { return own()[i]; }
    T& back() { return own().back(); }
    void push_back (T value) { own().push_back (std::move (value)); }
    void reserve (size_t n) { own().reserve (n); }
    void resize (size_t n) { own().resize (n); }
    void clear() { own().clear(); }
    // Whether two lists are the very same storage (a graph and the graph a mixer edit made from it).
    bool shares (const RtSharedList& other) const noexcept { return items != nullptr && items == other.items; }

private:
    std::vector<T>& own()
    {
        if (items == nullptr)
            items = std::make_shared<std::vector<T>>();
        else if (items.use_count() != 1)
            items = std::make_shared<std::vector<T>> (*items);
        return *items;
    }

    std::shared_ptr<std::vector<T>> items;
};

// Immutable once published; shared by the audio thread and released through the deferred-delete queue.
struct RtGraph
{
    // The graph's place among the published ones (each newer one higher; 0: published outside a session apply), and
    // the generation of the device registry that holds every device its chains name: the audio thread takes the
    // graph only together with such a registry, so a new session never plays a block without its devices.
    uint64_t generation = 0;
    uint64_t needsRegistry = 0;
    std::vector<RtTrackView> tracks;     // document order, returns and MIDI tracks included
    RtSharedList<RtClipView> clips;      // grouped by track, in track order
    std::vector<RtGroupView> groups;     // sorted by the groups' order value
    std::vector<int32_t> processingOrder; // every non-return track once; empty: index order
    int32_t insertTrackIndex = -1;
    bool anySolo = false;
    bool sendsPre[RtTrackView::maxSends] {};
    int32_t returnCount = 0;
    static_assert (RtTrackView::maxSends == 8, "returnTrackIndex below starts every slot at -1");
    int32_t returnTrackIndex[RtTrackView::maxSends] { -1, -1, -1, -1, -1, -1, -1, -1 };
    float masterGain = SessionRules::defaultMasterGain, masterPan = SessionRules::defaultPan;
    bool masterSpeakerOn = true;
    RtDeviceView masterDevices[RtTrackView::maxDevices] {};
    int32_t masterDeviceCount = 0;
    int32_t masterOutStart = 0, masterOutChannels = 0; // count 0: not given
    std::atomic<unsigned long long>* sampleMissCounter = nullptr;
    // Owners of what the clip views point at: one asset share per clip view, and every whole or baked buffer.
    RtSharedList<std::shared_ptr<const SampleStore::Asset>> assets;
    RtSharedList<std::shared_ptr<const juce::AudioBuffer<float>>> buffers;

    // Audio thread: no lock, no allocation.
    bool hasContent() const noexcept { return ! tracks.empty() || ! clips.empty(); }

    // The insert track's view, or null when the graph names none (a return track never is one).
    // Audio thread: no lock, no allocation.
    const RtTrackView* insertTrack() const noexcept
    {
        if (insertTrackIndex < 0 || insertTrackIndex >= (int32_t) tracks.size())
            return nullptr;
        const auto& t = tracks[(size_t) insertTrackIndex];
        return t.isReturn ? nullptr : &t;
    }
};
