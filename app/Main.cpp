#include <JuceHeader.h>

class OrvantixHostApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "orvantix-host"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String&) override { quit(); }
    void shutdown() override {}
};

START_JUCE_APPLICATION (OrvantixHostApplication)
