/*
 * Checks that the test program links JUCE by joining two strings.
 */
#include <gtest/gtest.h>
#include <JuceHeader.h>
TEST (Smoke, JuceLinks) { EXPECT_EQ (juce::String ("a") + "b", "ab"); }
