#pragma once
// Merging a partial session document into a session: transport fields in place, other top-level keys
// replaced, groups and tracks replaced record by record by id.

#include "session/SessionIR.h"

// Never fails and checks nothing beyond the clamps; the caller validates the merged session. The patch is read for
// the session it merges into (parsePatchIR): its clips' `assetId`s find the session's assets, and once merged every
// send counts the merged session's return tracks. `report`, when given, receives what the reader left out of the
// patch and what the patch names that the merged session does not hold.
void patchSessionIR (SessionIR& session, const juce::var& patch, SessionReport* report = nullptr);
