// Built-in device state as a session or set_plugin_state hands it to a built-in device: the first byte
// of the input picks the kind (in factory order), the rest is the state. Beyond crashes and sanitizer
// reports, a finding is a parameter left outside 0..1 or not finite, or state that the device writes
// and does not read back to the values it held.

#include "FuzzSupport.h"
#include "hosting/BuiltinFactory.h"

#include <cmath>
#include <memory>
#include <vector>

using orvantix::fuzz::require;

namespace
{
std::vector<std::unique_ptr<juce::AudioProcessor>> makeEveryKind()
{
    std::vector<std::unique_ptr<juce::AudioProcessor>> devices;
    for (const auto& row : builtinKindTable())
        if (row.create != nullptr)
            devices.push_back (row.create());
    require (! devices.empty(), "the factory builds devices");
    return devices;
}

std::vector<float> valuesOf (juce::AudioProcessor& device)
{
    std::vector<float> values;
    for (auto* parameter : device.getParameters())
        values.push_back (parameter->getValue());
    return values;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static auto devices = makeEveryKind();
    if (size == 0)
        return 0;
    auto& device = *devices[data[0] % devices.size()];

    device.setStateInformation (data + 1, (int) size - 1);
    const auto held = valuesOf (device);
    for (auto v : held)
        require (std::isfinite (v) && v >= 0.0f && v <= 1.0f, "parameters stay normalised");

    juce::MemoryBlock written;
    device.getStateInformation (written);
    device.setStateInformation (written.getData(), (int) written.getSize());
    const auto reread = valuesOf (device);
    for (size_t i = 0; i < held.size(); ++i)
        require (std::abs (reread[i] - held[i]) <= 1.0e-6f, "written state reads back to the same values");
    return 0;
}
