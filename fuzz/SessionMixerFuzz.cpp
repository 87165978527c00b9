// A set_mixer document against an applied session. Beyond crashes and sanitizer reports, a finding is
// an edit that leaves a value outside its range, or one that turns a session the engine accepted into
// one its own checks refuse (every later patch_session would then be refused for it).

#include "SessionBase.h"
#include "session/SessionMixer.h"

using namespace orvantix::fuzz;

namespace
{
void checkMixer (const SessionTrackMixerIR& m)
{
    require (m.gain >= 0.0f && m.gain <= 1.5f, "gain within 0..1.5");
    require (m.pan >= 0.0f && m.pan <= 1.0f, "pan within 0..1");
}

template <typename Record>
void checkSends (const Record& r)
{
    require (r.sendCount >= 0 && r.sendCount <= kSessionSendSlots, "send count within the slots");
    for (int i = 0; i < r.sendCount; ++i)
        require (r.sends[i] >= 0.0f && r.sends[i] <= 1.5f, "send level within 0..1.5");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto edit = parsedRequest (data, size);
    if (SessionMixer::checkEdit (edit).isNotEmpty())
        return 0;

    SessionIR session = baseSession();
    SessionMixer::applyEdit (session, edit);

    checkMixer (session.masterMixer);
    for (const auto& t : session.tracks)
    {
        checkMixer (t.mixer);
        checkSends (t);
    }
    for (const auto& g : session.groups)
    {
        checkMixer (g.mixer);
        checkSends (g);
    }
    const auto refusal = SessionPrepare::checkMerged (session);
    if (refusal.isNotEmpty())
        std::fprintf (stderr, "refused after the edit: %s\n", refusal.toRawUTF8());
    require (refusal.isEmpty(), "a mixer edit keeps the session acceptable");
    return 0;
}
