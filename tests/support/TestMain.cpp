#include <JuceHeader.h>
#include <gtest/gtest.h>

// Tests that touch the message manager need JUCE initialised once for the whole program.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceInit;
    return RUN_ALL_TESTS();
}
