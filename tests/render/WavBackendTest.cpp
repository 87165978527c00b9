// The WAV recording backend on real files, read back with sox and soxi.
#include "render/RecordingWavBackend.h"
#include "support/ExternalTools.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <vector>

using namespace RecordingDisk;
using namespace orvantix::test;

namespace
{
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

// Writes frames through the backend the way a session does: create, write, flush.
void record (WavBackend& backend, const juce::File& final, const std::vector<float>& frames)
{
    juce::String error;
    ASSERT_TRUE (backend.createTemp (final, error)) << error;
    ASSERT_TRUE (backend.writeFrames (frames.data(), (int32_t) (frames.size() / 2), error)) << error;
    ASSERT_TRUE (backend.flush (error)) << error;
}

} // namespace

TEST (WavBackend, TheRawFileSitsBesideTheTakeAndHoldsPlainFloats)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    TempFolder tmp;
    const auto final = tmp.dir.getChildFile ("a/b/take.wav");
    WavBackend backend (48000.0, 24);
    record (backend, final, constantFrames (1000, 0.25f, -0.5f));

    const auto raw = tmp.dir.getChildFile ("a/b/take.recording-tmp.f32");
    EXPECT_EQ (backend.tempPath(), raw.getFullPathName());
    EXPECT_TRUE (backend.tempExists());
    EXPECT_EQ (raw.getSize(), 8000);
    const auto samples = soxSamples (raw, { "-t", "f32", "-c", "2", "-r", "48000" });
    ASSERT_EQ (samples.size(), 2000u);
    EXPECT_EQ (samples[0], 0.25f);
    EXPECT_EQ (samples[1999], -0.5f);

    WavBackend bare (48000.0, 24);
    juce::String error;
    ASSERT_TRUE (bare.createTemp (tmp.dir.getChildFile ("take"), error));
    EXPECT_EQ (bare.tempPath(), tmp.dir.getChildFile ("take.recording-tmp.f32").getFullPathName());
    bare.cleanupTemp();
}

TEST (WavBackend, FinalisingWritesTheChosenDepthAndRemovesTheRawFile)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    struct Case { int depth; const char* bits; const char* encoding; };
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
        EXPECT_FALSE (tmp.dir.getChildFile ("take.recording-tmp.f32").exists());
        EXPECT_FALSE (tmp.dir.getChildFile ("take.recording-tmp.wav").exists());

        EXPECT_EQ (soxi (final, "-r"), "44100");
        EXPECT_EQ (soxi (final, "-c"), "2");
        EXPECT_EQ (soxi (final, "-b"), c.bits);
        EXPECT_EQ (soxi (final, "-e"), c.encoding);
        EXPECT_EQ (soxi (final, "-s"), "4410");
        const auto samples = soxSamples (final);
        ASSERT_EQ (samples.size(), 8820u);
        EXPECT_NEAR (samples[0], 0.5f, 1e-4);
        EXPECT_NEAR (samples[8819], -0.25f, 1e-4);
    }
}

TEST (WavBackend, AStaleRawFileNeverLeaksIntoANewTake)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    TempFolder tmp;
    const auto final = tmp.dir.getChildFile ("take.wav");
    {
        const auto stale = constantFrames (5, 0.9f, 0.9f);
        tmp.dir.getChildFile ("take.recording-tmp.f32").replaceWithData (stale.data(), stale.size() * sizeof (float));
    }
    WavBackend backend (48000.0, 32);
    record (backend, final, constantFrames (100, 0.1f, 0.1f));
    juce::String error;
    ASSERT_TRUE (backend.finalizeRename (error)) << error;
    EXPECT_EQ (soxi (final, "-s"), "100");
    const auto stats = soxStats (final);
    EXPECT_NEAR (stats.at ("Min level"), 0.1, 1e-6);
    EXPECT_NEAR (stats.at ("Max level"), 0.1, 1e-6);
}

TEST (WavBackend, ANewTakeReplacesAnExistingFile)
{
    if (! soxAvailable())
        ORVANTIX_SKIP_WITHOUT ("sox");
    TempFolder tmp;
    const auto final = tmp.dir.getChildFile ("take.wav");
    final.replaceWithText ("an older file");
    WavBackend backend (48000.0, 24);
    record (backend, final, constantFrames (480, 0.5f, 0.5f));
    juce::String error;
    ASSERT_TRUE (backend.finalizeRename (error)) << error;
    EXPECT_EQ (soxi (final, "-s"), "480");
}

TEST (WavBackend, AnEmptyTakeLeavesNoFile)
{
    TempFolder tmp;
    const auto final = tmp.dir.getChildFile ("take.wav");
    WavBackend backend (48000.0, 24);
    record (backend, final, {});
    juce::String error;
    EXPECT_FALSE (backend.finalizeRename (error));
    EXPECT_EQ (error, "No audio captured");
    EXPECT_FALSE (final.exists());
    EXPECT_FALSE (backend.tempExists());
    EXPECT_FALSE (tmp.dir.getChildFile ("take.recording-tmp.f32").exists());
}

TEST (WavBackend, AFailedFinalisationKeepsTheRawTakeAndTheOlderFile)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& folder)> sabotage;
        int faultKind;
        const char* message;
    };
    const Case cases[] = {
        // The raw file lost its last byte: fewer bytes than the frames it was told of.
        { "short raw file", [] (const juce::File& d) {
              const auto raw = d.getChildFile ("take.recording-tmp.f32");
              juce::MemoryBlock bytes;
              raw.loadFileAsData (bytes);
              raw.replaceWithData (bytes.getData(), bytes.getSize() - 1);
          }, 0, "Could not read recording temp" },
        // The WAV cannot be assembled beside the take (its name is taken by a folder).
        { "assembly file blocked", [] (const juce::File& d) { d.getChildFile ("take.recording-tmp.wav").createDirectory(); },
          0, "Could not create recording file" },
        { "forced rename fault", [] (const juce::File&) {}, 7, "Rename failed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder tmp;
        const auto final = tmp.dir.getChildFile ("take.wav");
        final.replaceWithText ("the older file");
        WavBackend backend (48000.0, 24);
        record (backend, final, constantFrames (1000, 0.5f, 0.5f));
        c.sabotage (tmp.dir);
        backend.faultKind = (uint8_t) c.faultKind;
        juce::String error;
        EXPECT_FALSE (backend.finalizeRename (error));
        EXPECT_EQ (error, c.message);
        EXPECT_EQ (final.loadFileAsString(), "the older file");
        EXPECT_TRUE (backend.tempExists());
        EXPECT_FALSE (backend.finalExists());
        EXPECT_FALSE (tmp.dir.getChildFile ("take.recording-tmp.wav").existsAsFile());
    }
}

TEST (WavBackend, ForcedFaultsFailWhereTheirKindSays)
{
    TempFolder tmp;
    const auto final = tmp.dir.getChildFile ("take.wav");
    const auto frames = constantFrames (10, 0.5f, 0.5f);
    for (const int kind : { 1, 2, 4, 8 })
    {
        SCOPED_TRACE (kind);
        WavBackend backend (48000.0, 24);
        backend.faultKind = (uint8_t) kind;
        juce::String error;
        EXPECT_FALSE (backend.createTemp (final, error));
        EXPECT_EQ (error, messageForKind (kind));
        EXPECT_FALSE (backend.tempExists());
    }
    {   // A short write keeps half the frames and closes the backend: later writes find it closed.
        WavBackend backend (48000.0, 24);
        juce::String error;
        ASSERT_TRUE (backend.createTemp (final, error));
        backend.faultKind = 5;
        EXPECT_FALSE (backend.writeFrames (frames.data(), 10, error));
        EXPECT_EQ (error, "Short write");
        EXPECT_EQ (backend.framesWritten(), 5u);
        backend.faultKind = 0;
        EXPECT_FALSE (backend.writeFrames (frames.data(), 10, error));
        EXPECT_EQ (error, "Writer not open");
        backend.cleanupTemp();
    }
    {   // A deleted file fails every check.
        WavBackend backend (48000.0, 24);
        juce::String error;
        ASSERT_TRUE (backend.createTemp (final, error));
        backend.tempDeleted = true;
        EXPECT_FALSE (backend.writeFrames (frames.data(), 10, error));
        EXPECT_EQ (error, "Recording file deleted");
        EXPECT_FALSE (backend.flush (error));
        backend.cleanupTemp();
    }
    {
        WavBackend backend (48000.0, 24);
        juce::String error;
        ASSERT_TRUE (backend.createTemp (final, error));
        backend.faultKind = 6;
        EXPECT_FALSE (backend.flush (error));
        EXPECT_EQ (error, "Flush failed");
        backend.cleanupTemp();
    }
}
