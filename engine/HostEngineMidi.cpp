// Message thread (set_midi_prefs) and control thread (status and capture commands): the engine's
// entry points into the MIDI services and the capture buffer.
#include "engine/HostEngine.h"

void HostEngine::setMidiPrefs (const juce::var& prefs)
{
    midiServices.applyPrefs (prefs);
    if (auto* o = prefs.getDynamicObject(); o != nullptr && o->hasProperty ("midiEnvelopeAutoReset"))
        engineAutomation.setMidiEnvelopeAutoReset ((bool) o->getProperty ("midiEnvelopeAutoReset"));
}

void HostEngine::setTempoFollower (bool enabled, int pairIndex, bool running)
{
    midiServices.tempoFollower().setTempoFollower (enabled, pairIndex, running);
}

juce::var HostEngine::consumeCaptureMidi() { return midiCapture.consumeLastPhrase (2.0); }

juce::var HostEngine::drainCaptureMidiAbsolute (bool closeOpen)
{
    // The transport's beat is read without a lock, before the capture lock is taken.
    return midiCapture.drainAbsolute (closeOpen, transportState.position());
}
