// The lenient reading rules of the session document: defaults, clamps, snapping, trimming and
// lower-casing, as a table of documents and the values they parse to.

#include "SessionTestSupport.h"
#include "session/SessionIR.h"

#include <functional>

using namespace orvantix::test;

namespace
{
using Getter = std::function<juce::var (const SessionIR&)>;

// One row of a table test: a document, a getter that reduces the parsed session to one value, and
// the value it must give. To check several fields at once, getters pack them into one number by
// weight or join them into one text, so a row's expected value has to be read together with its
// getter.
struct Reading
{
    const char* document;
    Getter get;
    // The type matters as well as the value: a text is compared exactly, while a number is
    // compared as a double within 1e-6. Flags are therefore expected as 1 or 0.
    juce::var expected;
};

void expectReading (const Reading& r)
{
    // The parsed session is a temporary that ends with this statement. The getter may follow
    // references into it, but must return a value of its own, as juce::var does here.
    const auto actual = r.get (parseSessionIR (json (r.document)));
    if (r.expected.isString())
        EXPECT_EQ (actual.toString(), r.expected.toString()) << r.document;
    else
        EXPECT_NEAR ((double) actual, (double) r.expected, 1e-6) << r.document;
}

// These helpers return the element inside the array, not a copy, so the result is valid as long as
// the session is. The first element has to exist: a row that uses note0 needs a track, a MIDI clip
// and a note that the reader keeps.
const SessionTrackIR& t0 (const SessionIR& s) { return s.tracks.getReference (0); }
const SessionAudioClipIR& clip0 (const SessionIR& s) { return t0 (s).clips.getReference (0); }
const SessionMidiClipIR& midi0 (const SessionIR& s) { return t0 (s).midiClips.getReference (0); }
const SessionMidiNoteIR& note0 (const SessionIR& s) { return midi0 (s).notes.getReference (0); }
const AutomationEnvelope& env0 (const SessionIR& s) { return t0 (s).automationEnvelopes.getReference (0); }
// Envelopes of a clip are stored in the clip, apart from the track's own list that env0 reads.
const AutomationEnvelope& clipEnv0 (const SessionIR& s) { return clip0 (s).envelopes.getReference (0); }
// Takes a 64-byte array by reference, so a buffer of another size does not compile. The text is
// read up to its terminating zero, which leaves 63 bytes for the id.
juce::var text64 (const char (&f)[64]) { return juce::String::fromUTF8 (f); }
} // namespace

TEST (SessionParser, DefaultsOfAnEmptyDocument)
{
    // A root that is an array or a bare number reads just as an empty object does: the defaults
    // are returned and nothing fails.
    for (const char* root : { "{}", "[]", "3" })
    {
        const auto s = parseSessionIR (json (root));
        EXPECT_EQ (s.version, 2);
        EXPECT_EQ (s.bpm, 120.0);
        EXPECT_TRUE (s.looping);
        EXPECT_EQ (s.arrangementBeats, 16.0);
        EXPECT_EQ (s.loopStartBeat, 0.0);
        EXPECT_EQ (s.loopEndBeat, 16.0);
        EXPECT_EQ (s.timeSigNum, 4);
        EXPECT_EQ (s.timeSigDen, 4);
        EXPECT_TRUE (s.tracks.isEmpty() && s.groups.isEmpty() && s.assets.isEmpty());
        EXPECT_EQ (s.sendSlotCount, 0);
        EXPECT_TRUE (s.insertTrackId.isEmpty());
        EXPECT_FLOAT_EQ (s.masterMixer.gain, 0.85f);
        EXPECT_EQ (s.masterOutputType, "main");
        EXPECT_EQ (s.masterOutputChannel, "1/2");
        EXPECT_EQ (s.nextPointeeId, 1);
        EXPECT_EQ (s.automationMode, AutomationMode::read);
    }

    // A track or group with an id and nothing else is enough to be kept. Its gain defaults to
    // 0.78, not to the master's 0.85.
    const auto s = parseSessionIR (json (R"({"tracks":[{"id":"a"}],"groups":[{"id":"g"}]})"));
    EXPECT_FLOAT_EQ (t0 (s).mixer.gain, 0.78f);
    EXPECT_EQ (t0 (s).routing.outputType, "main");
    EXPECT_EQ (t0 (s).routing.monitor, "off");
    EXPECT_EQ (t0 (s).kind, "audio");
    EXPECT_FLOAT_EQ (s.groups[0].mixer.gain, 0.78f);
    EXPECT_TRUE (t0 (s).mixerTimeables.speakerOn.manual);
}

TEST (SessionParser, TransportAndTopLevelReadings)
{
    // The tempo is clamped to 40 to 300. A null counts as 0 and so ends at the lower limit of 40,
    // while a missing value, or one such as 1e999 that overflows to infinity, takes the default of
    // 120.
    auto bpm = [] (const SessionIR& s) { return juce::var (s.bpm); };
    auto arr = [] (const SessionIR& s) { return juce::var (s.arrangementBeats); };
    // The start is held at 0 or above and at least 1/32 beat before the end of the arrangement:
    // with the default 16 beats, a start of 20 becomes 16 - 0.03125 = 15.96875.
    auto ls = [] (const SessionIR& s) { return juce::var (s.loopStartBeat); };
    // The end is at least 1/32 beat and at most the arrangement's length, so 30 becomes 16. An end
    // before the start, as in 10 to 8, moves to the end of the arrangement and leaves the start at
    // 10.
    auto le = [] (const SessionIR& s) { return juce::var (s.loopEndBeat); };
    // The denominator snaps to a power of two from 1 to 16, and the halfway values 3, 6 and 12 go
    // down to 2, 4 and 8. Zero and negative values give 1 and 64 gives 16, but 2000000000 falls
    // back to the default 4 instead of the upper limit.
    auto den = [] (const SessionIR& s) { return juce::var (s.timeSigDen); };
    auto num = [] (const SessionIR& s) { return juce::var (s.timeSigNum); };
    // Modes are compared by their enum number. Case is ignored but blanks are not trimmed, so
    // "touch " with its trailing blank matches no mode and reads as 0.
    auto mode = [] (const SessionIR& s) { return juce::var ((int) s.automationMode); };
    auto pointee = [] (const SessionIR& s) { return juce::var (s.nextPointeeId); };

    // The sendsPre row weighs the first four flags as bits: true, false, 1 and a missing entry
    // give 1 + 0 + 4 + 0 = 5, so a number counts as a flag and a missing one is off.
    const Reading table[] = {
        { R"({"transport":{"bpm":20}})", bpm, 40.0 },
        { R"({"transport":{"bpm":1000}})", bpm, 300.0 },
        { R"({"transport":{"bpm":null}})", bpm, 40.0 },
        { R"({"transport":{"bpm":1e999}})", bpm, 120.0 },
        { R"({"transport":{}})", bpm, 120.0 },
        { R"({"transport":{"arrangementBeats":0}})", arr, 1.0 },
        { R"({"transport":{"arrangementBeats":10000}})", arr, 8192.0 },
        { R"({"transport":{"loopStartBeat":-3}})", ls, 0.0 },
        { R"({"transport":{"loopEndBeat":0}})", le, 0.03125 },
        { R"({"transport":{"loopStartBeat":10,"loopEndBeat":8}})", le, 16.0 },
        { R"({"transport":{"loopStartBeat":10,"loopEndBeat":8}})", ls, 10.0 },
        { R"({"transport":{"loopStartBeat":20,"loopEndBeat":30}})", le, 16.0 },
        { R"({"transport":{"loopStartBeat":20,"loopEndBeat":30}})", ls, 15.96875 },
        { R"({"transport":{"timeSigDen":3}})", den, 2 },
        { R"({"transport":{"timeSigDen":6}})", den, 4 },
        { R"({"transport":{"timeSigDen":12}})", den, 8 },
        { R"({"transport":{"timeSigDen":0}})", den, 1 },
        { R"({"transport":{"timeSigDen":-7}})", den, 1 },
        { R"({"transport":{"timeSigDen":64}})", den, 16 },
        { R"({"transport":{"timeSigDen":2000000000}})", den, 4 },
        { R"({"transport":{"timeSigNum":0}})", num, 1 },
        { R"({"transport":{"timeSigNum":40}})", num, 16 },
        { R"({"nextPointeeId":0})", pointee, 1 },
        { R"({"nextPointeeId":-5})", pointee, 1 },
        { R"({"automationMode":"LATCH"})", mode, 2 },
        { R"({"automationMode":"touch "})", mode, 0 },
        { R"({"automationMode":"Write"})", mode, 3 },
        { R"({"sendsPre":[true,false,1]})", [] (const SessionIR& s) { return juce::var (s.sendsPre[0] * 1 + s.sendsPre[1] * 2 + s.sendsPre[2] * 4 + s.sendsPre[3] * 8); }, 5 },
    };
    for (const auto& r : table)
        expectReading (r);
}

TEST (SessionParser, TrackGroupDeviceAndMixerReadings)
{
    // A MIDI track, whatever the case of its kind, starts with "noOutput" when it has no routing
    // key. Once the key is there, even as {} or null, a missing output type reads as "main", and
    // so does an empty one.
    auto out = [] (const SessionIR& s) { return juce::var (t0 (s).routing.outputType); };
    // An entry without an id, with an empty id, or that is no object is left out, so of the four
    // entries "b" alone remains.
    auto tracks = [] (const SessionIR& s) { return juce::var (s.tracks.size()); };
    // When the document names no insert track, one that holds a device is chosen ahead of those
    // without, as "c" is over "a" and "b". With no devices at all, the first track that is not a
    // return is taken. An id that is given is kept even if it matches no track.
    auto insert = [] (const SessionIR& s) { return juce::var (s.insertTrackId); };
    // A track has no more sends than the session has return tracks: ten values with two returns
    // leave 2, and slots past the count read 0. A return track keeps no sends and no clips of
    // either kind, so its row sums to 0.
    auto sendCount = [] (const SessionIR& s) { return juce::var (t0 (s).sendCount); };

    // Gains and sends are clamped to 0 to 1.5: gain 3 with pan -1 gives 1.5 * 10 + 0 = 15, as pan
    // is held at 0 or above. In "1/3/0/0" the device without an instanceId is gone, the repeated
    // parameter "a" counts once, the infinite "d" is dropped, and both -0.2 and a text read as 0.
    // The sum 930 is a manual gain of 0 for the infinite value, target 3 times 10, and nine sends
    // times 100.
    const Reading table[] = {
        { R"({"tracks":[{"id":"m","kind":"midi"}]})", out, "noOutput" },
        { R"({"tracks":[{"id":"m","kind":"MIDI"}]})", out, "noOutput" },
        { R"({"tracks":[{"id":"m","kind":"midi","routing":{}}]})", out, "main" },
        { R"({"tracks":[{"id":"m","kind":"midi","routing":null}]})", out, "main" },
        { R"({"tracks":[{"id":"a","routing":{"outputType":""}}]})", out, "main" },
        { R"({"tracks":[{"id":"a","routing":{"monitor":""}}]})", [] (const SessionIR& s) { return juce::var (t0 (s).routing.monitor); }, "off" },
        { R"({"tracks":[{"id":"a","routing":{"inputType":""}}]})", [] (const SessionIR& s) { return juce::var (t0 (s).routing.inputType); }, "" },
        { R"({"tracks":[{"id":"a","kind":null}]})", [] (const SessionIR& s) { return juce::var (t0 (s).kind); }, "" },
        { R"({"tracks":[{"id":""},{"name":"x"},"t",{"id":"b"}]})", tracks, 1 },
        { R"({"groups":[{"id":""},{"name":"x"},{"id":"g","order":3,"parentGroupId":null}]})", [] (const SessionIR& s) { return juce::var (s.groups.size() * 10 + s.groups[0].order); }, 13 },
        { R"({"tracks":[{"id":"a","sends":[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,0.9,1.0]},{"id":"r1","kind":"return"},{"id":"r2","kind":"return"}]})", sendCount, 2 },
        { R"({"tracks":[{"id":"a","sends":[2.0,-1]},{"id":"r1","kind":"return"},{"id":"r2","kind":"return"}]})", [] (const SessionIR& s) { return juce::var (t0 (s).sends[0] * 10 + t0 (s).sends[1]); }, 15.0 },
        { R"({"tracks":[{"id":"a","sends":[0.5,0.5,0.5]},{"id":"r1","kind":"return"}]})", [] (const SessionIR& s) { return juce::var (t0 (s).sends[1] + t0 (s).sends[7]); }, 0.0 },
        { R"({"tracks":[{"id":"r","kind":"return","sends":[1],"clips":[{"id":"c"}],"midiClips":[{"id":"m"}]}]})", [] (const SessionIR& s) { return juce::var (t0 (s).sendCount + t0 (s).clips.size() + t0 (s).midiClips.size()); }, 0 },
        { R"({"tracks":[{"id":"a","mixer":{"gain":3,"pan":-1,"speakerOn":false}}]})", [] (const SessionIR& s) { return juce::var (t0 (s).mixer.gain * 10 + t0 (s).mixer.pan + (t0 (s).mixer.speakerOn ? 100 : 0)); }, 15.0 },
        { R"({"master":{"mixer":{"gain":0.5},"outputType":"","outputChannel":"3/4"}})", [] (const SessionIR& s) { return juce::var (s.masterOutputType + s.masterOutputChannel + juce::String (s.masterMixer.gain)); }, "main3/40.5" },
        { R"({"tracks":[{"id":"a","devices":[{"path":"builtin:x"},{"instanceId":"d","params":{"a":1.7,"b":-0.2,"c":"text","d":1e999,"a":0.25}}]}]})",
          [] (const SessionIR& s) { auto& d = t0 (s).devices.getReference (0); return juce::var (juce::String (t0 (s).devices.size()) + "/" + juce::String (d.params.size()) + "/" + juce::String (*d.findParam ("b")) + "/" + juce::String (*d.findParam ("c"))); }, "1/3/0/0" },
        { R"({"tracks":[{"id":"a","devices":[{"instanceId":"d","params":{"a":1.7}}]}]})", [] (const SessionIR& s) { return juce::var (*t0 (s).devices[0].findParam ("a")); }, 1.0 },
        { R"({"tracks":[{"id":"a"},{"id":"b","devices":[{"instanceId":"editor"}]},{"id":"c","devices":[{"instanceId":"x"}]}]})", insert, "b" },
        { R"({"tracks":[{"id":"a"},{"id":"b"},{"id":"c","devices":[{"instanceId":"x"}]}]})", insert, "c" },
        { R"({"tracks":[{"id":"r","kind":"return"},{"id":"b"},{"id":"c"}]})", insert, "b" },
        { R"({"insertTrackId":"nope","tracks":[{"id":"a"}]})", insert, "nope" },
        { R"({"tracks":[{"id":"a","mixerTimeables":null}]})", [] (const SessionIR& s) { return juce::var (t0 (s).hasMixerTimeables && t0 (s).mixerTimeables.speakerOn.manual); }, 1 },
        { R"({"tracks":[{"id":"a","mixerTimeables":{"speakerOn":false}}]})", [] (const SessionIR& s) { return juce::var (t0 (s).mixerTimeables.speakerOn.manual); }, 1 },
        { R"({"tracks":[{"id":"a","mixerTimeables":{"speakerOn":{"manual":false,"automationTargetId":4}}}]})", [] (const SessionIR& s) { return juce::var (t0 (s).mixerTimeables.speakerOn.manual * 10 + t0 (s).mixerTimeables.speakerOn.automationTargetId); }, 4 },
        { R"({"tracks":[{"id":"a","mixerTimeables":{"gain":{"manual":1e999,"automationTargetId":3},"sends":[{},{},{},{},{},{},{},{},{}]}}]})", [] (const SessionIR& s) { auto& m = t0 (s).mixerTimeables; return juce::var (m.gain.manual + m.gain.automationTargetId * 10 + m.sends.size() * 100); }, 930 },
        // Texts that may read as not-a-number never leave a mixer value that is not finite.
        { R"({"tracks":[{"id":"a","mixer":{"gain":"nan","pan":"NaN"},"sends":["nan"]},{"id":"r","kind":"return"}]})",
          [] (const SessionIR& s) { return juce::var (std::isfinite (t0 (s).mixer.gain) && std::isfinite (t0 (s).mixer.pan) && std::isfinite (t0 (s).sends[0])); }, 1 },
        { R"({"tracks":[{"id":"a","automationEnvelopes":[{"targetId":0},{},{"targetId":2}]}]})", [] (const SessionIR& s) { return juce::var (t0 (s).automationEnvelopes.size() * 10 + env0 (s).targetId); }, 12 },
    };
    for (const auto& r : table)
        expectReading (r);
}

TEST (SessionParser, AssetsAndClipPaths)
{
    // A clip's own path wins over its asset. Otherwise the assetId is looked up, where the first
    // of two assets with the same id counts, and an unknown id leaves the path empty.
    auto path = [] (const SessionIR& s) { return juce::var (clip0 (s).path); };
    // Assets may be a list or an object. In an object the key serves as the id when the entry has
    // none or an empty one, and the entry 5 is dropped, so one asset with a matching id gives 1 *
    // 10 + 1 = 11. In a list an entry without an id is dropped, and a negative duration reads as
    // 0.
    const Reading table[] = {
        { R"({"assets":[{"id":"a1","path":"/one"},{"id":"a1","path":"/two"}],"tracks":[{"id":"t","clips":[{"id":"c","assetId":"a1"}]}]})", path, "/one" },
        { R"({"assets":[{"id":"a2","path":"/two"}],"tracks":[{"id":"t","clips":[{"id":"c","assetId":"a1"}]}]})", path, "" },
        { R"({"assets":[{"id":"a1","path":"/one"}],"tracks":[{"id":"t","clips":[{"id":"c","assetId":"a1","path":"/own"}]}]})", path, "/own" },
        { R"({"assets":{"k":{"path":"/p"}}})", [] (const SessionIR& s) { return juce::var (s.assets[0].id + s.assets[0].path); }, "k/p" },
        { R"({"assets":{"k":{"id":"","path":"/p"},"n":5}})", [] (const SessionIR& s) { return juce::var (s.assets.size() * 10 + (s.assets[0].id == "k")); }, 11 },
        { R"({"assets":[{"path":"/p"},{"id":"x","durationSec":-4}]})", [] (const SessionIR& s) { return juce::var (s.assets.size() * 10 + s.assets[0].durationSec); }, 10 },
    };
    for (const auto& r : table)
        expectReading (r);
}

TEST (SessionParser, ClipAndNoteReadings)
{
    // The text is placed between the brackets as it stands, so a row can also pass several
    // entries: of 5, "c", [1] and an object with an id, the object alone becomes a clip.
    auto doc = [] (const char* clip) { return juce::String (R"({"tracks":[{"id":"t","clips":[)") + clip + "]}]}"; };
    // MIDI loops are fitted into the clip: with a length of 2, a loop of 1 to 8 ends at 2, and a
    // start of 3 moves to 2 - 1/256 = 1.99609375. Notes are clamped too: pitch 200, velocity 2 and
    // ratchet 0 become 127, 1 and 1, which pack to 12700 + 10 + 1 = 12711. A fractional pitch is
    // cut, not rounded, so 60.9 is 60.
    auto mdoc = [] (const char* clip) { return juce::String (R"({"tracks":[{"id":"t","kind":"midi","midiClips":[)") + clip + "]}]}"; };
    // Lengths are clamped to 1/256 to 8192 beats. The value 1e300 is still finite and is clamped
    // to 8192, while 1e999 is infinite and takes the default of 4.
    auto len = [] (const SessionIR& s) { return juce::var (clip0 (s).lengthBeats); };

    // The documents are put together at run time, so a row has to own its text; the const char* of
    // Reading would point into a temporary string that is already gone.
    struct Row { juce::String document; Getter get; juce::var expected; };
    // The default stretchFluctuation of -1 lies outside the 0 to 1 that given values are clamped
    // to, so an absent value can be told from a stated one. Gain is held to -60 to 24 dB, yet
    // 1e300 reads as 0 and not as 24. transposeSemitones counts when pitchCoarse is absent. A loop
    // that states a start of 2 and no end gets 2 + 1/256, hence 100 + 10 + 2.00390625. A warp
    // marker with an infinite beat is dropped, but one without a beat stays at 0.
    const Row table[] = {
        { doc (R"({"id":"c"})"), [] (const SessionIR& s) { return juce::var (clip0 (s).warpMode + juce::String (clip0 (s).stretchFluctuation) + juce::String (clip0 (s).lengthBeats)); }, "repitch-14" },
        { doc (R"({"id":"c","lengthBeats":0})"), len, 0.00390625 },
        { doc (R"({"id":"c","lengthBeats":-3})"), len, 0.00390625 },
        { doc (R"({"id":"c","lengthBeats":100000})"), len, 8192.0 },
        { doc (R"({"id":"c","lengthBeats":1e999})"), len, 4.0 },
        { doc (R"({"id":"c","lengthBeats":1e300})"), len, 8192.0 },
        { doc (R"({"id":"c","startBeat":-2,"offsetBeats":null})"), [] (const SessionIR& s) { return juce::var (clip0 (s).startBeat + clip0 (s).offsetBeats); }, 0.0 },
        { doc (R"({"id":"c","gainDb":-100})"), [] (const SessionIR& s) { return juce::var (clip0 (s).gainDb); }, -60.0 },
        { doc (R"({"id":"c","gainDb":30})"), [] (const SessionIR& s) { return juce::var (clip0 (s).gainDb); }, 24.0 },
        { doc (R"({"id":"c","gainDb":1e300})"), [] (const SessionIR& s) { return juce::var (clip0 (s).gainDb); }, 0.0 },
        { doc (R"({"id":"c","warpMode":"  Complex-Pro "})"), [] (const SessionIR& s) { return juce::var (clip0 (s).warpMode); }, "complex-pro" },
        { doc (R"({"id":"c","warpMode":"   "})"), [] (const SessionIR& s) { return juce::var (clip0 (s).warpMode); }, "repitch" },
        { doc (R"({"id":"c","warpMode":3})"), [] (const SessionIR& s) { return juce::var (clip0 (s).warpMode); }, "3" },
        { doc (R"({"id":"c","transientResolution":" BEATS","transientLoopMode":""})"), [] (const SessionIR& s) { return juce::var (clip0 (s).transientResolution + clip0 (s).transientLoopMode); }, "beatsoff" },
        { doc (R"({"id":"c","pitchCoarse":60})"), [] (const SessionIR& s) { return juce::var (clip0 (s).pitchCoarse); }, 48.0 },
        { doc (R"({"id":"c","pitchCoarse":2,"transposeSemitones":5})"), [] (const SessionIR& s) { return juce::var (clip0 (s).pitchCoarse); }, 2.0 },
        { doc (R"({"id":"c","transposeSemitones":-7})"), [] (const SessionIR& s) { return juce::var (clip0 (s).pitchCoarse); }, -7.0 },
        { doc (R"({"id":"c","stretchFluctuation":1.5})"), [] (const SessionIR& s) { return juce::var (clip0 (s).stretchFluctuation); }, 1.0 },
        { doc (R"({"id":"c","stretchFluctuation":-0.5})"), [] (const SessionIR& s) { return juce::var (clip0 (s).stretchFluctuation); }, 0.0 },
        { doc (R"({"id":"c","loop":{"on":true,"startBeat":2}})"), [] (const SessionIR& s) { auto& c = clip0 (s); return juce::var (c.hasLoop * 100 + c.loop.on * 10 + c.loop.endBeat); }, 112.00390625 },
        { doc (R"({"id":"c","loop":true})"), [] (const SessionIR& s) { return juce::var (clip0 (s).hasLoop); }, 0 },
        { doc (R"({"id":"c","warpMarkers":[{"secTime":-1,"beatTime":2},5,{"secTime":1},{"secTime":3,"beatTime":1e999}]})"),
          [] (const SessionIR& s) { auto& m = clip0 (s).warpMarkers; return juce::var (juce::String (m.size()) + ":" + juce::String (m[0].secTime) + "," + juce::String (m[0].beatTime) + ";" + juce::String (m[1].secTime) + "," + juce::String (m[1].beatTime)); }, "2:0,2;1,0" },
        { doc (R"({"id":"c","envelopes":[{},{"targetId":0},{"targetId":-3},{"targetId":4}]})"), [] (const SessionIR& s) { return juce::var (clip0 (s).envelopes.size()); }, 1 },
        { doc (R"(5,"c",[1],{"id":"c"})"), [] (const SessionIR& s) { return juce::var (t0 (s).clips.size()); }, 1 },
        { mdoc (R"({"id":"m","lengthBeats":2,"loop":{"startBeat":1,"endBeat":8}})"), [] (const SessionIR& s) { return juce::var (midi0 (s).loop.startBeat * 10 + midi0 (s).loop.endBeat); }, 12.0 },
        { mdoc (R"({"id":"m","lengthBeats":2,"loop":{"startBeat":3,"endBeat":8}})"), [] (const SessionIR& s) { return juce::var (midi0 (s).loop.startBeat); }, 1.99609375 },
        { mdoc (R"({"id":"m","notes":[{"pitch":200,"velocity":2,"ratchet":0}]})"), [] (const SessionIR& s) { auto& n = note0 (s); return juce::var (n.pitch * 100 + n.velocity * 10 + n.ratchet); }, 12711.0 },
        { mdoc (R"({"id":"m","notes":[{"pitch":-4},{"pitch":60.9},7]})"), [] (const SessionIR& s) { auto& n = midi0 (s).notes; return juce::var (n.size() * 1000 + n[0].pitch + n[1].pitch); }, 2060 },
        { mdoc (R"({"id":"m","notes":[{"slide":-0.5}]})"), [] (const SessionIR& s) { return juce::var (note0 (s).hasSlide * 10 + note0 (s).slide); }, 10.0 },
        { mdoc (R"({"id":"m","notes":[{}]})"), [] (const SessionIR& s) { auto& n = note0 (s); return juce::var (juce::String ((int) n.hasPitchBend) + juce::String (n.pitchBend) + juce::String (n.offVelocity) + juce::String (n.lengthBeats) + juce::String (n.velocity)); }, "00-10.250.8" },
        { mdoc (R"({"id":"m","notes":[{"offVelocity":0,"lengthBeats":0,"pitchBend":-3,"velocityDeviation":-2.5}]})"), [] (const SessionIR& s) { auto& n = note0 (s); return juce::var (juce::String (n.offVelocity) + "/" + juce::String (n.lengthBeats) + "/" + juce::String (n.pitchBend) + "/" + juce::String (n.velocityDeviation) + juce::String ((int) n.hasVelocityDeviation)); }, "0/0.015625/-1/-2.51" },
    };
    for (const auto& r : table)
    {
        // The raw text pointer stays valid because the row in the table owns the string for the
        // whole loop.
        const auto actual = r.get (parseSessionIR (json (r.document.toRawUTF8())));
        if (r.expected.isString())
            EXPECT_EQ (actual.toString(), r.expected.toString()) << r.document;
        else
            EXPECT_NEAR ((double) actual, (double) r.expected, 1e-6) << r.document;
    }
}

TEST (SessionParser, EnvelopeReadings)
{
    // Wraps an envelope of a track. Such an envelope ignores "loop" and "linked": the row that
    // gives both still reads as no loop, linked, and an untouched loop end of 4, which is 0 + 10 +
    // 4 = 14.
    auto tdoc = [] (const char* env) { return juce::String (R"({"tracks":[{"id":"t","automationEnvelopes":[)") + env + "]}]}"; };
    // Wraps an envelope of a clip, which does read its loop. With a start of 2 and an end of 1,
    // the end becomes 6, and having a loop overrides "linked":true, so the row gives 100 + 0 + 6 =
    // 106. A negative start is kept: -1 * 10 + 3 = -7. The envelope also records the ids of its
    // clip and track.
    auto cdoc = [] (const char* env) { return juce::String (R"({"tracks":[{"id":"t","clips":[{"id":"c","envelopes":[)") + env + "]}]}]}"; };
    // interpKind is read ahead of interpolation. An unknown word in it gives 2, the same as when
    // both are absent, even if interpolation holds a valid one.
    auto interp = [] (const SessionIR& s) { return juce::var ((int) env0 (s).interpKind); };

    struct Row { juce::String document; Getter get; juce::var expected; };
    // An event that is no object is kept as an event at time 0 with value 0, unlike a clip or
    // note, which would be dropped. Events are sorted by time and equal times are all kept, so 4,
    // 1, 2, 1 reads "1124". Infinite times and values too large read as 0, but a time of -2 and a
    // value of 5 pass unclamped: -20 + 5 = -15. In a curve x1 is clamped to 1 while y1 keeps its
    // 2. Role names ignore case but are not trimmed.
    const Row table[] = {
        { tdoc (R"({"targetId":1,"role":"MODULATION"})"), [] (const SessionIR& s) { return juce::var ((int) env0 (s).role); }, 1 },
        { tdoc (R"({"targetId":1,"role":" modulation"})"), [] (const SessionIR& s) { return juce::var ((int) env0 (s).role); }, 0 },
        { tdoc (R"({"targetId":1,"valueKind":"ENUM"})"), [] (const SessionIR& s) { return juce::var ((int) env0 (s).valueKind); }, 2 },
        { tdoc (R"({"targetId":1,"valueKind":"other"})"), [] (const SessionIR& s) { return juce::var ((int) env0 (s).valueKind); }, 0 },
        { tdoc (R"({"targetId":1,"interpKind":"Step"})"), interp, 1 },
        { tdoc (R"({"targetId":1,"interpolation":"linear"})"), interp, 0 },
        { tdoc (R"({"targetId":1,"interpKind":"wobbly","interpolation":"linear"})"), interp, 2 },
        { tdoc (R"({"targetId":1})"), interp, 2 },
        { tdoc (R"({"targetId":1,"events":[7]})"), [] (const SessionIR& s) { auto& e = env0 (s).events; return juce::var (e.size() * 100 + e[0].time + e[0].value); }, 100.0 },
        { tdoc (R"({"targetId":1,"events":[{"time":4},{"time":1},{"time":2},{"time":1}]})"), [] (const SessionIR& s) { juce::String out; for (auto& e : env0 (s).events) out << e.time; return juce::var (out); }, "1124" },
        { tdoc (R"({"targetId":1,"events":[{"time":1e999,"value":1e300}]})"), [] (const SessionIR& s) { return juce::var (env0 (s).events[0].time + env0 (s).events[0].value); }, 0.0 },
        { tdoc (R"({"targetId":1,"events":[{"time":-2,"value":5}]})"), [] (const SessionIR& s) { return juce::var (env0 (s).events[0].time * 10 + env0 (s).events[0].value); }, -15.0 },
        { tdoc (R"({"targetId":1,"events":[{"curve":{"x1":1.5,"y1":2}}]})"), [] (const SessionIR& s) { auto& c = env0 (s).events.getReference (0).curve; return juce::var (juce::String (c.x1) + "," + juce::String (c.y1) + "," + juce::String (c.x2) + "," + juce::String (c.y2) + (env0 (s).events[0].hasCurve ? "+" : "-")); }, "1,2,0,0+" },
        { tdoc (R"({"targetId":1,"events":[{}]})"), [] (const SessionIR& s) { auto& c = env0 (s).events.getReference (0).curve; return juce::var (c.x1 + c.y1 + c.x2 + c.y2 + env0 (s).events[0].hasCurve); }, 2.0 },
        { tdoc (R"({"targetId":1,"loop":{"startBeat":2},"linked":false})"), [] (const SessionIR& s) { auto& e = env0 (s); return juce::var (e.hasLoop * 100 + e.linked * 10 + e.loop.endBeat); }, 14.0 },
        { cdoc (R"({"targetId":1,"linked":true,"loop":{"startBeat":2,"endBeat":1}})"), [] (const SessionIR& s) { auto& e = clipEnv0 (s); return juce::var (e.hasLoop * 100 + e.linked * 10 + e.loop.endBeat); }, 106.0 },
        { cdoc (R"({"targetId":1,"loop":{"startBeat":-1,"endBeat":3,"on":false}})"), [] (const SessionIR& s) { auto& e = clipEnv0 (s); return juce::var (e.loop.startBeat * 10 + e.loop.endBeat + e.loop.on * 100); }, -7.0 },
        { cdoc (R"({"targetId":1})"), [] (const SessionIR& s) { auto& e = clipEnv0 (s); return juce::var (juce::String ((int) e.isClipEnvelope) + text64 (e.ownerClipId).toString() + "/" + text64 (e.ownerTrackId).toString()); }, "1c/t" },
        { tdoc (R"({"targetId":1,"target":{"kind":"MixerGain"}})"), [] (const SessionIR& s) { return juce::var ((int) env0 (s).target.kind); }, 13 },
        { tdoc (R"({"targetId":1,"target":{"kind":"send","sendIndex":3}})"), [] (const SessionIR& s) { return juce::var ((int) env0 (s).target.kind * 10 + env0 (s).target.sendIndex); }, 33 },
        { tdoc (R"({"targetId":1,"target":{"kind":"transportBpm"}})"), [] (const SessionIR& s) { return juce::var ((int) env0 (s).target.ownerType); }, 3 },
        { tdoc (R"({"targetId":1,"target":{"kind":"transportBpm","owner":{"type":"group","id":"g1"}}})"), [] (const SessionIR& s) { return juce::var (juce::String ((int) env0 (s).target.ownerType) + text64 (env0 (s).target.ownerId).toString()); }, "1g1" },
        { tdoc (R"({"targetId":1,"target":{"deviceInstanceId":"0123456789012345678901234567890123456789012345678901234567890123456789"}})"),
          [] (const SessionIR& s) { return juce::var (text64 (env0 (s).target.deviceInstanceId).toString().length()); }, 63 },
    };
    for (const auto& r : table)
    {
        const auto actual = r.get (parseSessionIR (json (r.document.toRawUTF8())));
        if (r.expected.isString())
            EXPECT_EQ (actual.toString(), r.expected.toString()) << r.document;
        else
            EXPECT_NEAR ((double) actual, (double) r.expected, 1e-6) << r.document;
    }

    juce::Array<AutomationLaneView> lanes;
    lanes.add ({});
    parseAutomationLanesInto (json (R"([{}, 4, {"selectedEnvelope":2,"laneHeight":-1,"selectedDevice":"d","isContentSelected":true}])"), lanes);
    // This has to stop the test when it fails, because the checks below index into the lanes.
    ASSERT_EQ (lanes.size(), 3);
    EXPECT_EQ (lanes[1].selectedEnvelope, -1);
    EXPECT_FLOAT_EQ (lanes[1].laneHeight, 48.0f);
    EXPECT_EQ (lanes[2].selectedDevice, "d");
    EXPECT_EQ (lanes[2].selectedEnvelope, 2);
    // A stated height is taken as it is, even -1; the 48 above applies to an entry that states
    // none.
    EXPECT_FLOAT_EQ (lanes[2].laneHeight, -1.0f);
}

TEST (SessionParser, OwnerIdsAreCutAt63BytesAndCopiesAreDeep)
{
    // At 80 characters the id is longer than the 63 bytes an owner id can hold. Each "x" is one
    // byte in UTF-8, so cutting by characters in the check below gives the same text as cutting by
    // bytes.
    const juce::String longId = juce::String::repeatedString ("x", 80);
    const auto s = parseSessionIR (json ((R"({"tracks":[{"id":"t","devices":[{"instanceId":"d","params":{"p":0.5}}],"clips":[{"id":")" + longId
                                          + R"(","envelopes":[{"targetId":1,"events":[{"time":1,"value":0.5}]}]}],"sends":[0.3]},{"id":"r","kind":"return"}]})").toRawUTF8()));
    EXPECT_EQ (juce::String::fromUTF8 (clip0 (s).envelopes[0].ownerClipId), longId.substring (0, 63));

    // The copy is changed at three depths: a send slot, a device parameter, and an event inside an
    // envelope inside a clip. If the copy shared storage with its source at one of these levels,
    // the source, read again below, would show the new value.
    SessionIR copy = s;
    copy.tracks.getReference (0).sends[0] = 1.0f;
    copy.tracks.getReference (0).devices.getReference (0).setParam ("p", 0.9);
    copy.tracks.getReference (0).clips.getReference (0).envelopes.getReference (0).events.getReference (0).value = 0.1f;
    EXPECT_FLOAT_EQ (t0 (s).sends[0], 0.3f);
    EXPECT_EQ (*t0 (s).devices[0].findParam ("p"), 0.5);
    EXPECT_FLOAT_EQ (clip0 (s).envelopes[0].events[0].value, 0.5f);
}

// Every entry the reader leaves out is named with its path in the document and the reason, in reading order, so
// that the reply of set_session can say what will never play; what it keeps is the same with or without the list.
TEST (SessionParser, NamesEveryEntryItLeavesOut)
{
    // Each place where entries can be left out has at least one bad entry, mixed with good ones so
    // that the indices in the report can be told from places in the result. The kind "Return" is
    // written with a capital and must still count as a return track.
    const auto document = json (R"({
        "assets": [{"path": "/p"}, 3, {"id": "a", "path": "/a"}],
        "groups": [{"name": "no id"}, "g", {"id": "g", "devices": [{"path": "builtin:utility"}], "automationEnvelopes": [{"targetId": 0}]}],
        "master": {"devices": [{"instanceId": ""}], "automationEnvelopes": [{}, {"targetId": 3, "events": [{"time": 0, "value": 1}]}]},
        "tracks": [
            {"id": "t", "clips": [{"path": "/a"}, {"id": "c", "envelopes": [{"targetId": -1}, {"targetId": 1}]}],
             "midiClips": [{"notes": []}, {"id": "m", "envelopes": [{}]}],
             "devices": [{"instanceId": "d"}, {"name": "x"}], "automationEnvelopes": [{"targetId": 2}, {"targetId": 0}]},
            {"name": "no id", "clips": [{"id": "lost"}]},
            7,
            {"id": "r", "kind": "Return", "clips": [{"id": "rc"}], "midiClips": [{"id": "rm"}]}
        ]})");

    SessionReport report;
    const auto withList = parseSessionIR (document, &report);
    // Indices are places in the document, not in the parsed session: the return is tracks[3] here
    // but the second track kept. A dropped track is named once and its contents are not, so the
    // clip "lost" has no line of its own. The clips of the return are named although they have
    // ids, because there the kind of the track is the reason.
    const juce::StringArray expected {
        "assets[0]: no id", "assets[1]: not an object",
        "groups[0]: no id", "groups[1]: not an object", "groups[2].devices[0]: no instanceId",
        "groups[2].automationEnvelopes[0]: no targetId above 0",
        "master.devices[0]: no instanceId", "master.automationEnvelopes[0]: no targetId above 0",
        "tracks[0].clips[0]: no id", "tracks[0].clips[1].envelopes[0]: no targetId above 0",
        "tracks[0].midiClips[0]: no id", "tracks[0].midiClips[1].envelopes[0]: no targetId above 0",
        "tracks[0].devices[1]: no instanceId", "tracks[0].automationEnvelopes[1]: no targetId above 0",
        "tracks[1]: no id", "tracks[2]: not an object",
        "tracks[3].clips[0]: a clip of a return track", "tracks[3].midiClips[0]: a clip of a return track",
    };
    // Joining the lines makes one comparison check the texts, their order and their number, and a
    // failure prints both lists in full.
    EXPECT_EQ (report.dropped.joinIntoString ("\n"), expected.joinIntoString ("\n"));

    // The report is optional; the same document is parsed again without one to compare what is
    // kept.
    const auto without = parseSessionIR (document);
    EXPECT_EQ (withList.assets.size(), without.assets.size());
    EXPECT_EQ (withList.groups.size(), 1);
    // Of the four entries "t" and "r" remain. The return track itself is kept although both its
    // clips are left out.
    EXPECT_EQ (withList.tracks.size(), 2);
    EXPECT_EQ (withList.tracks[0].clips.size(), 1);
    EXPECT_EQ (withList.tracks[0].clips[0].envelopes.size(), 1);
    EXPECT_EQ (withList.tracks[1].clips.size() + withList.tracks[1].midiClips.size(), 0);
    EXPECT_EQ (withList.masterAutomationEnvelopes.size(), without.masterAutomationEnvelopes.size());
}
