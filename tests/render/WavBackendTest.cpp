// The WAV recording backend on real files, read back with sox, soxi and libsndfile's reader.
#include "render/PcmFileWriter.h"
#include "render/RecordingWavBackend.h"
#include "support/ExternalTools.h"
#include "support/HostProcess.h"
#include "support/PartAccess.h"

#include <gtest/gtest.h>
#include <vector>

using namespace RecordingDisk;
using namespace orvantix::test;

namespace
{
// Interleaved stereo, left then right, so the vector holds twice as many floats as there are
// frames; zero frames give an empty vector. The two values can differ so that a test can tell
// whether the channels were swapped.
std::vector<float> constantFrames (int frames, float left, float right)
{
    std::vector<float> v ((size_t) frames * 2);
    for (int i = 0; i < frames; ++i)
    {
        v[(size_t) (2 * i)] = left;
        v[(size_t) (2 * i + 1)] = right;
    }
    return v;
}

// Writes frames through the backend the way a session's writer does: in slices of 512.
void record (WavBackend& backend, const juce::File& final, const std::vector<float>& frames, bool flush = true)
{
    juce::String error;
    // A failed ASSERT_TRUE returns from this helper alone and the calling test goes on, so later
    // failures in that test may only follow from the one reported here.
    ASSERT_TRUE (backend.createTemp (final, error)) << error;
    const int total = (int) (frames.size() / 2);
    // The last slice is what remains: 1000 frames go as 512 and 488. An empty vector skips the
    // loop, so the take is created and flushed without a single write.
    for (int start = 0; start < total; start += 512)
        ASSERT_TRUE (backend.writeFrames (frames.data() + 2 * start, std::min (512, total - start), error)) << error;
    // Without the flush the header stays where the backend's own updates during the writes left
    // it, which the test of the growing file depends on.
    if (flush)
        ASSERT_TRUE (backend.flush (error)) << error;
}

// What a process killed in the middle of a take leaves: the growing file with `frames` frames, its header as the
// checkpoint after the first `claimed` of them left it.
void leaveUnfinishedTake (const juce::File& final, int frames, int claimed, float value)
{
    AudioFileLayout::Format format;
    format.bits = 24;
    PcmFileWriter writer;
    ASSERT_TRUE (writer.create (WavBackend::growingFileFor (final), format, 0));
    // Both parts carry the same value, so a recovered file with gaps or foreign data in its tail
    // shows up in its lowest level.
    const auto first = constantFrames (claimed, value, value);
    const auto rest = constantFrames (frames - claimed, value, value);
    ASSERT_TRUE (writer.writeInterleaved (first.data(), claimed));
    // The checkpoint has to fall between the two writes: the header then counts `claimed` frames
    // while the data after it goes on to `frames`.
    ASSERT_TRUE (writer.checkpoint (false));
    ASSERT_TRUE (writer.writeInterleaved (rest.data(), frames - claimed));
    // close() and not finish(), since the header must keep the count of the checkpoint as it would
    // after a kill.
    writer.close();
}
} // namespace

TEST (WavBackend, TheTakeGrowsBesideItsPathAsAWavReadableUpToItsLastSecond)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    TempFolder tmp;
    // The folders a/b are not made here, so createTemp has to make them along with the file.
    const auto final = tmp.dir.getChildFile ("a/b/take.wav");
    WavBackend backend (48000.0, 24);
    // A second and a half: the header caught up four times a second, not yet with the last frames.
    record (backend, final, constantFrames (72000, 0.25f, -0.5f), false);

    const auto growing = tmp.dir.getChildFile ("a/b/take.recording.wav");
    EXPECT_EQ (backend.tempPath(), growing.getFullPathName());
    EXPECT_TRUE (backend.tempExists());
    EXPECT_FALSE (final.exists());
    // The take is 72000 / 48000 = 1.5 seconds long. The header must already cover the first
    // second, and must still fall short of the end because record() was told not to flush.
    const auto claimed = soxi (growing, "-s").getLargeIntValue();
    EXPECT_GE (claimed, 48000);
    EXPECT_LT (claimed, 72000);
    EXPECT_TRUE (soxComplaints (growing).isEmpty()) << soxComplaints (growing).joinIntoString (" | ");

    juce::String error;
    // The flush brings the header to the full count while the file still has its growing name, so
    // the count is checked once before the rename and once after it.
    ASSERT_TRUE (backend.flush (error)) << error;
    EXPECT_EQ (soxi (growing, "-s"), "72000");
    ASSERT_TRUE (backend.finalizeRename (error)) << error;
    EXPECT_FALSE (growing.exists());
    EXPECT_EQ (soxi (final, "-s"), "72000");
    const auto samples = soxSamples (final);
    // 72000 frames of two channels make 144000 samples: index 0 is the first left sample and
    // 143999 the last right one.
    ASSERT_EQ (samples.size(), 144000u);
    EXPECT_NEAR (samples[0], 0.25f, 1e-6);
    EXPECT_NEAR (samples[143999], -0.5f, 1e-6);

    // A path without an extension still gets the .recording.wav ending, and cleanupTemp removes
    // the growing file even when nothing was written to it.
    WavBackend bare (48000.0, 24);
    ASSERT_TRUE (bare.createTemp (tmp.dir.getChildFile ("take"), error));
    EXPECT_EQ (bare.tempPath(), tmp.dir.getChildFile ("take.recording.wav").getFullPathName());
    bare.cleanupTemp();
    EXPECT_FALSE (tmp.dir.getChildFile ("take.recording.wav").exists());
}

TEST (WavBackend, FinalisingKeepsTheChosenDepthAndEveryReaderTakesTheFile)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    if (! sndfileInfoAvailable())
        ORVANTIX_SKIP_WITHOUT ("sndfile-info");
    struct Case { int depth; const char* bits; const char* encoding; };
    // A depth of 20 is stored in 24 bits and a depth of 32 as floating point; 16 and 24 are stored
    // as they are.
    for (const auto& c : { Case { 16, "16", "Signed Integer PCM" }, Case { 20, "24", "Signed Integer PCM" },
                           Case { 24, "24", "Signed Integer PCM" }, Case { 32, "32", "Floating Point PCM" } })
    {
        SCOPED_TRACE (c.depth);
        TempFolder tmp;
        const auto final = tmp.dir.getChildFile ("take.wav");
        WavBackend backend (44100.0, c.depth);
        record (backend, final, constantFrames (4410, 0.5f, -0.25f));
        juce::String error;
        ASSERT_TRUE (backend.finalizeRename (error)) << error;
        EXPECT_TRUE (backend.finalExists());
        EXPECT_FALSE (backend.tempExists());
        EXPECT_FALSE (WavBackend::growingFileFor (final).exists());

        EXPECT_EQ (soxi (final, "-r"), "44100");
        EXPECT_EQ (soxi (final, "-c"), "2");
        EXPECT_EQ (soxi (final, "-b"), c.bits);
        EXPECT_EQ (soxi (final, "-e"), c.encoding);
        EXPECT_EQ (soxi (final, "-s"), "4410");
        EXPECT_TRUE (soxComplaints (final).isEmpty()) << soxComplaints (final).joinIntoString (" | ");
        const auto report = sndfileInfo (final);
        EXPECT_TRUE (report.complaints.isEmpty()) << report.text;
        EXPECT_FALSE (report.chunks.contains ("smpl")) << report.text;
        const auto samples = soxSamples (final);
        ASSERT_EQ (samples.size(), 8820u);
        // The tolerance has to suit the coarsest case: one step at 16 bits is 1/32768, about 3e-5,
        // so 1e-4 allows some three steps.
        EXPECT_NEAR (samples[0], 0.5f, 1e-4);
        EXPECT_NEAR (samples[8819], -0.25f, 1e-4);
    }
}

TEST (WavBackend, AnUnfinishedTakeIsRecoveredToAFileOfItsOwnAndNeverOverwritten)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    TempFolder tmp;
    const auto final = tmp.dir.getChildFile ("take.wav");
    // With take.wav and take.recovered.wav both taken, the recovery has to go on to the next free
    // name, take.recovered-2.wav.
    final.replaceWithText ("the older take");
    tmp.dir.getChildFile ("take.recovered.wav").replaceWithText ("an earlier recovered take");

    // Killed 3000 frames in, the header last brought up to date at 1000: the recovered file holds all 3000.
    leaveUnfinishedTake (final, 3000, 1000, 0.5f);
    WavBackend backend (48000.0, 24);
    // The leftover lies at the very path this take grows at, so createTemp inside record() must
    // move it aside before the new file can be made.
    record (backend, final, constantFrames (480, 0.125f, 0.125f));
    const auto recovered = tmp.dir.getChildFile ("take.recovered-2.wav");
    EXPECT_EQ (backend.recoveredTake(), recovered);
    // A count of 1000 here would mean that the recovery believed the stale header instead of the
    // length of the data.
    EXPECT_EQ (soxi (recovered, "-s"), "3000");
    // Every sample was written as 0.5, so a lowest level of 0.5 shows that the 2000 frames past
    // the checkpoint came through too.
    EXPECT_NEAR (soxStats (recovered).at ("Min level"), 0.5, 1e-6);
    EXPECT_TRUE (soxComplaints (recovered).isEmpty());
    EXPECT_EQ (tmp.dir.getChildFile ("take.recovered.wav").loadFileAsString(), "an earlier recovered take");
    EXPECT_EQ (final.loadFileAsString(), "the older take");

    // The new take replaces the file at its path when it is finished; the recovered ones stay.
    juce::String error;
    ASSERT_TRUE (backend.finalizeRename (error)) << error;
    EXPECT_EQ (soxi (final, "-s"), "480");
    EXPECT_EQ (soxi (recovered, "-s"), "3000");

    // A take still being written (its writer holds the file locked) is nobody's leftover: left alone, and a second
    // take to that path refused.
    AudioFileLayout::Format format;
    PcmFileWriter live;
    // The growing path is free again because finalizeRename moved the file away. The last argument
    // is true here, unlike in leaveUnfinishedTake, and the writer stays open while the second
    // backend tries.
    ASSERT_TRUE (live.create (WavBackend::growingFileFor (final), format, 0, true));
    const auto frames = constantFrames (100, 0.1f, 0.1f);
    ASSERT_TRUE (live.writeInterleaved (frames.data(), 100));
    WavBackend second (48000.0, 24);
    EXPECT_FALSE (second.createTemp (final, error));
    EXPECT_EQ (error, "Another take is still being written to " + WavBackend::growingFileFor (final).getFullPathName());
    // Cleaning up after a refusal must not touch the other take's file: the live writer can still
    // finish, and its 100 frames are read back.
    second.cleanupTemp();
    EXPECT_TRUE (live.finish());
    EXPECT_EQ (soxi (WavBackend::growingFileFor (final), "-s"), "100");
    EXPECT_FALSE (tmp.dir.getChildFile ("take.recovered-3.wav").exists());
}

TEST (WavBackend, AnEmptyTakeLeavesNoFile)
{
    TempFolder tmp;
    const auto final = tmp.dir.getChildFile ("take.wav");
    WavBackend backend (48000.0, 24);
    record (backend, final, {});
    juce::String error;
    // The refusal also removes the growing file: no cleanupTemp is called here, yet the checks
    // below find nothing at either path.
    EXPECT_FALSE (backend.finalizeRename (error));
    EXPECT_EQ (error, "No audio captured");
    EXPECT_FALSE (final.exists());
    EXPECT_FALSE (backend.tempExists());
    EXPECT_FALSE (WavBackend::growingFileFor (final).exists());
}

TEST (WavBackend, AFailedFinalisationKeepsTheTakeAndTheOlderFile)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    struct Case
    {
        const char* name;
        bool finalIsFolder;
        int faultKind;
        const char* message;
    };
    // The same failure is reached by a forced fault and by a real obstacle; kind 0 in the second
    // case forces nothing, so the folder alone must make the rename fail.
    for (const auto& c : { Case { "forced rename fault", false, 7, "Rename failed" },
                           Case { "a folder at the take's path", true, 0, "Rename failed" } })
    {
        SCOPED_TRACE (c.name);
        TempFolder tmp;
        const auto final = tmp.dir.getChildFile ("take.wav");
        if (c.finalIsFolder)
        {
            ASSERT_TRUE (final.createDirectory().wasOk());
            // The file inside shows afterwards that the folder was not emptied or replaced to make
            // room for the take.
            final.getChildFile ("inside").replaceWithText ("a folder that holds something");
        }
        else
            final.replaceWithText ("the older file");
        WavBackend backend (48000.0, 24);
        record (backend, final, constantFrames (1000, 0.5f, 0.5f));
        // The fault is set only after record(), so creating, writing and flushing succeed and
        // finalizeRename is the step that fails.
        RecordingBackendTestAccess::forceFault (backend, (uint8_t) c.faultKind);
        juce::String error;
        EXPECT_FALSE (backend.finalizeRename (error));
        EXPECT_EQ (error, c.message);
        if (c.finalIsFolder)
            EXPECT_TRUE (final.getChildFile ("inside").existsAsFile());
        else
            EXPECT_EQ (final.loadFileAsString(), "the older file");
        EXPECT_TRUE (backend.tempExists());
        EXPECT_FALSE (backend.finalExists());
        EXPECT_EQ (soxi (WavBackend::growingFileFor (final), "-s"), "1000") << "the take is whole where it was written";
    }
}

TEST (WavBackend, ForcedFaultsFailWhereTheirKindSays)
{
    TempFolder tmp;
    const auto final = tmp.dir.getChildFile ("take.wav");
    const auto frames = constantFrames (10, 0.5f, 0.5f);
    // These four kinds stop createTemp, so they are set before it. Kinds 5 and 6 below hit the
    // write and the flush and are set after it; kind 7 hits the rename in the test above.
    for (const int kind : { 1, 2, 4, 8 })
    {
        SCOPED_TRACE (kind);
        WavBackend backend (48000.0, 24);
        RecordingBackendTestAccess::forceFault (backend, (uint8_t) kind);
        juce::String error;
        EXPECT_FALSE (backend.createTemp (final, error));
        EXPECT_EQ (error, messageForKind (kind));
        EXPECT_FALSE (backend.tempExists());
    }
    {   // A short write keeps half the frames and closes the backend: later writes find it closed.
        WavBackend backend (48000.0, 24);
        juce::String error;
        ASSERT_TRUE (backend.createTemp (final, error));
        RecordingBackendTestAccess::forceFault (backend, 5);
        EXPECT_FALSE (backend.writeFrames (frames.data(), 10, error));
        EXPECT_EQ (error, "Short write");
        // Half of the 10 frames count as written although the call returned false.
        EXPECT_EQ (backend.framesWritten(), 5u);
        // The fault is taken away first, so the next failure can only come from the closed writer
        // and not from the same fault again.
        RecordingBackendTestAccess::forceFault (backend, 0);
        EXPECT_FALSE (backend.writeFrames (frames.data(), 10, error));
        EXPECT_EQ (error, "Writer not open");
        // The blocks share one path, so each removes its growing file before the next one creates
        // its own there.
        backend.cleanupTemp();
    }
    {   // A deleted file fails every check.
        WavBackend backend (48000.0, 24);
        juce::String error;
        ASSERT_TRUE (backend.createTemp (final, error));
        // Marked after createTemp succeeded, so the writer is open and both the write and the
        // flush have to notice the loss themselves.
        RecordingBackendTestAccess::markTempDeleted (backend);
        EXPECT_FALSE (backend.writeFrames (frames.data(), 10, error));
        EXPECT_EQ (error, "Recording file deleted");
        EXPECT_FALSE (backend.flush (error));
        backend.cleanupTemp();
    }
    {
        WavBackend backend (48000.0, 24);
        juce::String error;
        ASSERT_TRUE (backend.createTemp (final, error));
        RecordingBackendTestAccess::forceFault (backend, 6);
        EXPECT_FALSE (backend.flush (error));
        EXPECT_EQ (error, "Flush failed");
        backend.cleanupTemp();
    }
}
