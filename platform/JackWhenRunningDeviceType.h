#pragma once
// Message thread: JUCE's JACK device type, asked only while a JACK server is up.

#include <JuceHeader.h>
#include <memory>

namespace orvantix::platform
{

// Opening a JACK client with no server costs a failed connection, noise on standard error and,
// after a client was killed while opening, a hang on libjack's locked metadata database. This type
// forwards to JUCE's JACK type only when the server's socket exists, and lists nothing otherwise;
// each rescan looks again, so a server started later is found.
class JackWhenRunningDeviceType final : public juce::AudioIODeviceType
{
public:
    explicit JackWhenRunningDeviceType (std::unique_ptr<juce::AudioIODeviceType> jackType);
    ~JackWhenRunningDeviceType() override;

    // True when the socket of the server named by JACK_DEFAULT_SERVER (else "default") exists.
    static bool serverIsRunning();

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    struct Forwarder : juce::AudioIODeviceType::Listener
    {
        explicit Forwarder (JackWhenRunningDeviceType& o) : owner (o) {}
        void audioDeviceListChanged() override { owner.callDeviceChangeListeners(); }
        JackWhenRunningDeviceType& owner;
    };

    std::unique_ptr<juce::AudioIODeviceType> inner;
    Forwarder forwarder { *this };
    bool serverSeen = false;
};

} // namespace orvantix::platform
