/*
 * Decides whether a document or patch may be applied. A whole document is checked raw, parsed,
 * then checked again as a session, and the first refusal text ends the work; the last step stands
 * alone so that a merged session can take it too. The revision functions turn JSON into numbers,
 * and decidePatch weighs those against the current revision without touching a session.
 */
#include "session/SessionPrepare.h"
#include "platform/LenientJson.h"
#include "session/SessionKeys.h"
#include "session/SessionLimits.h"
#include "session/SessionValidate.h"

using namespace orvantix::LenientJson;
using namespace SessionKeys;

namespace SessionPrepare
{
juce::String prepareDocument (const juce::var& document, SessionIR& out, SessionReport* report)
{
    if (auto r = SessionIRValidate::validateJsonStructure (document); ! r.ok())
        return r.message();
    if (auto msg = SessionLimits::validateSessionJsonDimensions (document); msg.isNotEmpty())
        return msg;

    SessionIR parsed = parseSessionIR (document, report);
    if (auto msg = checkMerged (parsed); msg.isNotEmpty())
        return msg;
    // Moved only after the last check, so a refused document leaves the caller's session intact,
    // though `report` may already hold entries from the parse.
    out = std::move (parsed);
    return {};
}

juce::String checkMerged (const SessionIR& session)
{
    if (auto r = SessionIRValidate::validateParsed (session); ! r.ok())
        return r.message();
    return SessionLimits::validateSessionIRDimensions (session);
}

namespace
{
std::int64_t revisionOf (const juce::var& v) noexcept
{
    // Integers skip the floating-point route, since a double cannot tell apart all neighbouring
    // whole numbers above 2^53.
    if (v.isInt() || v.isInt64() || v.isBool()) return static_cast<juce::int64> (v);
    return saturateToInt64 (number (v));
}
} // namespace

std::int64_t requestRevision (const juce::DynamicObject* request, const juce::Identifier& key)
{
    if (request == nullptr || ! has (*request, key))
        return -1;
    const auto r = revisionOf (get (*request, key));
    return r < 0 ? -1 : r;
}

std::int64_t documentRevision (const juce::var& document)
{
    auto* o = object (document);
    if (o == nullptr || ! has (*o, Document::revision))
        return 0;
    // A negative revision behaves as if none were given, as it does in a patch request.
    return juce::jmax<std::int64_t> (0, revisionOf (get (*o, Document::revision)));
}

PatchDecision decidePatch (std::int64_t r, std::int64_t b, std::int64_t c)
{
    auto refuse = [] (juce::String text) { return PatchDecision { PatchDecision::Kind::refuse, std::move (text), 0 }; };
    auto dec = [] (std::int64_t x) { return juce::String ((juce::int64) x); };
    // The revision after the largest value stays there rather than wrapping to a negative one.
    const std::int64_t next = c == std::numeric_limits<std::int64_t>::max() ? c : c + 1;

    // With c = 7: a patch without r applies and gives 8, r = 7 is a repeat and changes nothing, r
    // = 5 is stale.
    if (r < 0)
        return { PatchDecision::Kind::apply, {}, next };
    if (r == c)
        return { PatchDecision::Kind::unchanged, {}, c };
    if (r < c)
        return refuse ("patch_session: stale revision (" + dec (r) + " < " + dec (c) + ")");
    // From here r is above c. A given base must equal c, and then r may jump ahead: r = 12 with b
    // = 7 applies over c = 7 and gives 12. Without a base only r = 8 is accepted.
    if (b >= 0 && b != c)
        return refuse ("patch_session: missing base revision (base " + dec (b) + " != current " + dec (c) + ")");
    if (b < 0 && r != next)
        return refuse ("patch_session: missing base revision (expected " + dec (next) + ", got " + dec (r) + ")");
    return { PatchDecision::Kind::apply, {}, r };
}
} // namespace SessionPrepare
