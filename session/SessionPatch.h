#pragma once
// Merging a partial session document into a session: transport fields in place, other top-level keys
// replaced, groups and tracks replaced record by record by id.

#include "session/SessionIR.h"

// Never fails and checks nothing beyond the clamps; the caller validates the merged session. `dropped`, when
// given, receives what the reader left out of the patch.
void patchSessionIR (SessionIR& session, const juce::var& patch, juce::StringArray* dropped = nullptr);
