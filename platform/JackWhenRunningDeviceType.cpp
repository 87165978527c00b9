/*
 * Wraps another audio device type and lets it be asked for devices only if a JACK server's socket
 * was found. A scan looks for the socket and remembers the answer; the device queries and creation
 * go by that answer without looking again, so a scan must come first. Until one succeeds they
 * return empty lists, -1 or null. List changes reported by the wrapped type are passed on to this
 * type's own listeners.
 */
#include "platform/JackWhenRunningDeviceType.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace orvantix::platform
{

// The base class is initialised before the members, so the name is read before jackType is moved
// from.
JackWhenRunningDeviceType::JackWhenRunningDeviceType (std::unique_ptr<juce::AudioIODeviceType> jackType)
    : juce::AudioIODeviceType (jackType->getTypeName()), inner (std::move (jackType))
{
    inner->addListener (&forwarder);
}

JackWhenRunningDeviceType::~JackWhenRunningDeviceType() { inner->removeListener (&forwarder); }

bool JackWhenRunningDeviceType::serverIsRunning()
{
    const char* name = std::getenv ("JACK_DEFAULT_SERVER");
    const juce::String server = name != nullptr && name[0] != 0 ? juce::String (name) : juce::String ("default");
    // With no variable set and user id 1000 this is "/dev/shm/jack_default_1000_0".
    const auto path = "/dev/shm/jack_" + server + "_" + juce::String ((int) ::getuid()) + "_0";
    struct stat info {};
    return ::stat (path.toRawUTF8(), &info) == 0 && S_ISSOCK (info.st_mode);
}

void JackWhenRunningDeviceType::scanForDevices()
{
    serverSeen = serverIsRunning();
    if (serverSeen)
        inner->scanForDevices();
}

juce::StringArray JackWhenRunningDeviceType::getDeviceNames (bool wantInputNames) const
{
    return serverSeen ? inner->getDeviceNames (wantInputNames) : juce::StringArray();
}

int JackWhenRunningDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    return serverSeen ? inner->getDefaultDeviceIndex (forInput) : -1;
}

int JackWhenRunningDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    return serverSeen ? inner->getIndexOfDevice (device, asInput) : -1;
}

bool JackWhenRunningDeviceType::hasSeparateInputsAndOutputs() const { return inner->hasSeparateInputsAndOutputs(); }

juce::AudioIODevice* JackWhenRunningDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
{
    return serverSeen ? inner->createDevice (outputDeviceName, inputDeviceName) : nullptr;
}

} // namespace orvantix::platform
