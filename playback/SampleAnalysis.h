#pragma once
// Sample files read for reports: the audio formats they are read with, the analysis jobs of analyze_sample on their
// worker, and the waveform overview of get_sample_peaks.
//
// Threads: the message thread starts the worker once the sample store exists and stops it before the store goes;
// the control thread queues, reads and cancels jobs; peaks runs on any non-real-time thread (it reads the file
// without the message thread and leaves the store as it was). The jobs themselves run on the worker's thread,
// "orvantix-analysis". Never the audio thread.

#include "playback/AnalysisControl.h"
#include "playback/AnalysisWorker.h"
#include "playback/SampleStore.h"

#include <JuceHeader.h>
#include <memory>

class SampleAnalysis final : public AnalysisControl
{
public:
    // The basic audio formats registered.
    SampleAnalysis();

    // ---- Message thread.
    // Starts the worker, which measures files beside the store's own copies.
    void start (SampleStore::Store& store);
    // Cancels every job and ends the worker; status then answers "Analysis worker not ready". Safe to call again.
    void stop();

    // ---- Control thread.
    // Queues a job for the file: empty with jobId set, else the error ("Sample not found: <path>", "Analysis worker
    // not ready", "Failed to enqueue analysis") with jobId 0.
    juce::String startJob (const juce::File& file, uint64_t& jobId) override;
    // The status object of a job (see AnalysisWorker::status); an "error" object while no worker runs.
    juce::var status (uint64_t jobId) const override;
    // Cancels a job; false for job 0, an unknown job, or while no worker runs.
    bool cancel (uint64_t jobId) override;

    // ---- Any non-real-time thread: the waveform overview of a file (SampleMeasurement::peaks).
    juce::String peaks (SampleStore::Store& store, const juce::File& file, int bars, juce::var& payload);

private:
    juce::AudioFormatManager formatManager;
    std::unique_ptr<AnalysisWorker> worker;
};
