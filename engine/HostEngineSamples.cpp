// Sample files: the single-sample load (message thread), waveform peaks (any non-real-time thread) and the
// analysis jobs (control thread).
#include "engine/HostEngine.h"
#include "engine/OutOfMemory.h"

#include "platform/ThreadContract.h"

#include <mutex>

juce::String HostEngine::loadSample (const juce::File& file)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    try
    {
        const auto path = file.getFullPathName();
        if (path.isEmpty() || ! file.existsAsFile())
            return "Sample not found: " + path;

        // Decoded whole before the session changes, so the clip plays without waiting for the prefetcher.
        if (auto error = clipScheduler.loadWhole (file); error.isNotEmpty())
            return error;

        {
            const std::lock_guard<Mutex> lock (sessionState.mutex());
            const auto& session = sessionState.current();
            const juce::String insertId = session.insertTrackId.isNotEmpty() ? session.insertTrackId : juce::String ("insert");

            SessionAudioClipIR clip;
            clip.id = "clip_insert";
            clip.assetId = "asset_insert";
            clip.path = path;
            clip.startBeat = 0.0;
            clip.lengthBeats = transportState.arrangementBeats();
            clip.offsetBeats = 0.0;

            SessionIR next = session;
            int match = -1;
            for (int t = 0; t < next.tracks.size() && match < 0; ++t)
                if (next.tracks.getReference (t).id == insertId)
                    match = t;
            if (match >= 0)
            {
                auto& track = next.tracks.getReference (match);
                track.clips.clearQuick();
                track.clips.add (clip);
                track.kind = "audio";
            }
            else
            {
                SessionTrackIR track;
                track.id = insertId;
                track.kind = "audio";   // and the default mixer
                track.clips.add (clip);
                next.tracks.add (track);
            }
            // The track that now holds the sample is the insert track, also when the session named none.
            next.insertTrackId = insertId;

            // Transport values changed by commands since the last apply are kept.
            next.bpm = transportState.tempo();
            next.arrangementBeats = transportState.arrangementBeats();
            next.looping = transportState.looping();
            next.loopStartBeat = transportState.loopStartBeat();
            next.loopEndBeat = transportState.loopEndBeat();

            if (auto error = applySessionLocked (next); error.isNotEmpty())
                return error;
        }

        if (auto* device = audioDevice.manager().getCurrentAudioDevice())
            prepareTransport (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
        return {};
    }
    catch (...)
    {
        return oomMessage ("load_sample");
    }
}

juce::String HostEngine::getSamplePeaks (const juce::File& file, int bars, juce::var& payload)
{
    try
    {
        return sampleAnalysis.peaks (clipScheduler.store(), file, bars, payload);
    }
    catch (...)
    {
        payload = juce::var();
        return oomMessage ("get_sample_peaks");
    }
}
