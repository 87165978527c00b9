#pragma once
// The applied session that patch and mixer documents are fuzzed against: groups in a hierarchy, audio,
// MIDI and return tracks, sends, routing to a track, devices, clips and automation.

#include "FuzzSupport.h"
#include "platform/JsonSafety.h"
#include "session/SessionPrepare.h"

namespace orvantix::fuzz
{

inline constexpr const char* baseSessionDocument = R"({"version":2,"revision":3,"sampleRate":48000,
 "transport":{"bpm":128,"looping":true,"arrangementBeats":32,"loopStartBeat":4,"loopEndBeat":20,"timeSigNum":3,"timeSigDen":8},
 "assets":[{"id":"a1","path":"/s/kick.wav","durationSec":1.5}],"automationMode":"touch","nextPointeeId":9,"sendsPre":[true,false],
 "groups":[{"id":"g1","mixer":{"gain":0.7},"sends":[0.2,0.1]},{"id":"g2","parentGroupId":"g1"}],
 "master":{"mixer":{"gain":0.9,"pan":0.5},"devices":[{"instanceId":"m1","path":"builtin:limiter"}],"outputChannel":"1/2"},
 "tracks":[{"id":"t1","groupId":"g2","sends":[0.5,0.25],"routing":{"outputType":"track:t2","outputChannel":"1/2"},
   "devices":[{"instanceId":"editor","path":"/p/x.vst3","params":{"gain":0.5}}],
   "clips":[{"id":"c1","assetId":"a1","startBeat":0,"lengthBeats":4,"warped":true,"warpMode":"Complex","warpMarkers":[{"secTime":0,"beatTime":0},{"secTime":1,"beatTime":2}],
     "loop":{"on":true,"startBeat":0,"endBeat":2}}],
   "automationEnvelopes":[{"targetId":1,"target":{"kind":"mixerGain","owner":{"type":"track","id":"t1"}},"interpKind":"linear","events":[{"time":0,"value":0.1},{"time":4,"value":0.9}]}],
   "mixerTimeables":{"gain":{"manual":0.7,"automationTargetId":1},"speakerOn":{"manual":true},"sends":[{"manual":0.5}]}},
  {"id":"t2","kind":"midi","midiClips":[{"id":"m1","lengthBeats":4,"notes":[{"pitch":60,"startBeat":0,"lengthBeats":1,"velocity":0.9}]}]},
  {"id":"r1","kind":"return","devices":[{"instanceId":"rv","path":"builtin:reverb"}]},
  {"id":"r2","kind":"return"}]})";

// The base session, parsed and checked once; the same copy every run starts from.
inline const SessionIR& baseSession()
{
    static const SessionIR session = [] {
        SessionIR parsed;
        const auto refusal = SessionPrepare::prepareDocument (JsonSafety::parseOrVoid (baseSessionDocument), parsed);
        if (refusal.isNotEmpty())
            std::fprintf (stderr, "base session refused: %s\n", refusal.toRawUTF8());
        require (refusal.isEmpty(), "the base session is accepted");
        return parsed;
    }();
    return session;
}

inline constexpr std::int64_t baseSessionRevision = 3;

} // namespace orvantix::fuzz
