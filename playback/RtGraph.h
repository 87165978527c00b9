#pragma once
// Published by the message thread, read by the audio thread and offline renders: one session in real-time form.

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
enum class Mode : uint8_t { repitch = 0, beats = 1, tones = 2, texture = 3, complex = 4, complexPro = 5 };
}

enum class RtOutputMode : uint8_t { main = 0, extOut = 1, sendsOnly = 2, track = 3, none = 4, group = 5 };
enum class RtOutputTap : uint8_t { preFx = 0, postFx = 1, postMixer = 2 };
enum class RtMonitorMode : uint8_t { off = 0, autoMonitor = 1, in = 2 };

struct RtWarpMarker
{
    double beat = 0.0;
    double seconds = 0.0;
};

struct RtDeviceView
{
    static constexpr uint8_t flagBypassed = 0x1;
    char instanceId[64] {};
    uint8_t flags = 0;
    char sidechainTrackId[64] {};
    int32_t sidechainTrackIndex = -1;
};

struct RtClipView
{
    static constexpr int maxMarkers = 64;
    char id[64] {};
    std::shared_ptr<SampleStore::Asset> asset;
    const float* bakedL = nullptr;
    const float* bakedR = nullptr;
    int32_t bakedLength = 0;
    double fileRate = 0.0;
    double startBeat = 0.0, lengthBeats = 0.0, offsetBeats = 0.0;
    double fadeInBeats = 0.0, fadeOutBeats = 0.0;
    bool loopOn = false;
    double loopStartBeat = 0.0, loopEndBeat = 0.0;
    bool warped = false;
    int32_t markerCount = 0;
    RtWarpMarker markers[maxMarkers] {};
    StretchEngine::Mode stretchMode = StretchEngine::Mode::repitch;
    bool baked = false;
    bool usesVoice = false;
    int32_t clipIndex = 0;
    float pitchCoarse = 0.0f, pitchFine = 0.0f;
    float gain = 1.0f;
};

struct RtTrackView
{
    static constexpr int maxSends = 8;
    static constexpr int maxDevices = 16;
    char id[64] {};
    char name[64] {};
    float gain = 0.78f, pan = 0.5f;
    bool muted = false, soloed = false, speakerOn = true, bypassed = false;
    bool isMidi = false, isReturn = false;
    int32_t groupIndex = -1;
    RtOutputMode outputMode = RtOutputMode::main;
    int32_t extOutStart = 0, extOutChannels = 2;
    int32_t outputTrackIndex = -1, outputGroupIndex = -1;
    bool outputDeferred = false;
    RtOutputTap outputTap = RtOutputTap::postMixer;
    RtMonitorMode monitor = RtMonitorMode::off;
    bool noAudioInput = false, inputResampling = false, inputAllIns = false;
    int32_t inputStart = 0, inputChannels = 2;
    int32_t midiChannel = 0;
    uint32_t midiInputPortHash = 0;
    char midiOutputPort[64] {};
    bool hasMidiOutput = false;
    int32_t firstClip = 0, clipCount = 0;
    float sends[maxSends] {};
    int32_t sendCount = 0;
    RtDeviceView devices[maxDevices] {};
    int32_t deviceCount = 0;
};

struct RtGroupView
{
    char id[64] {};
    float gain = 0.78f, pan = 0.5f;
    bool speakerOn = true, solo = false, soloInside = false;
    int32_t parentIndex = -1, depth = 0;
    float sends[RtTrackView::maxSends] {};
    int32_t sendCount = 0;
    RtDeviceView devices[RtTrackView::maxDevices] {};
    int32_t deviceCount = 0;
};

// Immutable once published; shared by the audio thread and released through the deferred-delete queue.
struct RtGraph
{
    std::vector<RtTrackView> tracks;
    std::vector<RtClipView> clips;
    std::vector<RtGroupView> groups;
    std::vector<int32_t> processingOrder; // empty: index order
    int32_t insertTrackIndex = -1;
    bool anySolo = false;
    bool sendsPre[RtTrackView::maxSends] {};
    int32_t returnCount = 0;
    int32_t returnTrackIndex[RtTrackView::maxSends] { -1, -1, -1, -1, -1, -1, -1, -1 };
    float masterGain = 0.85f, masterPan = 0.5f;
    bool masterSpeakerOn = true;
    RtDeviceView masterDevices[RtTrackView::maxDevices] {};
    int32_t masterDeviceCount = 0;
    int32_t masterOutStart = 0, masterOutChannels = 0;
    std::atomic<unsigned long long>* sampleMissCounter = nullptr;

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
