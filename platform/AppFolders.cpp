#include "platform/AppFolders.h"

namespace orvantix::platform
{

juce::File applicationTempFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory);
}

juce::File applicationTempParentFolder()
{
    return applicationTempFolder();
}

juce::File applicationDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Orvantix");
}

} // namespace orvantix::platform
