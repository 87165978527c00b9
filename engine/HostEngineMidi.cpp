// Message thread (set_midi_prefs) and control thread (status and capture commands): the engine's
// entry points into the MIDI services and the capture buffer.
#include "engine/HostEngine.h"

juce::var HostEngine::listMidiDevices() { return midiServices.listDevices(); }

void HostEngine::setMidiPrefs (const juce::var& prefs)
{
    midiServices.applyPrefs (prefs);
    if (auto* o = prefs.getDynamicObject(); o != nullptr && o->hasProperty ("midiEnvelopeAutoReset"))
        engineAutomation.setMidiEnvelopeAutoReset ((bool) o->getProperty ("midiEnvelopeAutoReset"));
}

void HostEngine::setMidiRemoteMap (const juce::var& bindings) { midiServices.setRemoteMap (bindings); }

juce::String HostEngine::dumpMidiSurface (int slot) { return midiServices.dumpSurface (slot); }

void HostEngine::setTempoFollower (bool enabled, int pairIndex, bool running)
{
    midiServices.tempoFollower().setTempoFollower (enabled, pairIndex, running);
}

void HostEngine::setMidiLearn (bool armed) { midiServices.setLearnArmed (armed); }

juce::String HostEngine::consumeMidiLearned() { return midiServices.consumeLearnedSource(); }

void HostEngine::resyncExternalHardware (double beats) { midiServices.requestResync (beats); }

juce::var HostEngine::getMidiServicesStatus() { return midiServices.statusVar(); }

juce::var HostEngine::captureMidiStatus() { return midiCapture.statusVar(); }

juce::var HostEngine::consumeCaptureMidi() { return midiCapture.consumeLastPhrase (2.0); }

void HostEngine::cancelCaptureMidi() { midiCapture.cancel(); }

juce::var HostEngine::drainCaptureMidiAbsolute (bool closeOpen)
{
    // The transport's beat is read without a lock, before the capture lock is taken.
    return midiCapture.drainAbsolute (closeOpen, transportState.position());
}
