/*
 * Checks the guard that keeps NaNs, infinities, subnormals and samples of magnitude 32 or more out
 * of audio blocks. A sample is first judged alone by classify, then whole blocks go through
 * contain, which repairs them under the policy in force, counts at most one event per call and
 * keeps that event to be read back. Policy override, bypass mask, counter and last event are
 * shared by the whole process, so the fixture resets the settings around each test, while the
 * counter is compared with a value read just before the call. The last test drops the fixture and
 * lets several threads write events while one reads.
 */
#include "mix/FloatContainment.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
// Builds a float from its exact bit pattern. This gives NaNs and subnormals that have no
// convenient literal, such as 0x7F800001, a signaling NaN that arithmetic could turn into a quiet
// one.
float fromBits (uint32_t bits)
{
    float f;
    std::memcpy (&f, &bits, sizeof (f));
    return f;
}

class FloatContainmentTest : public ::testing::Test
{
protected:
    // An override of -1 means none is set, so the policy comes from the environment variable, and
    // with that unset it is sanitize. The event counter and the last event are not reset here, so
    // a test must not expect them to start at zero.
    void SetUp() override
    {
        FloatContainment::policyOverride().store (-1);
        FloatContainment::bypassMask().store (0);
        ::unsetenv ("ORVANTIX_FP_POLICY");
    }
    // The same reset runs afterwards, so that a policy or a bypass bit left by one test cannot
    // change tests that do not use this fixture.
    void TearDown() override { SetUp(); }

    // The default fill of 0.25 is an ordinary value, so a sample that still reads 0.25 after
    // containment was left alone.
    static juce::AudioBuffer<float> block (int channels, int samples, float fill = 0.25f)
    {
        juce::AudioBuffer<float> b (channels, samples);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), fill, samples);
        return b;
    }
};
} // namespace

TEST_F (FloatContainmentTest, ClassifiesSamplesByTheirBits)
{
    using K = FloatContainment::EventKind;
    struct Case { float value; K kind; const char* name; };
    // The cases sit on both sides of each limit. 31.999998f is the nearest float below 32 and
    // still passes, while 32 itself already counts as huge; the smallest normal float passes,
    // while the smallest subnormal does not. Both zeros are ordinary, although their exponent bits
    // equal those of a subnormal.
    const Case cases[] = {
        { 0.0f, K::none, "none" },
        { -0.0f, K::none, "none" },
        { 31.999998f, K::none, "none" },
        { 32.0f, K::positiveHuge, "+huge" },
        { -32.0f, K::negativeHuge, "-huge" },
        { std::numeric_limits<float>::infinity(), K::positiveInf, "+inf" },
        { -std::numeric_limits<float>::infinity(), K::negativeInf, "-inf" },
        { std::numeric_limits<float>::quiet_NaN(), K::quietNan, "quiet_nan" },
        { fromBits (0x7F800001u), K::signalingNan, "signaling_nan" },
        { std::numeric_limits<float>::denorm_min(), K::subnormal, "subnormal" },
        { std::numeric_limits<float>::min(), K::none, "none" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (FloatContainment::classify (c.value), c.kind);
        EXPECT_STREQ (FloatContainment::kindName (FloatContainment::classify (c.value)), c.name);
    }
}

TEST_F (FloatContainmentTest, EveryKindIsFoundWhereverItLiesInABlock)
{
    // Each value at every position of a block whose length is no multiple of a vector, among clean samples that
    // sit at the edges of the ordinary range.
    const float values[] = { 32.0f, -32.0f, 1.0e9f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), fromBits (0x7F800001u), fromBits (0xFFC00000u),
                             std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                             fromBits (0x007FFFFFu), 31.999998f, -31.999998f, std::numeric_limits<float>::min(), -0.0f };
    // Five values repeat through a length of 37, so the samples around the tested position change
    // as it moves.
    const float clean[] = { 0.0f, -0.0f, 31.999998f, -std::numeric_limits<float>::min(), 1.0f };
    constexpr int length = 37;
    for (const float value : values)
        for (int at = 0; at < length; ++at)
        {
            uint32_t bits;
            // The trace prints bits because different NaNs look the same when printed as numbers.
            std::memcpy (&bits, &value, sizeof (bits));
            SCOPED_TRACE (::testing::Message() << "value bits " << std::hex << bits << std::dec << " at " << at);
            juce::AudioBuffer<float> b (2, length);
            for (int i = 0; i < length; ++i)
            {
                // Channel 0 stays clean, so an event must name channel 1. The offset of 2 keeps
                // the two channels from carrying the same clean value at the same position.
                b.setSample (0, i, clean[i % 5]);
                b.setSample (1, i, i == at ? value : clean[(i + 2) % 5]);
            }
            const auto before = FloatContainment::eventCount().load();
            FloatContainment::contain (b, length, "x");
            // The expectation comes from classify, so this checks that the scan of a block agrees
            // with the verdict on a single sample. The values from 31.999998f on are ordinary and
            // must leave the counter unchanged.
            const bool bad = FloatContainment::classify (value) != FloatContainment::EventKind::none;
            EXPECT_EQ (FloatContainment::eventCount().load(), before + (bad ? 1 : 0));
            if (bad)
            {
                EXPECT_EQ (FloatContainment::lastEvent().channel, 1);
                EXPECT_EQ (FloatContainment::lastEvent().sample, at);
                EXPECT_EQ (b.getSample (1, at), 0.0f);
            }
        }
}

TEST_F (FloatContainmentTest, PoliciesRepairSilenceOrBypass)
{
    using P = FloatContainment::Policy;
    struct Case { P policy; float goodAfter; bool bitSet; };
    // Only sanitize keeps the good samples at 0.25. Silence and bypass both zero the whole block,
    // and bypass also marks the source.
    for (const auto& c : { Case { P::sanitize, 0.25f, false }, Case { P::silence, 0.0f, false }, Case { P::bypass, 0.0f, true } })
    {
        SCOPED_TRACE ((int) c.policy);
        FloatContainment::setPolicyOverride (c.policy);
        auto b = block (2, 64);
        b.setSample (1, 10, std::numeric_limits<float>::quiet_NaN());
        b.setSample (1, 20, 1.0e9f);
        // Written last and at the latest position of the three, yet it must be the one reported,
        // because channel 0 comes before channel 1.
        b.setSample (0, 30, -std::numeric_limits<float>::infinity());
        const auto before = FloatContainment::eventCount().load();
        FloatContainment::contain (b, 64, "dev-1");

        EXPECT_EQ (FloatContainment::eventCount().load(), before + 1); // one per call
        const auto e = FloatContainment::lastEvent();
        EXPECT_EQ (e.kind, FloatContainment::EventKind::negativeInf);   // first in channel order
        EXPECT_EQ (e.channel, 0);
        EXPECT_EQ (e.sample, 30);
        EXPECT_STREQ (e.source, "dev-1");
        EXPECT_EQ (b.getSample (1, 10), 0.0f);
        EXPECT_EQ (b.getSample (1, 20), 0.0f);
        // Sample 5 of channel 0 was good, so it shows whether the policy repaired single samples
        // or cleared the block.
        EXPECT_EQ (b.getSample (0, 5), c.goodAfter);
        EXPECT_EQ (FloatContainment::isForcedBypassed ("dev-1"), c.bitSet);
    }
}

TEST_F (FloatContainmentTest, CleanOrEmptyBlocksRecordNothing)
{
    const auto before = FloatContainment::eventCount().load();
    auto clean = block (2, 32, 31.5f);
    FloatContainment::contain (clean, 32, "x");
    auto bad = block (1, 8, std::numeric_limits<float>::quiet_NaN());
    // The sample count passed in decides what is scanned, not the size of the buffer: with 0 the
    // NaNs stay where they are and no event is counted.
    FloatContainment::contain (bad, 0, "x");
    EXPECT_EQ (FloatContainment::eventCount().load(), before);
    EXPECT_TRUE (std::isnan (bad.getSample (0, 0)));
    EXPECT_EQ (clean.getSample (1, 31), 31.5f);
}

TEST_F (FloatContainmentTest, BypassWithoutASourceClearsButSetsNoBit)
{
    FloatContainment::setPolicyOverride (FloatContainment::Policy::bypass);
    // Null and the empty string both mean that there is no source. The block is still silenced,
    // but without a name there is no bit to set, and the recorded source reads as an empty string.
    for (const char* source : { (const char*) nullptr, "" })
    {
        auto b = block (2, 16);
        b.setSample (0, 3, 64.0f);
        FloatContainment::contain (b, 16, source);
        EXPECT_EQ (b.getMagnitude (0, 16), 0.0f);
        EXPECT_EQ (FloatContainment::bypassMask().load(), 0u);
        EXPECT_STREQ (FloatContainment::lastEvent().source, "");
    }
}

TEST_F (FloatContainmentTest, NamesSharingABitAreBypassedAndReleasedTogether)
{
    // Find two names of the same hash class.
    const juce::String first = "fx-0";
    juce::String partner;
    // Searching for the partner at run time avoids writing down a pair of names that would depend
    // on the hash.
    for (int i = 1; partner.isEmpty(); ++i)
        if (FloatContainment::bypassBit (("fx-" + juce::String (i)).toRawUTF8()) == FloatContainment::bypassBit (first.toRawUTF8()))
            partner = "fx-" + juce::String (i);

    FloatContainment::setPolicyOverride (FloatContainment::Policy::bypass);
    auto b = block (1, 8);
    b.setSample (0, 0, std::numeric_limits<float>::infinity());
    FloatContainment::contain (b, 8, first.toRawUTF8());
    // The partner never had a bad block of its own; it counts as bypassed because the mask stores
    // bits and not names. Clearing it therefore releases the first name too.
    EXPECT_TRUE (FloatContainment::isForcedBypassed (partner.toRawUTF8()));

    FloatContainment::clearForcedBypass (partner.toRawUTF8());
    EXPECT_FALSE (FloatContainment::isForcedBypassed (first.toRawUTF8()));

    // A policy other than bypass ignores the mask, and setting one clears it.
    FloatContainment::contain (b, 8, first.toRawUTF8());
    FloatContainment::setPolicyOverride (FloatContainment::Policy::silence);
    EXPECT_EQ (FloatContainment::bypassMask().load(), 0u);
}

TEST_F (FloatContainmentTest, EnvironmentChoosesThePolicyUntilAnOverrideIsSet)
{
    using P = FloatContainment::Policy;
    struct Case { const char* value; P expected; };
    // Letter case does not matter, and a short form is enough: "sI" selects silence and "B"
    // selects bypass. A lone "s" is not enough for silence and gives sanitize, as do unset, empty
    // and unknown values.
    const Case cases[] = {
        { nullptr, P::sanitize }, { "", P::sanitize }, { "sanitize", P::sanitize }, { "silence", P::silence },
        { "SIlent", P::silence }, { "sI", P::silence }, { "s", P::sanitize }, { "swap", P::sanitize },
        { "bypass", P::bypass }, { "B", P::bypass }, { "garbage", P::sanitize },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value == nullptr ? "(unset)" : c.value);
        if (c.value == nullptr)
            ::unsetenv ("ORVANTIX_FP_POLICY");
        else
            ::setenv ("ORVANTIX_FP_POLICY", c.value, 1);
        // The variable changes between rounds within one process, so policy must read it afresh
        // and not keep the first answer.
        EXPECT_EQ (FloatContainment::policy(), c.expected);
    }
    ::setenv ("ORVANTIX_FP_POLICY", "bypass", 1);
    // The environment still says bypass here, so getting silence proves that the override wins.
    FloatContainment::setPolicyOverride (P::silence);
    EXPECT_EQ (FloatContainment::policy(), P::silence);
}

TEST_F (FloatContainmentTest, ParsesPolicyNames)
{
    using P = FloatContainment::Policy;
    struct Case { const char* name; bool ok; P expected; };
    // Stricter than the environment variable: an unknown word or a leading space is refused. An
    // empty name is accepted and means sanitize.
    const Case cases[] = { { "", true, P::sanitize }, { "SaNiTiZe", true, P::sanitize }, { "SILENCE", true, P::silence },
                           { "Bypass", true, P::bypass }, { "mute", false, P::bypass }, { " bypass", false, P::bypass } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Starting from bypass shows that a refused name leaves the output as it was.
        P out = P::bypass;
        EXPECT_EQ (FloatContainment::parsePolicyName (c.name, out), c.ok);
        EXPECT_EQ (out, c.expected);
    }
}

TEST_F (FloatContainmentTest, FinitePeaksIgnoreBadSamples)
{
    float l = -1, r = -1;
    auto mono = block (1, 100, 0.5f);
    // Peaks are absolute values, so -0.75 beats the fill of 0.5. A mono block reports its one peak
    // for both sides.
    mono.setSample (0, 7, -0.75f);
    EXPECT_TRUE (FloatContainment::scanFinitePeaks (mono, 100, l, r));
    EXPECT_FLOAT_EQ (l, 0.75f);
    EXPECT_FLOAT_EQ (r, 0.75f);

    auto stereo = block (2, 100, 0.1f);
    stereo.setSample (0, 3, std::numeric_limits<float>::infinity());
    // 40 is finite but beyond the limit of 32, so it is skipped like the infinity on the left. The
    // right peak is then 0.3, from the sample of -0.3.
    stereo.setSample (1, 4, 40.0f);
    stereo.setSample (1, 5, -0.3f);
    EXPECT_TRUE (FloatContainment::scanFinitePeaks (stereo, 100, l, r));
    EXPECT_FLOAT_EQ (l, 0.1f);
    EXPECT_FLOAT_EQ (r, 0.3f);

    auto nans = block (2, 100, std::numeric_limits<float>::quiet_NaN());
    // With no usable sample the scan returns false and sets both peaks to 0, so the 0.1 and 0.3 of
    // the previous scan do not linger.
    EXPECT_FALSE (FloatContainment::scanFinitePeaks (nans, 100, l, r));
    EXPECT_EQ (l, 0.0f);
    EXPECT_EQ (r, 0.0f);
}

// Render workers contain their tracks' devices at the same time: the last event read back is always one whole
// event that some writer recorded, never the source of one with the position of another.
TEST (FloatContainmentThreads, ConcurrentWritersNeverMixTwoEvents)
{
    // This test has no fixture, so it puts the default policy in place itself.
    FloatContainment::policyOverride().store (-1);
    ::unsetenv ("ORVANTIX_FP_POLICY");
    // The writers run until the reader has read enough of their events, so a loaded machine that schedules the
    // reader late still has it read events while they are written.
    constexpr int writers = 4, wanted = 3000;
    std::atomic<bool> go { false }, stop { false };
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back ([&, w] {
            juce::AudioBuffer<float> b (2, 64);
            // The name is 47 characters long and the reader compares all of it, so a source
            // overwritten halfway would show.
            const std::string name = "writer-" + std::to_string (w) + "-with-a-long-name-that-fills-the-record";
            while (! go.load())
                std::this_thread::yield();
            while (! stop.load())
            {
                b.clear();
                // Each writer's bad sample sits at its own channel and position, so an event names its writer twice.
                b.setSample (w % 2, 10 * w + 1, std::numeric_limits<float>::quiet_NaN());
                FloatContainment::contain (b, 64, name.c_str());
            }
        });
    go.store (true);
    int seen = 0, mixed = 0;
    std::string example;
    // The time limit ends the loop even if too few events are ever read.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (seen < wanted && std::chrono::steady_clock::now() < giveUp)
    {
        const auto e = FloatContainment::lastEvent();
        if (std::strncmp (e.source, "writer-", 7) != 0)
            continue;   // an earlier event, before any writer's
        const int w = e.source[7] - '0';
        // For example, writer 3 must appear with its full name, channel 1 and sample 31; any other
        // combination mixes two events. The range check also covers a seventh character that is no
        // digit.
        const bool whole = w >= 0 && w < writers
                        && std::string (e.source) == "writer-" + std::to_string (w) + "-with-a-long-name-that-fills-the-record"
                        && e.channel == w % 2 && e.sample == 10 * w + 1;
        // Only a broken event reaches the increment, and the first one is kept as the example for
        // the failure message.
        if (! whole && mixed++ == 0)
            example = std::string (e.source) + " channel " + std::to_string (e.channel) + " sample " + std::to_string (e.sample);
        ++seen;
    }
    // The writers loop until this is set, so it must come before the joins.
    stop.store (true);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (mixed, 0) << example;
    // Without this, a run that read no event at all would pass with nothing mixed.
    EXPECT_GT (seen, 0);
}
