// Recording onto a volume that fills up: every write failure is reported, nothing half-written passes as
// a take, the raw frames stay and an older file survives. The volume is a size-limited tmpfs when the
// test may mount one; otherwise the case runs in a child process whose file-size limit makes the same
// writes fail.
#include "render/RecordingDisk.h"
#include "render/RecordingWavBackend.h"
#include "support/FullVolume.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <thread>
#include <vector>

using namespace RecordingDisk;
using namespace orvantix::test;

namespace
{
juce::var report (const StopResult& r, const juce::File& final)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", r.ok);
    o->setProperty ("invalid", r.invalid);
    o->setProperty ("error", r.errorText);
    o->setProperty ("code", r.errorCode);
    o->setProperty ("rawKept", r.rawTakeKept);
    o->setProperty ("rawBytes", juce::File (r.tempPath).getSize());
    o->setProperty ("frames", (juce::int64) r.framesWritten);
    o->setProperty ("final", final.existsAsFile() ? final.loadFileAsString().substring (0, 64) : juce::String ("<none>"));
    o->setProperty ("assemblyLeft", WavBackend::assemblyFileFor (final).exists());
    return juce::var (o);
}

// Pushes `frames` frames of 0.5 as an audio thread would, block by block, while the session records.
void feed (Session& session, int frames)
{
    std::vector<float> block (512, 0.5f);
    for (int done = 0; done < frames && session.state() == State::recording;)
    {
        const int room = session.fifo().usable() - session.fifo().available();
        const int n = std::min ({ 512, frames - done, room });
        if (n > 0)
        {
            done += session.fifo().tryPush (block.data(), block.data(), n);
            session.wakeWriter();
        }
        else
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }
}
} // namespace

TEST (FullVolume, AWriteThatFillsTheVolumeEndsTheTakeAsAFailure)
{
    FullVolume volume (64 * 1024);
    const auto r = volume.run ([] (const juce::File& dir) {
        const auto final = dir.getChildFile ("take.wav");
        Session session (RecordingFifo::capacityForRate (48000.0));
        session.setBackend (std::make_unique<WavBackend> (48000.0, 24));
        if (session.start (final, 48000.0).isNotEmpty())
            return juce::var();
        feed (session, 48000);   // 384,000 raw bytes: far more than the volume holds
        return report (session.stop (2000), final);
    });
    ASSERT_TRUE (r.isObject()) << "the case did not run";
    EXPECT_FALSE ((bool) r["ok"]);
    EXPECT_TRUE ((bool) r["invalid"]);
    // A tmpfs is seen to be full; a file-size limit only shows as a short write.
    if (volume.mounted)
    {
        EXPECT_EQ (r["error"].toString(), "Disk full");
        EXPECT_EQ (r["code"].toString(), "disk_full");
    }
    else
    {
        EXPECT_EQ (r["error"].toString(), "Short write");
        EXPECT_EQ (r["code"].toString(), "write_failure");
    }
    EXPECT_EQ (r["final"].toString(), "<none>");
    // What reached the disk is kept for recovery.
    EXPECT_TRUE ((bool) r["rawKept"]);
    EXPECT_GT ((juce::int64) r["rawBytes"], 0);
    EXPECT_LE ((juce::int64) r["rawBytes"], (juce::int64) r["frames"] * 8);
}

TEST (FullVolume, AFinalFileThatDoesNotFitLeavesTheOlderFileAndTheRawTake)
{
    // 20,000 frames: 160,000 raw bytes fit; the 32-bit WAV of the same frames (a little larger) does not,
    // neither beside the raw file on a 256 KiB tmpfs nor under a file-size limit of 160,016 bytes.
    constexpr int frames = 20000;
    FullVolume volume (256 * 1024);
    if (! volume.mounted)
        volume.bytes = frames * 8 + 16;
    const auto r = volume.run ([] (const juce::File& dir) {
        const auto final = dir.getChildFile ("take.wav");
        final.replaceWithText ("the older take");
        Session session (RecordingFifo::capacityForRate (48000.0));
        session.setBackend (std::make_unique<WavBackend> (48000.0, 32));
        if (session.start (final, 48000.0).isNotEmpty())
            return juce::var();
        feed (session, frames);
        return report (session.stop (2000), final);
    });
    ASSERT_TRUE (r.isObject()) << "the case did not run";
    EXPECT_FALSE ((bool) r["ok"]);
    EXPECT_EQ (r["error"].toString(), "Failed writing audio file");
    EXPECT_EQ (r["code"].toString(), volume.mounted ? "disk_full" : "rename_failure");
    EXPECT_EQ ((juce::int64) r["frames"], frames);
    EXPECT_EQ (r["final"].toString(), "the older take");
    EXPECT_FALSE ((bool) r["assemblyLeft"]);
    EXPECT_TRUE ((bool) r["rawKept"]);
    EXPECT_EQ ((juce::int64) r["rawBytes"], (juce::int64) frames * 8);
}
