#pragma once
// Parameter declaration helpers of the built-in devices (message thread, at construction), and
// the once-per-block reads the audio thread makes (atomic loads only).

#include <JuceHeader.h>

namespace BuiltinParams
{
/** Adds a float parameter (version 1) over start..end with the interval and skew given; a default
    outside the range is held to it. */
juce::AudioParameterFloat* addFloat (juce::AudioProcessor& processor, const juce::String& id,
                                     const juce::String& name, float start, float end,
                                     float interval, float skew, float defaultValue);

/** Adds an integer parameter (version 1) over start..end. */
juce::AudioParameterInt* addInt (juce::AudioProcessor& processor, const juce::String& id,
                                 const juce::String& name, int start, int end, int defaultValue);

/** Adds a bool parameter (version 1). */
juce::AudioParameterBool* addBool (juce::AudioProcessor& processor, const juce::String& id,
                                   const juce::String& name, bool defaultValue);

/** Adds a choice parameter (version 1) whose default is an index. */
juce::AudioParameterChoice* addChoice (juce::AudioProcessor& processor, const juce::String& id,
                                       const juce::String& name, const juce::StringArray& choices,
                                       int defaultIndex);

/** Plain value; an atomic load, safe on the audio thread. */
inline float get (const juce::AudioParameterFloat* p) noexcept { return p->get(); }

/** Plain integer value; an atomic load, safe on the audio thread. */
inline int get (const juce::AudioParameterInt* p) noexcept { return p->get(); }

/** On at 0.5 and above; an atomic load, safe on the audio thread. */
inline bool on (const juce::AudioParameterBool* p) noexcept { return p->get(); }

/** The rounded choice index; an atomic load, safe on the audio thread. */
inline int index (const juce::AudioParameterChoice* p) noexcept { return p->getIndex(); }
} // namespace BuiltinParams
