#pragma once
// Message thread and workers fill it; the audio thread reads resident audio through its assets.

#include <JuceHeader.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace SampleStore
{

// One decoded or partly decoded audio file, shared by path.
struct Asset
{
    juce::String path;
    double fileSampleRate = 0.0;
    double convertedRate = 0.0;     // 0 while the audio is at the file's own rate
    int64_t lengthFrames = 0;
    int32_t channels = 0;
    bool wholeResident = false;
    std::shared_ptr<juce::AudioBuffer<float>> whole; // replaced by swapping, never rewritten in place
    juce::SpinLock lock;            // guards the fields above
    int64_t lastUseMs = 0;
    int64_t accessLowest = std::numeric_limits<int64_t>::max();
    int64_t accessHighest = 0;
};

// The clip scheduler's store of decoded audio.
class Store
{
public:
    // The asset list; take it before an asset's own lock.
    std::mutex mutex;
    std::vector<std::shared_ptr<Asset>> assets;

    std::atomic<unsigned long long> misses { 0 };
    std::atomic<int64_t> residentBytes { 0 };

    // A copy of the asset list, taken under the store's mutex.
    std::vector<std::shared_ptr<Asset>> snapshotAssets();

    // Empties the asset list under the store's mutex.
    void clear();
};

} // namespace SampleStore
