#pragma once
// The checks a session passes before the engine applies it, and the revision rules of patches.
// Pure functions: the engine entry points wrap them with the session mutex and the apply.

#include "session/SessionIR.h"

namespace SessionPrepare
{
// Raw structural check, raw size check, parse, validation and parsed limits of a whole document.
// Empty text on success with `out` holding the parsed session; otherwise the refusal text and `out` untouched.
// `report`, when given, receives what the parser left out and what the document names that the session lacks.
juce::String prepareDocument (const juce::var& document, SessionIR& out, SessionReport* report = nullptr);

// Validation and limits of a merged session; empty text when it may be applied.
juce::String checkMerged (const SessionIR& session);

// A revision value of a request: truncated toward zero and saturated; absent or negative gives -1.
std::int64_t requestRevision (const juce::DynamicObject* request, const juce::Identifier& key);

// The revision a set_session document carries under "revision"; 0 when it has none or a negative one.
std::int64_t documentRevision (const juce::var& document);

struct PatchDecision
{
    enum class Kind { apply, unchanged, refuse };
    Kind kind = Kind::apply;
    juce::String error;         // the refusal text
    std::int64_t newRevision = 0; // the revision after a successful apply
};

// What a patch with revision r and base revision b does to a session at revision c (-1: not given).
PatchDecision decidePatch (std::int64_t r, std::int64_t b, std::int64_t c);
} // namespace SessionPrepare
