// A patch_session document against an applied session, as the engine takes it: the revision rules,
// the merge by id and the checks of the merged session. Beyond crashes and sanitizer reports, a finding
// is a revision decision that breaks its rules.

#include "SessionBase.h"
#include "session/SessionPatch.h"

using namespace orvantix::fuzz;
using Kind = SessionPrepare::PatchDecision::Kind;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto& base = baseSession();
    const auto patch = parsedRequest (data, size);
    auto* request = patch.getDynamicObject();
    if (request == nullptr)
        return 0;

    const auto revision = SessionPrepare::requestRevision (request, "revision");
    const auto baseRevision = SessionPrepare::requestRevision (request, "baseRevision");
    require (revision >= -1 && baseRevision >= -1, "request revisions are -1 or more");
    const auto decision = SessionPrepare::decidePatch (revision, baseRevision, baseSessionRevision);
    switch (decision.kind)
    {
        case Kind::refuse: require (decision.error.startsWith ("patch_session: "), "a refusal names patch_session"); break;
        case Kind::unchanged: require (revision == baseSessionRevision, "only the current revision leaves the session as it is"); break;
        case Kind::apply: require (decision.newRevision > baseSessionRevision, "an applied patch moves the revision on"); break;
    }

    // The merge and its checks run whatever the decision, so that every document reaches them.
    SessionIR merged = base;
    patchSessionIR (merged, patch);
    if (SessionPrepare::checkMerged (merged).isEmpty())
    {
        // An accepted merge is a session the engine holds; a second patch starts from it.
        SessionIR again = merged;
        patchSessionIR (again, patch);
        SessionPrepare::checkMerged (again);
    }
    return 0;
}
