// The analysis worker: job states and cancelling, the measurements (true peak against libebur128), and that
// inspecting files keeps nothing in memory.
#include "support/AudioFileSupport.h"

#include "playback/AnalysisWorker.h"
#include "playback/SampleMeasurement.h"

#include <ebur128.h>
#include <cmath>

using namespace orvantix::test;

namespace
{
// Holds the folder, formats and store that a test hands to its workers. The workers are locals of
// the test body, so they are destroyed before these members are.
struct AnalysisTest : ::testing::Test
{
    // A new format manager knows no decoders, so without this step even the WAV files written here
    // could not be opened.
    void SetUp() override { formats.registerBasicFormats(); }

    juce::File wav (const juce::String& name, double rate, int channels, int64_t frames,
                    const std::function<float (int, int64_t)>& value)
    {
        auto f = folder.dir.getChildFile (name);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns the file.
        EXPECT_TRUE (writeWav (f, rate, channels, frames, value));
        return f;
    }

    // Waits until the job leaves the queued and running states.
    juce::var finish (AnalysisWorker& worker, uint64_t id)
    {
        // After 60 seconds the last status is returned as it stands, so a stuck job fails the
        // caller's check of the state instead of hanging the run. An unknown id reports "error"
        // and returns at once.
        const auto until = juce::Time::getMillisecondCounter() + 60000;
        for (;;)
        {
            auto s = worker.status (id);
            const auto state = s["state"].toString();
            if ((state != "queued" && state != "running") || juce::Time::getMillisecondCounter() > until)
                return s;
            juce::Thread::sleep (2);
        }
    }

    TempFolder folder;
    juce::AudioFormatManager formats;
    SampleStore::Store store;
};

// Reference true peak as a linear amplitude, where 1.0 is 0 dB. libebur128 counts frames, not
// samples, hence the division by the channel count, and it keeps one peak per channel, so the
// greatest is taken. The state must be destroyed here because the library allocated it.
double ebur128TruePeak (const std::vector<float>& interleaved, int channels, double rate)
{
    auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float (st, interleaved.data(), interleaved.size() / (size_t) channels);
    double peak = 0.0;
    for (int c = 0; c < channels; ++c)
    {
        double p = 0.0;
        ebur128_true_peak (st, (unsigned) c, &p);
        peak = std::max (peak, p);
    }
    ebur128_destroy (&st);
    return peak;
}
} // namespace

TEST_F (AnalysisTest, JobsQueueCancelAndReportTheirStates)
{
    AnalysisWorker worker (store, formats); // not started: jobs stay queued
    const auto f = wav ("a.wav", 48000.0, 1, 100, [] (int, int64_t) { return 0.5f; });
    EXPECT_EQ (worker.enqueue (f), 1u);
    EXPECT_EQ (worker.enqueue (f), 2u);
    // A missing file makes no job and gets id 0. Ids start at 1, so 0 can stand for failure, and
    // cancelling it below is refused.
    EXPECT_EQ (worker.enqueue (folder.dir.getChildFile ("gone.wav")), 0u);

    auto queued = worker.status (1);
    EXPECT_EQ (queued["jobId"], juce::var ((juce::int64) 1));
    EXPECT_EQ (queued["state"], juce::var ("queued"));
    // A job without measurements reports -100 dB, which differs from the -240 dB that measured
    // silence gives in a later test.
    EXPECT_EQ ((double) queued["samplePeakDb"], -100.0);

    // No thread is running yet, so the cancel call itself has to move the queued job to its final
    // state. No "error" property is set on this path.
    EXPECT_TRUE (worker.cancel (1));
    auto cancelled = worker.status (1);
    EXPECT_EQ (cancelled["state"], juce::var ("cancelled"));
    EXPECT_EQ ((double) cancelled["progress01"], 0.0);
    EXPECT_FALSE (cancelled.hasProperty ("error"));
    EXPECT_FALSE (worker.cancel (999));
    EXPECT_FALSE (worker.cancel (0));

    // An unknown id still gets a status object with the usual fields, so a caller can read it like
    // any other and find the reason in "error".
    auto unknown = worker.status (999);
    EXPECT_EQ (unknown["state"], juce::var ("error"));
    EXPECT_EQ (unknown["error"], juce::var ("unknown jobId"));
    EXPECT_EQ ((double) unknown["samplePeakDb"], -100.0);

    // Job 1 left the queue: the worker measures job 2 only.
    worker.startThread();
    // Job 2 was queued behind job 1. Once it is done, job 1 still reading "cancelled" shows that
    // the worker passed over it.
    auto done = finish (worker, 2);
    EXPECT_EQ (done["state"], juce::var ("done"));
    EXPECT_EQ (worker.status (1)["state"], juce::var ("cancelled"));
    EXPECT_TRUE (worker.cancel (2)); // cancelling a finished job changes nothing
    EXPECT_EQ (worker.status (2)["state"], juce::var ("done"));
}

TEST_F (AnalysisTest, AJobCancelledWhileRunningEndsCancelled)
{
    AnalysisWorker worker (store, formats);
    // One minute of stereo, 2,880,000 frames, gives the cancel time to arrive while the file is
    // still being measured.
    const auto f = wav ("long.wav", 48000.0, 2, 48000 * 60, [] (int, int64_t k) { return sineAt (440.0, 48000.0, k, 0.5); });
    const auto id = worker.enqueue (f);
    worker.startThread();
    const auto until = juce::Time::getMillisecondCounter() + 60000;
    // The job must have left the queue before it is cancelled, or this would repeat the queued
    // case of the test above. Yielding instead of sleeping keeps the gap between the start and the
    // cancel short.
    while (worker.status (id)["state"] == juce::var ("queued") && juce::Time::getMillisecondCounter() < until)
        juce::Thread::yield();
    EXPECT_TRUE (worker.cancel (id));
    auto s = finish (worker, id);
    EXPECT_EQ (s["state"], juce::var ("cancelled"));
    // The worker itself saw the request and recorded why it stopped, unless it had finished the file first.
    if (s.hasProperty ("error"))
        EXPECT_EQ (s["error"], juce::var ("cancelled"));
}

TEST_F (AnalysisTest, MeasuresPeakRmsDurationAndAnOversampledTruePeak)
{
    AnalysisWorker worker (store, formats);
    worker.startThread();

    // The sign flips after 50 frames, so a period is 100 frames, or 441 Hz. The magnitude is 1
    // throughout, which makes both the peak and the RMS exactly 1. The waveform between samples
    // may overshoot at the flips, so the true peak is only bounded from below.
    const auto square = wav ("square.wav", 44100.0, 1, 44100, [] (int, int64_t k) { return (k / 50) % 2 == 0 ? 1.0f : -1.0f; });
    auto s = finish (worker, worker.enqueue (square));
    EXPECT_EQ (s["state"], juce::var ("done"));
    EXPECT_FLOAT_EQ ((float) (double) s["samplePeak"], 1.0f);
    EXPECT_FLOAT_EQ ((float) (double) s["rms"], 1.0f);
    EXPECT_NEAR ((double) s["samplePeakDb"], 0.0, 1e-6);
    EXPECT_GE ((double) s["truePeak"], 1.0);
    EXPECT_DOUBLE_EQ ((double) s["durationSec"], 1.0);
    EXPECT_EQ ((double) s["sampleRate"], 44100.0);
    EXPECT_EQ ((int) s["channels"], 1);
    EXPECT_FALSE ((bool) s["usedPinnedWhole"]);
    EXPECT_EQ ((double) s["progress01"], 1.0);

    const auto silence = wav ("silence.wav", 48000.0, 2, 1000, [] (int, int64_t) { return 0.0f; });
    auto quiet = finish (worker, worker.enqueue (silence));
    EXPECT_EQ ((double) quiet["samplePeak"], 0.0);
    // Silence has no finite level in dB; the reported floor of -240 dB corresponds to an amplitude
    // of 1e-12.
    EXPECT_NEAR ((double) quiet["samplePeakDb"], -240.0, 1e-3);
    EXPECT_NEAR ((double) quiet["truePeakDb"], -240.0, 1e-3);
    EXPECT_EQ ((int) quiet["channels"], 2);

    // A quarter-rate sine sampled 45 degrees off its crests: every sample is +-0.7071, the waveform between them
    // reaches 1.0. The true peak is the waveform's, as libebur128 measures it, not the sample peak's -3 dB.
    std::vector<float> interleaved;
    const auto offCrest = wav ("offcrest.wav", 48000.0, 2, 48000, [&interleaved] (int c, int64_t k) {
        // The phase is 45 degrees at k = 0, then 135, 225 and 315, so the samples run +0.7071,
        // +0.7071, -0.7071, -0.7071.
        const float v = (float) std::sin (juce::MathConstants<double>::pi * (0.5 * (double) k + 0.25));
        // Both channels carry the same value, so the call for channel 1 appends the whole frame to
        // the copy that libebur128 measures.
        if (c == 1)
            interleaved.insert (interleaved.end(), { v, v });
        return v;
    });
    auto tp = finish (worker, worker.enqueue (offCrest));
    EXPECT_NEAR ((double) tp["samplePeakDb"], -3.01, 0.01);
    EXPECT_NEAR ((double) tp["truePeakDb"], 0.0, 0.1);
    // libebur128's own interpolator overshoots this signal by about 0.1 dB.
    const double reference = ebur128TruePeak (interleaved, 2, 48000.0);
    EXPECT_NEAR ((double) tp["truePeakDb"], 20.0 * std::log10 (reference), 0.25);
}

// Inspecting files neither adds them to the store nor keeps job records without bound.
TEST_F (AnalysisTest, InspectionKeepsNothingInMemory)
{
    AnalysisWorker worker (store, formats);
    worker.startThread();
    const auto f = wav ("short.wav", 48000.0, 2, 4800, [] (int, int64_t k) { return (float) (k % 7) / 7.0f; });
    auto s = finish (worker, worker.enqueue (f));
    EXPECT_EQ (s["state"], juce::var ("done"));
    juce::var payload;
    // An empty string means success; a failure returns its message, as the last test shows.
    EXPECT_EQ (SampleMeasurement::peaks (store, f, formats, 64, payload), juce::String());
    EXPECT_TRUE (store.snapshotAssets().empty());
    EXPECT_EQ (store.residentBytes(), 0u);

    // A file the store holds whole for playback is measured from memory.
    std::shared_ptr<SampleStore::Asset> asset;
    // From here on the store does hold the file, so the same path is measured a second time by the
    // other route.
    ASSERT_EQ (store.open (f, formats, asset), juce::String());
    auto pinned = finish (worker, worker.enqueue (f));
    EXPECT_TRUE ((bool) pinned["usedPinnedWhole"]);
    // Compared without a tolerance: measuring from memory must give the very figures that reading
    // the file gave.
    EXPECT_EQ (pinned["samplePeak"], s["samplePeak"]);
    EXPECT_EQ (pinned["rms"], s["rms"]);

    AnalysisWorker idle (store, formats);
    // This worker is never started; cancelling is what finishes its jobs. Ids run from 1 to the
    // limit + 10, so the ten oldest records are dropped: id 10 is the last one forgotten and id 11
    // the first one kept.
    const uint64_t jobs = AnalysisWorker::keptFinishedRecords + 10;
    for (uint64_t i = 0; i < jobs; ++i)
        idle.cancel (idle.enqueue (f));
    EXPECT_EQ (idle.status (1)["error"], juce::var ("unknown jobId"));
    EXPECT_EQ (idle.status (10)["error"], juce::var ("unknown jobId"));
    EXPECT_EQ (idle.status (11)["state"], juce::var ("cancelled"));
    EXPECT_EQ (idle.status (jobs)["state"], juce::var ("cancelled"));
}

TEST_F (AnalysisTest, InspectionErrorsNameThePath)
{
    AnalysisWorker worker (store, formats);
    worker.startThread();
    // The file exists and has a WAV name, but its content is not audio, so the error must be about
    // decoding, not about a missing file.
    const auto text = folder.dir.getChildFile ("text.wav");
    text.replaceWithText ("plain text");
    auto s = finish (worker, worker.enqueue (text));
    EXPECT_EQ (s["state"], juce::var ("error"));
    EXPECT_EQ (s["error"], juce::var ("Could not decode sample: " + text.getFullPathName()));

    juce::var payload;
    // A folder exists on disk but is not a sample file, so it is reported as not found.
    EXPECT_EQ (SampleMeasurement::peaks (store, folder.dir, formats, 64, payload), "Sample not found: " + folder.dir.getFullPathName());
    EXPECT_EQ (SampleMeasurement::peaks (store, text, formats, 64, payload), "Could not decode sample: " + text.getFullPathName());
    // Neither failed call may leave a partial result in the payload.
    EXPECT_TRUE (payload.isVoid());
}
