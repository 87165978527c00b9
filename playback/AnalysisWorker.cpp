#include "playback/AnalysisWorker.h"

AnalysisWorker::AnalysisWorker (SampleStore::Store& s, juce::AudioFormatManager& f)
    : juce::Thread ("orvantix-analysis"), store (s), formats (f)
{
}

AnalysisWorker::~AnalysisWorker()
{
    cancelAll();
    stopThread (4000);
}

void AnalysisWorker::run()
{
    while (! threadShouldExit())
        wait (-1);
}

void AnalysisWorker::cancelAll()
{
    std::lock_guard<std::mutex> guard (jobsLock);
}
