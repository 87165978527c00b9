// Control thread (enqueue, status, cancel) and the worker's own thread (run, analyse, publish).
#include "playback/AnalysisWorker.h"

#include "dsp/TruePeakEstimator.h"
#include "playback/SampleMeasurement.h"

#include <cmath>
#include <mutex>
#include <vector>

namespace
{
// The floor keeps log10 away from zero: silence reads as -240 dB, and 0.5 as about -6 dB.
float decibels (float x) { return 20.0f * std::log10 (juce::jmax (x, 1.0e-12f)); }

// True for the states a job does not leave; they decide when a record may be forgotten.
bool finished (AnalysisWorker::State s)
{
    using S = AnalysisWorker::State;
    return s == S::done || s == S::cancelled || s == S::error;
}

// Sample peak, RMS and the oversampled true peak over every channel of a file, block by block.
struct LevelMeter
{
    // Each channel has its own estimator for the whole file, so samples of different channels are
    // not mixed in one.
    explicit LevelMeter (int channels) : estimators ((size_t) juce::jmax (channels, 1)) {}

    void add (const float* const* ch, int numChannels, int n)
    {
        for (int c = 0; c < numChannels && c < (int) estimators.size(); ++c)
        {
            auto& estimator = estimators[(size_t) c];
            for (int i = 0; i < n; ++i)
            {
                const float x = ch[c][i];
                peak = juce::jmax (peak, std::abs (x));
                sumSquares += (double) x * x;
                truePeak = juce::jmax (truePeak, estimator.step (x));
            }
            // Counts samples over all channels, so the RMS is one figure for the file: a stereo
            // block of 8192 frames adds 16384.
            count += (uint64_t) n;
        }
    }

    // Leaves the running totals untouched, so it can be called after any block for interim levels
    // and again at the end.
    void writeTo (AnalysisWorker::Metrics& m) const
    {
        m.samplePeak = peak;
        m.truePeak = juce::jmax (truePeak, peak);
        m.rms = count > 0 ? (float) std::sqrt (sumSquares / (double) count) : 0.0f;
        m.samplePeakDb = decibels (m.samplePeak);
        m.truePeakDb = decibels (m.truePeak);
    }

    std::vector<TruePeakEstimator> estimators;
    float peak = 0.0f, truePeak = 0.0f;
    double sumSquares = 0.0;
    uint64_t count = 0;
};
} // namespace

AnalysisWorker::AnalysisWorker (SampleStore::Store& s, juce::AudioFormatManager& f)
    : juce::Thread ("orvantix-analysis"), store (s), formats (f)
{
    records.max_load_factor (1.0f);
}

AnalysisWorker::~AnalysisWorker()
{
    // Raises the cancel flags first, because analyse() checks those between blocks and not
    // threadShouldExit(). The thread has to end here, while the members it uses still exist.
    cancelAll();
    stopThread (stopTimeoutMs);
}

const char* AnalysisWorker::stateName (State state) noexcept
{
    switch (state)
    {
        case State::running: return "running";
        case State::done: return "done";
        case State::cancelled: return "cancelled";
        case State::error: return "error";
        case State::queued: break;
    }
    return "queued";
}

uint64_t AnalysisWorker::enqueue (const juce::File& file)
{
    // Ids start at 1, which leaves 0 free to mean that no job was made.
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return 0;
    auto job = std::make_shared<Job>();
    job->id = nextJobId.fetch_add (1);
    job->path = file.getFullPathName();
    {
        // The record goes in before the job is queued. The other way round, the worker could
        // publish for an id that has no record yet, and publish() would drop the update.
        const std::lock_guard<Mutex> guard (recordsMutex);
        JobRecord record;
        record.job = job;
        records[job->id] = std::move (record);
    }
    {
        const std::lock_guard<Mutex> guard (queueMutex);
        queue.push_back (job);
    }
    // Wakes an idle worker at once instead of leaving it to its wait timeout.
    notify();
    return job->id;
}

juce::var AnalysisWorker::status (uint64_t id) const
{
    // The fields are copied under the lock and the object is built after it is released, so the
    // worker's publish() is held up only briefly.
    JobRecord copy;
    {
        const std::lock_guard<Mutex> guard (recordsMutex);
        const auto it = records.find (id);
        if (it != records.end())
        {
            copy.state = it->second.state;
            copy.progress01 = it->second.progress01;
            copy.metrics = it->second.metrics;
        }
        else
        {
            copy.state = State::error;
            copy.metrics.error = "unknown jobId";
        }
    }

    const auto& m = copy.metrics;
    auto* o = new juce::DynamicObject();
    // The var takes a reference to the object straight away and so owns it while the properties
    // are set.
    juce::var result (o);
    o->setProperty ("jobId", (juce::int64) id);
    o->setProperty ("state", stateName (copy.state));
    o->setProperty ("progress01", copy.progress01);
    o->setProperty ("samplePeak", m.samplePeak);
    o->setProperty ("rms", m.rms);
    o->setProperty ("truePeak", m.truePeak);
    o->setProperty ("samplePeakDb", m.samplePeakDb);
    o->setProperty ("truePeakDb", m.truePeakDb);
    o->setProperty ("durationSec", m.durationSec);
    o->setProperty ("sampleRate", m.sampleRate);
    o->setProperty ("channels", m.channels);
    o->setProperty ("usedPinnedWhole", m.usedPinnedWhole);
    if (m.error.isNotEmpty())
        o->setProperty ("error", m.error);
    return result;
}

// Called once when a record reaches a finished state. The list runs from oldest to newest: with
// 4096 kept, the 4097th entry pushes out the first and erases its record.
void AnalysisWorker::noteFinished (uint64_t id)
{
    finishedOrder.push_back (id);
    while (finishedOrder.size() > keptFinishedRecords)
    {
        const auto oldest = finishedOrder.front();
        finishedOrder.pop_front();
        const auto it = records.find (oldest);
        if (it != records.end() && finished (it->second.state))
            records.erase (it);
    }
}

bool AnalysisWorker::cancel (uint64_t id)
{
    if (id == 0)
        return false;
    {
        const std::lock_guard<Mutex> guard (recordsMutex);
        const auto it = records.find (id);
        if (it == records.end())
            return false;
        auto& record = it->second;
        // The flag is what reaches a job the worker has already taken from the queue; removing the
        // queue entry below would not stop that one.
        if (record.job != nullptr)
            record.job->cancel.store (true);
        // The state changes here without waiting for the worker, so status() shows the
        // cancellation at once. A job that had already finished keeps its state, and the call
        // still returns true.
        if (record.state == State::queued || record.state == State::running)
        {
            record.state = State::cancelled;
            noteFinished (id);
        }
    }
    {
        const std::lock_guard<Mutex> guard (queueMutex);
        for (auto it = queue.begin(); it != queue.end();)
            it = (*it)->id == id ? queue.erase (it) : it + 1;
    }
    return true;
}

void AnalysisWorker::cancelAll()
{
    {
        const std::lock_guard<Mutex> guard (recordsMutex);
        for (auto& [id, record] : records)
        {
            if (record.job != nullptr)
                record.job->cancel.store (true);
            if (record.state == State::queued || record.state == State::running)
            {
                record.state = State::cancelled;
                // Appends directly instead of calling noteFinished(), which may erase from records
                // and so invalidate the loop's iterator. The surplus is trimmed when
                // noteFinished() next runs.
                finishedOrder.push_back (id);
            }
        }
    }
    {
        const std::lock_guard<Mutex> guard (queueMutex);
        queue.clear();
    }
    notify();
}

void AnalysisWorker::publish (uint64_t id, State state, float progress, const Metrics& metrics)
{
    const std::lock_guard<Mutex> guard (recordsMutex);
    const auto it = records.find (id);
    if (it == records.end())
        return;
    auto& record = it->second;
    // Drops a late running, done or error update from a worker that has not yet seen the flag. A
    // cancelled update still passes, and it fills in the error text and the final progress.
    if (record.state == State::cancelled && state != State::cancelled)
        return;
    // Keeps an id from entering finishedOrder twice, as when cancel() has listed it and the worker
    // then publishes cancelled as well.
    const bool wasFinished = finished (record.state);
    record.state = state;
    record.progress01 = juce::jlimit (0.0f, 1.0f, progress);
    record.metrics = metrics;
    if (finished (state) && ! wasFinished)
        noteFinished (id);
}

void AnalysisWorker::run()
{
    while (! threadShouldExit())
    {
        // The shared pointer keeps the job alive while it is analysed, even if its record is
        // erased meanwhile. The queue lock is released before analyse(), so enqueue() and cancel()
        // need not wait for a measurement.
        std::shared_ptr<Job> job;
        {
            const std::lock_guard<Mutex> guard (queueMutex);
            if (! queue.empty())
            {
                job = queue.front();
                queue.pop_front();
            }
        }
        if (job == nullptr)
        {
            wait (idleWaitMs);
            continue;
        }
        analyse (*job);
    }
}

void AnalysisWorker::analyse (const Job& job)
{
    const auto cancelled = [this, &job] {
        Metrics m;
        m.error = "cancelled";
        publish (job.id, State::cancelled, 1.0f, m);
    };
    if (job.cancel.load())
        return cancelled();

    publish (job.id, State::running, 0.05f, Metrics {});
    // Checked again so that a cancel arriving since the first check avoids opening the file.
    if (job.cancel.load())
        return cancelled();

    SampleMeasurement::Source source;
    if (auto error = SampleMeasurement::open (store, juce::File (job.path), formats, source); error.isNotEmpty())
    {
        Metrics m;
        m.error = error;
        publish (job.id, State::error, 1.0f, m);
        return;
    }

    Metrics m;
    m.usedPinnedWhole = source.fromStore();
    m.sampleRate = source.sampleRate;
    m.channels = source.channels;
    // 96000 frames at 48000 Hz give 2.0 seconds. These facts are published before any sample is
    // measured, so status() can show them early.
    m.durationSec = (double) source.frames / source.sampleRate;
    publish (job.id, State::running, m.usedPinnedWhole ? 0.2f : 0.15f, m);

    LevelMeter meter (source.channels);
    bool stopped = false;
    const bool read = SampleMeasurement::forEachBlock (source, [&] (const float* const* ch, int numChannels, int64_t first, int n) {
        // Returning false asks for no more blocks, and stopped records why, so that a cancel is
        // not reported as a read failure below.
        if (job.cancel.load())
        {
            stopped = true;
            return false;
        }
        meter.add (ch, numChannels, n);
        if (! m.usedPinnedWhole)
        {
            meter.writeTo (m);
            // Reading covers the span from 0.15 to 0.95: halfway through the file gives 0.15 + 0.8
            // * 0.5 = 0.55. The value 1.0 is left for the final state.
            publish (job.id, State::running, 0.15f + 0.8f * (float) ((double) (first + n) / (double) source.frames), m);
        }
        return true;
    });

    if (stopped)
        return cancelled();
    if (! read)
    {
        // Starts from empty metrics so that levels from a partly read file are not shown beside
        // the error.
        Metrics failed;
        failed.error = "Analysis read failed";
        publish (job.id, State::error, 1.0f, failed);
        return;
    }
    // A source from the store has had no levels written until now, since the block loop fills them
    // in only for files.
    meter.writeTo (m);
    publish (job.id, State::done, 1.0f, m);
}
