#pragma once
// Its own thread: measures audio files for analyze_sample jobs.

#include "playback/SampleStore.h"
#include <JuceHeader.h>
#include <mutex>

class AnalysisWorker : public juce::Thread
{
public:
    AnalysisWorker (SampleStore::Store& store, juce::AudioFormatManager& formats);
    ~AnalysisWorker() override;

    void run() override;

    // Cancels every queued and running job and empties the queue.
    void cancelAll();

private:
    SampleStore::Store& store;
    juce::AudioFormatManager& formats;
    std::mutex jobsLock;
};
