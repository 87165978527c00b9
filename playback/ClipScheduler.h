#pragma once
// Message thread publishes; the audio thread picks up the graph and renders the clip buses.

#include "playback/PrefetchWorker.h"
#include "playback/RtGraph.h"
#include "playback/SampleStore.h"
#include "playback/StretchEngine.h"
#include "platform/WorkerPool.h"
#include <JuceHeader.h>
#include <memory>
#include <mutex>

class ClipScheduler
{
public:
    static constexpr int maxLanePeaks = 64;

    struct LanePeaks
    {
        char id[64] {};
        float left = 0.0f;
        float right = 0.0f;
    };

    ClipScheduler();
    ~ClipScheduler();

    // Publishes a complete new graph by the snapshot rule (an empty pointer drops the graph). Message thread.
    void publishGraph (std::shared_ptr<const RtGraph> graph);

    // A copy of the published graph, taken under its lock. Non-real-time readers.
    std::shared_ptr<const RtGraph> publishedGraph() const;

    // Picks up the published graph into the audio thread's copy; keeps the old copy when the lock
    // is busy and retires a replaced copy through the deferred-delete queue.
    // Audio thread: try-lock only, no allocation, frees nothing.
    void pickUpGraph (std::shared_ptr<const RtGraph>& audioCopy) noexcept;

    // Clears both views and fills one lane record per track of the graph (at most 64, levels 0);
    // returns the number written. Audio thread: no lock, no allocation.
    int renderBlock (const RtGraph& graph, juce::AudioBuffer<float>& mix, juce::AudioBuffer<float>& scratch,
                     LanePeaks (&lanes)[maxLanePeaks]) noexcept;

    // Stops the prefetch thread, frees the stretch voices, drops the graph and the sample store's assets.
    void release();

    juce::AudioFormatManager& formats() noexcept { return formatManager; }

    juce::AudioFormatManager formatManager;
    SampleStore::Store sampleStore;
    PrefetchWorker prefetch;
    StretchEngine::VoiceBank voiceBank;
    std::mutex publishMutex;
    orvantix::platform::WorkerPool pool; // shut down by signal and join, never by killing a thread
    double sampleRate = 48000.0;
    int blockSize = 512;

private:
    mutable juce::SpinLock graphLock;
    std::shared_ptr<const RtGraph> graphSlot;
};
