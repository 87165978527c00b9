#pragma once
// The out-of-memory reply of a command ("set_session: out of memory", and so on for load_plugin, load_sample and
// record_start; "out of memory" for any other), built once and kept until process exit, so that answering it needs
// no allocation. Any thread.

#include <JuceHeader.h>

const juce::String& oomMessage (const char* commandName);
