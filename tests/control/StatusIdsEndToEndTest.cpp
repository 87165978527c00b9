// The ids a full status names (device instances, track lanes) follow the session the program plays: the report keeps
// their text from one status to the next, and must make it again when a new session names others.

#include "support/AudioFileSupport.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

using namespace orvantix::test;

namespace
{
juce::StringArray idsOf (const juce::var& list, const char* key)
{
    juce::StringArray ids;
    for (int i = 0; list.isArray() && i < list.size(); ++i)
        ids.add (list[i][key].toString());
    ids.sort (false);
    return ids;
}

// A looping session of clip tracks, each through one Utility named after its track.
juce::String session (const juce::StringArray& trackIds, const juce::File& clipFile)
{
    juce::StringArray tracks;
    for (const auto& id : trackIds)
        tracks.add ("{\"id\":\"" + id + "\",\"devices\":[{\"instanceId\":\"" + id + "-gain\",\"path\":\"builtin:utility\"}],"
                    "\"clips\":[{\"id\":\"" + id + "-clip\",\"path\":" + juce::JSON::toString (clipFile.getFullPathName())
                    + ",\"startBeat\":0,\"lengthBeats\":4}]}");
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":4,\"arrangementBeats\":4},"
           "\"tracks\":["
         + tracks.joinIntoString (",") + "]}";
}
} // namespace

TEST (StatusIds, InstancesAndLanesNameTheSessionBeingPlayed)
{
    TempFolder folder;
    const auto clip = folder.dir.getChildFile ("tone.wav");
    ASSERT_TRUE (writeWav (clip, 48000.0, 1, 96000, [] (int, int64_t k) { return sineAt (440.0, 48000.0, k, 0.5); }));

    RunningHost host;
    ASSERT_TRUE (host.start());
    ASSERT_TRUE ((bool) host.statusAfterStartUp()["ok"]);

    // Each session in turn, the second with ids of other lengths and none in common, the third back to the first.
    const juce::StringArray sessions[] = { { "alpha", "beta" }, { "c", "delta-long-track-name", "e" }, { "alpha", "beta" } };
    for (const auto& trackIds : sessions)
    {
        const auto reply = host.send (("{\"cmd\":\"set_session\",\"session\":" + session (trackIds, clip) + "}").toStdString());
        ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply).toStdString();
        if (&trackIds == sessions)
            ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);

        juce::StringArray instances;
        for (const auto& id : trackIds)
            instances.add (id + "-gain");
        instances.sort (false);
        auto tracks = trackIds;
        tracks.sort (false);

        // The lanes are named by the audio thread as it plays the new session's blocks: wait for them.
        juce::var status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        do
        {
            status = host.send (R"({"cmd":"status"})");
            if (idsOf (status["laneMeters"], "id") == tracks)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        } while (std::chrono::steady_clock::now() < deadline);

        EXPECT_EQ (idsOf (status["instances"], "instanceId"), instances) << juce::JSON::toString (status["instances"]).toStdString();
        EXPECT_EQ (idsOf (status["laneMeters"], "id"), tracks) << juce::JSON::toString (status["laneMeters"]).toStdString();
        EXPECT_EQ (idsOf (host.send (R"({"cmd":"status_lite"})")["laneMeters"], "id"), tracks);
    }
}
