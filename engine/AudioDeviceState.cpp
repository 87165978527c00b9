// Message thread: the device type, the channel choices and the device list.
#include "engine/AudioDeviceState.h"

#include <mutex>

namespace
{
// Bits past the highest one set read as clear, so the loop may run beyond the mask's own length; a
// `below` of zero gives false.
bool hasBitsBelow (const juce::BigInteger& mask, int below)
{
    for (int i = 0; i < below; ++i)
        if (mask[i])
            return true;
    return false;
}
} // namespace

// Matches by type name on each call and keeps no pointer of its own. A current name that matches
// none falls back to the first type, so null means that there are no types at all.
juce::AudioIODeviceType* AudioDeviceState::currentType()
{
    const auto& types = deviceManager.getAvailableDeviceTypes();
    for (auto* t : types)
        if (t->getTypeName() == deviceManager.getCurrentAudioDeviceType())
            return t;
    return types.isEmpty() ? nullptr : types.getFirst();
}

// Both names get the same (inputs, outputs) pair, read from the one open device, and a later call
// replaces it. Without an output name in the setup, the device's own name is the key.
void AudioDeviceState::rememberChannelCounts (juce::AudioIODevice& device)
{
    const auto setup = deviceManager.getAudioDeviceSetup();
    const std::pair<int, int> counts { juce::jmax (0, device.getInputChannelNames().size()),
                                       juce::jmax (0, device.getOutputChannelNames().size()) };
    std::lock_guard<orvantix::platform::RecursivePriorityMutex> guard (channelCacheLock);
    channelCache[setup.outputDeviceName.isNotEmpty() ? setup.outputDeviceName : device.getName()] = counts;
    if (setup.inputDeviceName.isNotEmpty())
        channelCache[setup.inputDeviceName] = counts;
}

juce::var AudioDeviceState::listDevices()
{
    // Done before the entries are built, so that the open device already shows its counts in this
    // list. The call takes and releases the cache lock itself.
    if (auto* device = deviceManager.getCurrentAudioDevice())
        rememberChannelCounts (*device);

    juce::Array<juce::var> entries;
    auto* type = currentType();
    if (type == nullptr)
        return entries;

    const std::lock_guard<orvantix::platform::RecursivePriorityMutex> hold (channelCacheLock);
    for (const bool isInput : { false, true })
    {
        for (auto& name : type->getDeviceNames (isInput))
        {
            // The var made at the end of the loop body takes over this object by reference count,
            // so nothing deletes it here.
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("name", name);
            entry->setProperty ("isInput", isInput);
            auto cached = channelCache.find (name);
            if (cached != channelCache.end())
            {
                entry->setProperty ("inputChannels", cached->second.first);
                entry->setProperty ("outputChannels", cached->second.second);
                // A device seen with 2 inputs and 8 outputs reads "Name (2 In, 8 Out)".
                entry->setProperty ("label", name + " (" + juce::String (cached->second.first) + " In, "
                                                 + juce::String (cached->second.second) + " Out)");
            }
            else
            {
                entry->setProperty ("label", name);
            }
            entries.add (juce::var (entry));
        }
    }
    return entries;
}

void AudioDeviceState::forgetChoice (bool inputSide)
{
    if (! inputSide)
    {
        useCustomOutputChannels = false;
        customOutputChannels.clear();
        return;
    }
    // Only the input side carries a mask for the reports, so it goes back to all ones and unset
    // together with the choice.
    useCustomInputChannels = false;
    customInputChannels.clear();
    inputChannelMaskSet = false;
    inputChannelMask = 0xFFFFFFFFu;
}

void AudioDeviceState::choose (bool inputSide, const juce::BigInteger& channels)
{
    if (! inputSide)
    {
        customOutputChannels = channels;
        useCustomOutputChannels = true;
        return;
    }
    customInputChannels = channels;
    useCustomInputChannels = true;
    // The status reports the first 32 inputs from this mask; an empty choice keeps input 1.
    const auto mask = (uint32_t) channels.getBitRangeAsInt (0, 32);
    // Bit k stands for input k + 1: inputs 3 and 4 give 12, and a mask of 0 becomes 1.
    inputChannelMask = mask > 1 ? mask : 1u;
    inputChannelMaskSet = true;
}

juce::BigInteger AudioDeviceState::channelsToOpen (bool inputSide, int deviceChannels) const
{
    juce::BigInteger chosen;
    // At least one input or two outputs, even when the device reports fewer.
    const int limit = juce::jmax (deviceChannels, inputSide ? 1 : 2);
    const bool custom = inputSide ? useCustomInputChannels : useCustomOutputChannels;
    const auto& choice = inputSide ? customInputChannels : customOutputChannels;
    // The choice is cut to the limit: bits 1 and 5 on a device with 4 outputs open bit 1 alone.
    // With bits 4 and 5 nothing is left below the limit, and the next branch opens outputs 1 and
    // 2.
    if (custom && hasBitsBelow (choice, limit))
        for (int i = 0; i < limit; ++i)
            chosen.setBit (i, choice[i]);
    else if (custom)
        chosen.setRange (0, inputSide ? 1 : 2, true);
    else
        chosen.setRange (0, limit, true);
    return chosen;
}
