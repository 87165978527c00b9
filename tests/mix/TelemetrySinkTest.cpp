/*
 * Checks the binary telemetry record by filling a sink through its setters, appending it to a
 * temporary file and decoding the bytes at fixed offsets. The remaining tests cover the bounds of
 * the lane table, using guard words around the sink, and the cases where a write must be refused:
 * a symbolic link, a path that can't be opened and a thread inside the audio callback. Levels,
 * lanes and scope samples have to be set before the append, since the record is a snapshot of the
 * sink at that moment.
 */
#include "mix/TelemetrySink.h"
#include "platform/RtRealtimeProbes.h"
#include "support/PartAccess.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <algorithm>


namespace
{
float floatAt (const juce::MemoryBlock& b, size_t at)
{
    float f;
    // Copying the bytes avoids reading a float through a pointer of another type; the value is
    // taken in the host's byte order.
    std::memcpy (&f, static_cast<const char*> (b.getData()) + at, 4);
    return f;
}
std::int32_t intAt (const juce::MemoryBlock& b, size_t at)
{
    const auto* p = static_cast<const std::uint8_t*> (b.getData()) + at;
    // Assembled byte by byte, so the counts are checked as little-endian whatever the host's
    // order.
    return (std::int32_t) ((std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24));
}

struct TempFile
{
    juce::File file = juce::File::createTempFile (".bin");
    ~TempFile() { file.deleteFile(); }
};
} // namespace

TEST (TelemetrySink, RecordLayoutWithAndWithoutLanes)
{
    for (int lanes : { 0, 2, 70 })
    {
        TelemetrySink sink;
        sink.setMasterPeaks (0.5f, 0.25f, 0.0f, 0.0f);
        TelemetrySinkTestAccess::setRms (sink, 0.125f, 0.0625f);
        // A count of 70 must be stored as 64, so only 64 lanes are filled and expected back.
        const int used = std::min (lanes, 64);
        for (int i = 0; i < used; ++i)
        {
            sink.setLaneId (i, ("track-" + std::to_string (i)).c_str());
            sink.setLaneLevels (i, 0.01f * (float) i, 0.02f * (float) i);
        }
        sink.setLaneCount (lanes);
        // 130 pushes into 128 places overwrite the values 0 and 1, leaving 2 to 129 to be written
        // oldest first.
        for (int i = 0; i < 130; ++i) // wraps: the oldest sample is the third pushed
            sink.pushScope ((float) i);

        TempFile tmp;
        tmp.file.deleteFile();
        ASSERT_TRUE (sink.appendRecordTo (tmp.file));
        // The second append must add an identical record: writing neither truncates the file nor
        // resets the levels or the scope.
        ASSERT_TRUE (sink.appendRecordTo (tmp.file));

        juce::MemoryBlock data;
        ASSERT_TRUE (tmp.file.loadFileAsData (data));
        // 536 is four floats (16), the lane count (4), the scope count (4) and 128 samples (512);
        // a lane adds a 64-byte id and two floats. Two lanes give 680 bytes a record.
        const size_t recordSize = 536 + 72 * (size_t) used;
        ASSERT_EQ (data.getSize(), 2 * recordSize) << lanes;

        for (size_t base : { (size_t) 0, recordSize })
        {
            EXPECT_EQ (floatAt (data, base + 0), 0.5f);
            EXPECT_EQ (floatAt (data, base + 4), 0.25f);
            EXPECT_EQ (floatAt (data, base + 8), 0.125f);
            EXPECT_EQ (floatAt (data, base + 12), 0.0625f);
            EXPECT_EQ (intAt (data, base + 16), used);
            for (int i = 0; i < used; ++i)
            {
                const size_t lane = base + 20 + 72 * (size_t) i;
                const char* id = static_cast<const char*> (data.getData()) + lane;
                EXPECT_EQ (std::string (id), "track-" + std::to_string (i));
                // The id field is zero-filled to its full width, so no stray bytes reach the file.
                for (size_t z = std::strlen (id); z < 64; ++z)
                    EXPECT_EQ (id[z], 0);
                EXPECT_EQ (floatAt (data, lane + 64), 0.01f * (float) i);
                EXPECT_EQ (floatAt (data, lane + 68), 0.02f * (float) i);
            }
            const size_t scope = base + 20 + 72 * (size_t) used;
            EXPECT_EQ (intAt (data, scope), 128);
            for (int i = 0; i < 128; ++i)
                EXPECT_EQ (floatAt (data, scope + 4 + 4 * (size_t) i), (float) (i + 2));
        }
    }
}

TEST (TelemetrySink, LaneIdsKeepAtMostSixtyThreeBytesAndIndexesOutsideTheLanesTouchNothing)
{
    // Guard words on both sides of the sink: a write for lane -1 or lane 64 would land in one of them, or in the
    // fields that follow the lanes.
    struct Guarded
    {
        std::uint64_t before[16];
        TelemetrySink sink;
        std::uint64_t after[16];
    };
    auto guarded = std::make_unique<Guarded>();
    constexpr std::uint64_t pattern = 0x5a5a5a5a5a5a5a5aull;
    std::fill (std::begin (guarded->before), std::end (guarded->before), pattern);
    std::fill (std::begin (guarded->after), std::end (guarded->after), pattern);
    auto& sink = guarded->sink;

    const std::string longId (100, 'x');
    sink.setLaneId (0, longId.c_str());
    // The 64-byte field keeps its last byte for the terminator, so 100 characters are cut to 63.
    EXPECT_EQ (sink.laneId (0), juce::String (std::string (63, 'x')));
    sink.setLaneId (0, "ab");
    EXPECT_EQ (sink.laneId (0), "ab");
    sink.setLaneId (63, "last");
    sink.setLaneLevels (63, 0.5f, 0.25f);
    // Lane 63 must stay readable below although only seven lanes are in use: the count doesn't
    // limit access by index.
    sink.setLaneCount (7);
    sink.setMasterPeaks (0.75f, 0.0f, 0.0f, 0.0f);

    for (int index : { -1, 64, 1000, -1000 })
    {
        sink.setLaneId (index, "out of range");
        sink.setLaneLevels (index, 9.0f, 9.0f);
        EXPECT_EQ (sink.laneId (index), "") << index;
    }
    EXPECT_EQ (sink.laneId (0), "ab");
    EXPECT_EQ (sink.laneId (63), "last");
    EXPECT_EQ (sink.laneLevels (63).left, 0.5f);
    EXPECT_EQ (sink.laneLevels (63).right, 0.25f);
    EXPECT_EQ (sink.usedLanes(), 7);
    EXPECT_EQ (sink.masterLevels().peakL, 0.75f);
    for (auto word : guarded->before)
        EXPECT_EQ (word, pattern);
    for (auto word : guarded->after)
        EXPECT_EQ (word, pattern);
}

TEST (TelemetrySink, RefusesToFollowALinkAndSkipsAnUnopenableFile)
{
    TempFile target;
    target.file.replaceWithText ("keep");
    const auto link = target.file.getSiblingFile (target.file.getFileName() + ".link");
    link.deleteFile();
    ASSERT_TRUE (target.file.createSymbolicLink (link, true));

    TelemetrySink sink;
    EXPECT_FALSE (sink.appendRecordTo (link));
    EXPECT_EQ (target.file.loadFileAsString(), "keep");
    // TempFile deletes only the target, so the link is removed by hand.
    link.deleteFile();

    EXPECT_FALSE (sink.appendRecordTo (juce::File ("/nonexistent-folder-for-telemetry/x.bin")));
}

TEST (TelemetrySink, WritesNothingFromInsideTheAudioCallback)
{
    const auto file = TelemetrySink::sharedFile();
    // The shared file may already hold records, so its size is compared rather than expected to be
    // zero.
    const auto before = file.getSize();
    {
        // Marks this thread as being in the audio callback until the closing brace, so the write
        // has to be tried inside this scope.
        RtRealtimeProbes::ScopedAudioDepth realtime;
        EXPECT_FALSE (TelemetrySink().writeSharedFile());
    }
    EXPECT_EQ (file.getSize(), before);
}
