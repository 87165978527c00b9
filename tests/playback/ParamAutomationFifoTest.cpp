// The queue of parameter changes from queue_param to the audio thread: refusals, clamping, and what one
// drain keeps (the newest of equal id and offset, offset order, at most 256).
#include "playback/ParamAutomationFifo.h"
#include "support/RealtimeCounter.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>
#include <cmath>
#include <memory>

using namespace orvantix::test;

namespace
{
using Drained = ParamAutomationFifo::Event[ParamAutomationFifo::maxDrain];
}

TEST (ParamFifo, OneDrainKeepsTheNewestOfEqualIdAndOffsetInOffsetOrder)
{
    auto fifo = std::make_unique<ParamAutomationFifo>();
    Drained out;
    EXPECT_TRUE (fifo->push ("cutoff", 0.1f, 64));
    EXPECT_TRUE (fifo->push ("cutoff", 0.2f, 64));   // replaces the first
    EXPECT_TRUE (fifo->push ("cutoff", 0.3f, 0));
    EXPECT_TRUE (fifo->push ("gain", 2.0f, -5));     // clamped to 1, offset 0
    EXPECT_TRUE (fifo->push ("", 0.5f, 0));          // no id: dropped at the drain
    EXPECT_FALSE (fifo->push ("gain", std::nanf (""), 0));
    EXPECT_EQ (fifo->nonFiniteRefusals(), 1u);
    EXPECT_EQ (fifo->clampedValues(), 1u);

    int n;
    {
        RealtimeCounter counter;
        n = fifo->drainSorted (out);
        EXPECT_EQ (counter.allocations(), 0);
        EXPECT_EQ (counter.locks(), 0);
    }
    ASSERT_EQ (n, 3);
    EXPECT_STREQ (out[0].paramId, "cutoff");
    EXPECT_FLOAT_EQ (out[0].value, 0.3f);
    EXPECT_STREQ (out[1].paramId, "gain");
    EXPECT_EQ (out[1].sampleOffset, 0);
    EXPECT_FLOAT_EQ (out[1].value, 1.0f);
    EXPECT_EQ (out[2].sampleOffset, 64);
    EXPECT_FLOAT_EQ (out[2].value, 0.2f);
    EXPECT_EQ (fifo->drainSorted (out), 0);
}

TEST (ParamFifo, SixHundredParametersInOneBlock)
{
    auto fifo = std::make_unique<ParamAutomationFifo>();
    int accepted = 0;
    for (int i = 0; i < 600; ++i)
        accepted += fifo->push (("p" + juce::String (i)).toRawUTF8(), 0.5f, 0) ? 1 : 0;
    EXPECT_EQ (accepted, 511);
    EXPECT_EQ (fifo->fullRefusals(), 89u);
    Drained out;
    EXPECT_EQ (fifo->drainSorted (out), 256);
    EXPECT_EQ (fifo->overflows(), 1u);
    EXPECT_STREQ (out[255].paramId, "p255");
    EXPECT_TRUE (fifo->push ("again", 0.5f, 0));
}
