// Recording onto a volume that fills up: the write that fails ends the take there and then, the take is finalised at
// once with every frame that reached the disk, and the failure's cause is named. The volume is a size-limited tmpfs
// when the test may mount one; otherwise the case runs in a child process whose file-size limit makes the same
// writes fail.
#include "render/RecordingDisk.h"
#include "render/RecordingWavBackend.h"
#include "support/ExternalTools.h"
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

TEST (FullVolume, AWriteThatFillsTheVolumeEndsTheTakeAndFinalisesWhatItHeld)
{
    FullVolume volume (256 * 1024);
    const auto r = volume.run ([] (const juce::File& dir) {
        const auto final = dir.getChildFile ("take.wav");
        final.replaceWithText ("an older take");
        Session session (RecordingFifo::capacityForRate (48000.0));
        session.setBackend (std::make_unique<WavBackend> (48000.0, 24));
        if (session.start (final, 48000.0).isNotEmpty())
            return juce::var();
        feed (session, 96000);   // 576,000 bytes: far more than the volume holds
        // The take ended by itself, before any stop: its file is already in place.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (! session.endedItself() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        auto* o = new juce::DynamicObject();
        o->setProperty ("endedItself", session.endedItself());
        o->setProperty ("inPlaceBeforeStop", final.getSize() > 100);
        const auto stopped = session.stop (2000);
        o->setProperty ("ok", stopped.ok);
        o->setProperty ("endedEarly", stopped.endedEarly);
        o->setProperty ("reason", stopped.endReason);
        o->setProperty ("code", stopped.endCode);
        o->setProperty ("frames", (juce::int64) stopped.framesWritten);
        o->setProperty ("growingLeft", WavBackend::growingFileFor (final).exists());
        return juce::var (o);
    });
    ASSERT_TRUE (r.isObject()) << "the case did not run";
    EXPECT_TRUE ((bool) r["endedItself"]);
    EXPECT_TRUE ((bool) r["inPlaceBeforeStop"]);
    EXPECT_TRUE ((bool) r["ok"]);
    EXPECT_TRUE ((bool) r["endedEarly"]);
    // A tmpfs is seen to be full; a file-size limit is named as such.
    EXPECT_EQ (r["reason"].toString(), volume.mounted ? "Disk full" : "File size limit reached");
    EXPECT_EQ (r["code"].toString(), volume.mounted ? "disk_full" : "disk_error");
    EXPECT_FALSE ((bool) r["growingLeft"]);

    const auto final = volume.dir.getChildFile ("take.wav");
    const auto frames = (juce::int64) r["frames"];
    EXPECT_GT (frames, 20000);
    EXPECT_LT (frames, 96000);
    if (findProgram ("soxi") != juce::File())
        EXPECT_EQ (soxi (final, "-s"), juce::String (frames)) << "every frame that reached the disk, and no more";
}
