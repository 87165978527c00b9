// Feeds arbitrary text through the whole session pipeline: JSON, raw checks, parse, validation,
// limits, patch merging and mixer edits. Any crash, sanitizer report or hang is a finding.

#include "SessionBase.h"
#include "session/SessionMixer.h"
#include "session/SessionPatch.h"
#include "session/SessionPrepare.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto document = orvantix::fuzz::parsedRequest (data, size);
    if (document.isVoid())
        return 0;

    SessionIR session;
    SessionPrepare::prepareDocument (document, session);

    // The parser and the merge must hold on documents the checks would refuse, too.
    SessionIR lenient = parseSessionIR (document);
    patchSessionIR (lenient, document);
    SessionPrepare::checkMerged (lenient);

    if (SessionMixer::checkEdit (document).isEmpty())
        SessionMixer::applyEdit (lenient, document);

    if (auto* o = document.getDynamicObject())
        SessionPrepare::decidePatch (SessionPrepare::requestRevision (o, "revision"),
                                     SessionPrepare::requestRevision (o, "baseRevision"),
                                     SessionPrepare::documentRevision (document));
    return 0;
}
