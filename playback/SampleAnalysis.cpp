// Sample files read for reports: analysis jobs (control thread) and waveform peaks (any non-real-time thread).
#include "playback/SampleAnalysis.h"

#include "playback/SampleMeasurement.h"

SampleAnalysis::SampleAnalysis()
{
    formatManager.registerBasicFormats();
}

void SampleAnalysis::start (SampleStore::Store& store)
{
    // The old worker is destroyed before the new one is constructed; the assignment alone would
    // build the new one first, and for a moment two would exist.
    worker.reset();
    worker = std::make_unique<AnalysisWorker> (store, formatManager);
    worker->startThread (juce::Thread::Priority::background);
}

void SampleAnalysis::stop()
{
    if (worker != nullptr)
        worker->cancelAll();
    worker.reset();
}

juce::String SampleAnalysis::startJob (const juce::File& file, uint64_t& jobId)
{
    // Cleared first, so every early return below leaves 0, the value enqueue also gives for a
    // failure; the caller's variable takes an id only on success.
    jobId = 0;
    if (worker == nullptr)
        return "Analysis worker not ready";
    const auto path = file.getFullPathName();
    if (path.isEmpty() || ! file.existsAsFile())
        return "Sample not found: " + path;
    const auto id = worker->enqueue (file);
    if (id == 0)
        return "Failed to enqueue analysis";
    jobId = id;
    return {};
}

juce::var SampleAnalysis::status (uint64_t jobId) const
{
    if (worker == nullptr)
    {
        auto* o = new juce::DynamicObject();
        // juce::var has no unsigned 64-bit type, hence the cast.
        o->setProperty ("jobId", (juce::int64) jobId);
        o->setProperty ("state", "error");
        o->setProperty ("error", "Analysis worker not ready");
        // The var takes a share of the reference-counted object, so the bare new above needs no
        // delete.
        return juce::var (o);
    }
    return worker->status (jobId);
}

bool SampleAnalysis::cancel (uint64_t jobId)
{
    return jobId != 0 && worker != nullptr && worker->cancel (jobId);
}

juce::String SampleAnalysis::peaks (SampleStore::Store& store, const juce::File& file, int bars, juce::var& payload)
{
    return SampleMeasurement::peaks (store, file, formatManager, bars, payload);
}
