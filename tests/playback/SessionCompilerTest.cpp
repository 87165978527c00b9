// Compiling sessions into real-time graphs: the views, the routing codes, the processing order and the solo paths.
#include "support/AudioFileSupport.h"

#include "playback/SessionCompiler.h"
#include "session/SessionMixer.h"

#include <cstring>

using namespace orvantix::test;

namespace
{
// Builds small sessions in memory, compiles them with SessionCompiler and checks the resulting
// RtGraph value by value. The helpers set only the fields a test cares about, and compile()
// supplies stand-alone assets and returns the error text, the graph and the requested paths
// together. Views in the graph refer to one another by index, with -1 for no target, so many
// checks tie an id in the session to a position in the graph. The last test takes a second path:
// it applies JSON edits through SessionMixer, updates an existing graph with updateMixer and holds
// it against a fresh compile.
SessionTrackIR track (const juce::String& id, const juce::String& kind = "audio")
{
    SessionTrackIR t;
    t.id = id;
    t.kind = kind;
    return t;
}

// The parent is an id, resolved only at compile time, so it may name a group that is added later,
// the group itself or one that closes a circle; the group test relies on all three.
SessionGroupIR group (const juce::String& id, int order = 0, const juce::String& parent = {})
{
    SessionGroupIR g;
    g.id = id;
    g.order = order;
    g.parentGroupId = parent;
    return g;
}

// The default path opens, so a clip is playable unless a test gives it another path or disables
// it. Clips may share a path: the opener makes a new asset for each request.
SessionAudioClipIR clip (const juce::String& id, const juce::String& path = "/samples/a.wav")
{
    SessionAudioClipIR c;
    c.id = id;
    c.path = path;
    return c;
}

// The sidechain is the id of the keying track, which compiling turns into a track index. The path
// is the same for all devices because the tests look at their number and their keys.
SessionDeviceIR device (const juce::String& id, const juce::String& sidechain = {})
{
    SessionDeviceIR d;
    d.instanceId = id;
    d.path = "builtin:utility";
    d.sidechainTrackId = sidechain;
    return d;
}

// Compiles against fake assets: every path opens to a 48 kHz mono asset of 96,000 frames, except paths containing
// "missing", which do not open.
struct Compiled
{
    // Holds an empty string after a successful compile. Tests assert this before they read the
    // graph, so a failed compile reports its message instead of an index out of range.
    juce::String error;
    RtGraph graph;
    // Records each request before its outcome is known, so a path that fails to open is counted
    // too.
    std::vector<juce::String> opened;
};

// The result lives on the heap and owns the graph, so references into the graph stay valid only
// while the caller keeps the returned pointer; tests that bind a view by reference name the result
// first. The opener captures a local by reference and must not be called after this function
// returns.
std::unique_ptr<Compiled> compile (const SessionIR& session)
{
    auto out = std::make_unique<Compiled>();
    SessionCompiler::Sources sources;
    sources.openAsset = [&out] (const juce::String& path) -> std::shared_ptr<SampleStore::Asset> {
        out->opened.push_back (path);
        if (path.contains ("missing"))
            return nullptr;
        // Only the path and the length are set, which is enough to compile but holds no samples to
        // play. The length comes back as the bakedLength of a clip, 96000.
        auto a = std::make_shared<SampleStore::Asset>();
        a->path = path;
        a->lengthFrames = 96000;
        return a;
    };
    out->error = SessionCompiler::compile (session, sources, out->graph);
    return out;
}

// Gives the ids in the order of the graph, which is the sorted one and may differ from the order
// in which the session lists the groups.
std::vector<juce::String> groupOrder (const RtGraph& g)
{
    std::vector<juce::String> ids;
    for (auto& v : g.groups)
        ids.push_back (v.id);
    return ids;
}
} // namespace

TEST (SessionCompiler, AnEmptySessionGivesTheDefaultMaster)
{
    auto c = compile (SessionIR {});
    ASSERT_EQ (c->error, juce::String());
    const auto& g = c->graph;
    EXPECT_TRUE (g.tracks.empty() && g.clips.empty() && g.groups.empty() && g.processingOrder.empty());
    // No insert track has to be -1, since 0 would mean the first track.
    EXPECT_EQ (g.insertTrackIndex, -1);
    EXPECT_EQ (g.returnCount, 0);
    EXPECT_FLOAT_EQ (g.masterGain, 0.85f);
    EXPECT_FLOAT_EQ (g.masterPan, 0.5f);
    EXPECT_TRUE (g.masterSpeakerOn);
    EXPECT_EQ (g.masterOutStart, 0);
    EXPECT_EQ (g.masterOutChannels, 2);
    EXPECT_FALSE (g.anySolo);
}

TEST (SessionCompiler, TrackViewsCarryIdsNamesAndFlags)
{
    SessionIR s;
    // 70 characters overrun the fixed id field of a view, which keeps 63 of them before the
    // terminator. The cut must end in a terminator, or strlen would run on.
    const juce::String longId = juce::String::repeatedString ("x", 70);
    s.tracks.add (track (longId));
    auto named = track ("b");
    named.name = "Bass";
    // The values are gain, pan and speaker on. No mute is set here, yet the view is expected to be
    // muted: a speaker that is off is enough for that.
    named.mixer = { 1.2f, 0.25f, false };
    named.bypassed = true;
    s.tracks.add (named);
    s.tracks.add (track ("m", "MIDI"));
    s.insertTrackId = "b";

    auto c = compile (s);
    ASSERT_EQ (c->error, juce::String());
    const auto& t = c->graph.tracks;
    ASSERT_EQ (t.size(), 3u);
    EXPECT_EQ (std::strlen (t[0].id), 63u);
    // A track without a name shows its id instead, cut to the same length.
    EXPECT_STREQ (t[0].name, t[0].id);
    EXPECT_STREQ (t[1].name, "Bass");
    EXPECT_FLOAT_EQ (t[1].gain, 1.2f);
    EXPECT_FLOAT_EQ (t[1].pan, 0.25f);
    EXPECT_TRUE (t[1].muted);
    EXPECT_FALSE (t[1].speakerOn);
    EXPECT_TRUE (t[1].bypassed);
    EXPECT_TRUE (t[1].isInsert);
    EXPECT_EQ (c->graph.insertTrackIndex, 1);
    EXPECT_TRUE (t[2].isMidi);
    // With no routes or sidechains between them, tracks are processed in document order, MIDI
    // tracks included.
    EXPECT_EQ (c->graph.processingOrder, (std::vector<int32_t> { 0, 1, 2 }));
}

TEST (SessionCompiler, OutputWordsBecomeCodes)
{
    struct Case
    {
        const char* outputType;
        const char* outputChannel;
        RtOutputMode mode;
        // The session counts channels from 1 and the graph from 0: "3/4" gives first 2 and count
        // 2, while "5" gives first 4 and count 1. Without a usable channel, and for modes other
        // than extOut, the pair 0 and 2 is expected.
        int first, count;
    };
    // The words for the modes ignore case, as "EXTOUT" shows, but the target prefixes do not. A
    // target that can't be resolved, like an unknown word, falls back to main, so the track stays
    // audible instead of going silent.
    const Case cases[] = {
        { "main", "", RtOutputMode::main, 0, 2 },
        { "EXTOUT", "5", RtOutputMode::extOut, 4, 1 },
        { "extOut", "3/4", RtOutputMode::extOut, 2, 2 },
        { "extOut", "1", RtOutputMode::extOut, 0, 1 },
        { "extOut", "", RtOutputMode::extOut, 0, 2 },
        { "sendsOnly", "", RtOutputMode::sendsOnly, 0, 2 },
        { "noOutput", "", RtOutputMode::none, 0, 2 },
        { "group:nowhere", "", RtOutputMode::main, 0, 2 },
        { "track:ret", "", RtOutputMode::main, 0, 2 }, // a return is no track target
        { "Track:dest", "", RtOutputMode::main, 0, 2 }, // prefixes are case-sensitive
        { "whatever", "", RtOutputMode::main, 0, 2 },
    };
    for (const auto& k : cases)
    {
        SessionIR s;
        auto t = track ("src");
        t.routing.outputType = k.outputType;
        t.routing.outputChannel = k.outputChannel;
        s.tracks.add (t);
        // This track exists so that "Track:dest" falls back because of its capital letter and not
        // because its target is absent; "ret" does the same for the rule about returns.
        s.tracks.add (track ("dest"));
        s.tracks.add (track ("ret", "return"));
        auto c = compile (s);
        ASSERT_EQ (c->error, juce::String());
        const auto& v = c->graph.tracks[0];
        EXPECT_EQ (v.outputMode, k.mode) << k.outputType;
        EXPECT_EQ (v.extOutStart, k.first) << k.outputType << " " << k.outputChannel;
        EXPECT_EQ (v.extOutChannels, k.count) << k.outputType << " " << k.outputChannel;
        EXPECT_EQ (v.outputTrackIndex, -1);
        EXPECT_EQ (v.outputGroupIndex, -1);
        EXPECT_EQ (v.outputTap, RtOutputTap::postMixer);
    }

    SessionIR s;
    auto midiOut = track ("m", "midi");
    // What follows "midi:" becomes the port name, spaces included. The track then sends no audio,
    // hence mode none together with hasMidiOutput.
    midiOut.routing.outputType = "midi:Port A";
    s.tracks.add (midiOut);
    s.masterOutputType = "extout";
    // The master follows the same rule as a track: "7/8" starts at zero-based channel 6 and spans
    // 2.
    s.masterOutputChannel = "7/8";
    auto c = compile (s);
    EXPECT_EQ (c->graph.tracks[0].outputMode, RtOutputMode::none);
    EXPECT_TRUE (c->graph.tracks[0].hasMidiOutput);
    EXPECT_STREQ (c->graph.tracks[0].midiOutputPort, "Port A");
    EXPECT_EQ (c->graph.masterOutStart, 6);
    EXPECT_EQ (c->graph.masterOutChannels, 2);
}

TEST (SessionCompiler, InputWordsMonitorAndMidiFilters)
{
    struct Case
    {
        const char* kind;
        const char* inputType;
        const char* inputChannel;
        bool noInput, resampling, allIns;
        int start, count, midiChannel;
        uint32_t hash;
    };
    // An audio track uses the channel only with an external or unset input; for the other inputs
    // "5" is ignored and 0 and 2 remain. A MIDI track reads the same field as a channel filter
    // held within 0 to 16, so "20" gives 16 and "-3" gives 0, while "all" turns on inputAllIns.
    const Case cases[] = {
        { "audio", "", "5", false, false, false, 4, 1, 0, 0 },
        { "audio", "extIn", "3/4", false, false, false, 2, 2, 0, 0 },
        { "audio", "track:other", "3/4", true, false, false, 0, 2, 0, 0 },
        { "audio", "NOINPUT", "5", true, false, false, 0, 2, 0, 0 },
        { "audio", "Resampling", "5", false, true, false, 0, 2, 0, 0 },
        { "audio", "allins", "5", false, false, true, 0, 2, 0, 0 },
        { "audio", "extIn", "", false, false, false, 0, 2, 0, 0 },
        { "midi", "extIn", "all", false, false, true, 0, 2, 0, 0 },
        { "midi", "midi:IAC Bus 1", "", false, false, false, 0, 2, 0, 3542297277u }, // FNV-1a of the port name
        { "midi", "midi:IAC Bus 1", "20", false, false, false, 0, 2, 16, 3542297277u },
        { "midi", "", "-3", false, false, false, 0, 2, 0, 0 },
        { "midi", "", "7", false, false, false, 0, 2, 7, 0 },
    };
    for (const auto& k : cases)
    {
        SessionIR s;
        auto t = track ("t", k.kind);
        t.routing.inputType = k.inputType;
        t.routing.inputChannel = k.inputChannel;
        s.tracks.add (t);
        auto result = compile (s);
        const auto& v = result->graph.tracks[0];
        const auto where = juce::String (k.kind) + " " + k.inputType + " " + k.inputChannel;
        EXPECT_EQ (v.noAudioInput, k.noInput) << where;
        EXPECT_EQ (v.inputResampling, k.resampling) << where;
        EXPECT_EQ (v.inputAllIns, k.allIns) << where;
        EXPECT_EQ (v.inputStart, k.start) << where;
        EXPECT_EQ (v.inputChannels, k.count) << where;
        EXPECT_EQ (v.midiChannel, k.midiChannel) << where;
        EXPECT_EQ (v.midiInputPortHash, k.hash) << where;
    }

    // Monitor words ignore case, and an unknown word such as "always" means off, so a misspelt
    // setting does not open an input.
    for (auto [word, mode] : { std::pair { "off", RtMonitorMode::off }, { "AUTO", RtMonitorMode::autoMonitor },
                               { "In", RtMonitorMode::in }, { "always", RtMonitorMode::off } })
    {
        SessionIR s;
        auto t = track ("t");
        t.routing.monitor = word;
        s.tracks.add (t);
        auto compiled = compile (s);
        EXPECT_EQ (compiled->graph.tracks[0].monitor, mode) << word;
    }
}

TEST (SessionCompiler, ClipViewsCarryModesGainsAndStretchSettings)
{
    using M = StretchEngine::Mode;
    // Spaces around the word, capitals and an underscore are all accepted, and several spellings
    // share one mode. An empty or unknown word gives varispeed, the one mode here that plays
    // without a stretch voice, which is why usesVoice is checked against it.
    const std::pair<const char*, M> modes[] = {
        { " Complex_Pro ", M::complexPro }, { "COMPLEX", M::complex }, { "complex-rt", M::complex }, { "beat", M::beats },
        { "Tones", M::tones }, { "textures", M::texture }, { "repitch", M::varispeed }, { "", M::varispeed }, { "foo", M::varispeed },
    };
    for (auto [text, mode] : modes)
    {
        SessionIR s;
        auto t = track ("t");
        auto c = clip ("c1");
        c.warpMode = text;
        t.clips.add (c);
        s.tracks.add (t);
        auto compiled = compile (s);
        ASSERT_EQ (compiled->graph.clips.size(), 1u);
        const auto& v = compiled->graph.clips[0];
        EXPECT_EQ (v.stretchMode, mode) << text;
        EXPECT_EQ (v.usesVoice, mode != M::varispeed) << text;
    }

    // A resolution may be written as a fraction or as its denominator alone: "16" and "1/16" are
    // equal. A fraction with no matching value, such as "1/2", falls back to transients.
    const std::pair<const char*, TransientResolution> resolutions[] = {
        { "16", TransientResolution::sixteenth }, { "1/16", TransientResolution::sixteenth }, { " 1/4 ", TransientResolution::quarter },
        { "64", TransientResolution::sixtyFourth }, { "1/2", TransientResolution::transients }, { "Transients", TransientResolution::transients },
    };
    for (auto [text, resolution] : resolutions)
    {
        SessionIR s;
        auto t = track ("t");
        auto c = clip ("c1");
        c.transientResolution = text;
        c.transientLoopMode = "PingPong";
        t.clips.add (c);
        s.tracks.add (t);
        auto result = compile (s);
        const auto& v = result->graph.clips[0];
        EXPECT_EQ (v.transientResolution, resolution) << text;
        EXPECT_EQ (v.transientLoopMode, TransientLoopMode::backAndForth);
    }

    SessionIR s;
    auto t = track ("t");
    // One value below the lower limit, one above the upper and one between. The first must give
    // 0.001, which is 10^(-60/20), so -61 dB is raised to -60 dB; unlimited it would be about
    // 0.00089. The last gives 10^(-6/20), about 0.501.
    for (float db : { -61.0f, 30.0f, -6.0f })
    {
        auto c = clip ("gain" + juce::String (db));
        c.gainDb = db;
        c.pitchCoarse = 7.0f;
        c.pitchFine = -20.0f;
        c.stretchGrainMs = 55.0f;
        c.complexProFormants = 0.7f;
        t.clips.add (c);
    }
    s.tracks.add (t);
    auto compiled = compile (s);
    const auto& clips = compiled->graph.clips;
    ASSERT_EQ (clips.size(), 3u);
    EXPECT_FLOAT_EQ (clips[0].gain, 0.001f);
    EXPECT_NEAR (clips[1].gain, 15.848932f, 1e-4f); // 10^(24/20): the gain stops at 24 dB
    EXPECT_NEAR (clips[2].gain, 0.501187f, 1e-5f);
    EXPECT_EQ (clips[2].clipIndex, 2);
    EXPECT_EQ (clips[2].trackIndex, 0);
    EXPECT_EQ (clips[1].pitchCoarse, 7.0f);
    EXPECT_EQ (clips[1].pitchFine, -20.0f);
    EXPECT_EQ (clips[1].stretchGrainMs, 55.0f);
    // The fluctuation is never set above, so this checks that an unset value arrives as -1 and can
    // be told from a real 0.
    EXPECT_EQ (clips[1].stretchFluctuation, -1.0f);
    EXPECT_EQ (clips[1].complexProFormants, 0.7f);
    EXPECT_EQ (clips[1].bakedLength, 96000);
    // The three clips name the same path, but each was opened separately, so the graph keeps three
    // assets.
    EXPECT_EQ (compiled->graph.assets.size(), 3u);
}

TEST (SessionCompiler, ClipLoopsAcceptedInsideTheClipOrItsEnvelopes)
{
    struct Case
    {
        double loopStart, loopEnd, envelopeEnd;
        bool loops;
        double length;
    };
    // Each clip is 4 beats long before its envelope counts. A loop must be longer than nothing and
    // shorter than the resulting length: 0 to 4 fails against 4 but passes against 6, and 2 to 2
    // fails at any length.
    const Case cases[] = {
        { 0.0, 4.0, 0.0, false, 4.0 }, // the whole clip is no loop
        { 1.0, 3.0, 0.0, true, 4.0 },
        { 0.0, 4.0, 6.0, true, 6.0 },  // an envelope lengthens the clip, and the loop now lies inside it
        { 2.0, 2.0, 6.0, false, 6.0 },
    };
    for (const auto& k : cases)
    {
        SessionIR s;
        auto t = track ("t");
        auto c = clip ("c");
        c.lengthBeats = 4.0;
        c.hasLoop = true;
        c.loop = { true, k.loopStart, k.loopEnd };
        if (k.envelopeEnd > 0.0)
        {
            AutomationEnvelope e;
            e.events.add ({ 0.0, 0.5f });
            // The time of this last event decides how far the envelope reaches, and so the
            // expected length of 6 beats.
            e.events.add ({ k.envelopeEnd, 0.5f });
            c.envelopes.add (e);
        }
        t.clips.add (c);
        s.tracks.add (t);
        auto result = compile (s);
        const auto& v = result->graph.clips[0];
        EXPECT_EQ (v.loopOn, k.loops) << k.loopStart << ".." << k.loopEnd << " env " << k.envelopeEnd;
        EXPECT_DOUBLE_EQ (v.lengthBeats, k.length);
        EXPECT_DOUBLE_EQ (v.loopStartBeat, k.loops ? k.loopStart : 0.0);
        // A refused loop leaves the bounds at 0 and 4. In the last case the end stays at the
        // clip's own 4 beats even though the envelope has lengthened the clip to 6.
        EXPECT_DOUBLE_EQ (v.loopEndBeat, k.loops ? k.loopEnd : 4.0);
    }
}

TEST (SessionCompiler, WarpMarkersAreSortedAndDeduplicated)
{
    // The pairs are given as beat and seconds, but a marker is built from seconds first, so the
    // two are swapped when they are added.
    auto withMarkers = [] (std::vector<std::pair<double, double>> beatsAndSeconds) {
        SessionIR s;
        auto t = track ("t");
        auto c = clip ("c");
        c.warped = true;
        for (auto [b, sec] : beatsAndSeconds)
            c.warpMarkers.add ({ sec, b });
        t.clips.add (c);
        s.tracks.add (t);
        return compile (s);
    };

    // Warping needs two points to define a tempo between them. With a single marker the clip is
    // compiled as unwarped, although the session says it is warped.
    auto one = withMarkers ({ { 0.0, 0.0 } });
    EXPECT_FALSE (one->graph.clips[0].warped);
    // Beats 1e-13 apart count as the same position; kept apart, they would give a segment of
    // almost no length. One marker is left, which is too few, so the count drops to 0 as well.
    auto close = withMarkers ({ { 1.0, 0.5 }, { 1.0 + 1e-13, 0.6 } });
    EXPECT_FALSE (close->graph.clips[0].warped);
    EXPECT_EQ (close->graph.clips[0].markerCount, 0);

    // Four markers shrink to three because two lie on beat 2. Which of their times survives is not
    // checked, but the marker at beat 4 must still carry its own 2.0 seconds after sorting.
    auto unsorted = withMarkers ({ { 4.0, 2.0 }, { 0.0, 0.0 }, { 2.0, 1.1 }, { 2.0, 1.2 } });
    const auto& v = unsorted->graph.clips[0];
    ASSERT_TRUE (v.warped);
    ASSERT_EQ (v.markerCount, 3);
    EXPECT_EQ (v.markers[0].beat, 0.0);
    EXPECT_EQ (v.markers[1].beat, 2.0);
    EXPECT_EQ (v.markers[2].beat, 4.0);
    EXPECT_EQ (v.markers[2].seconds, 2.0);

    // One marker above the limit of 64 fails the compile as a whole; the surplus is not dropped
    // silently.
    std::vector<std::pair<double, double>> many;
    for (int i = 0; i < 65; ++i)
        many.push_back ({ (double) i, i * 0.5 });
    EXPECT_EQ (withMarkers (many)->error, "set_session: warp markers exceeds limit (65 > 64)");
}

TEST (SessionCompiler, ClipsWithoutAPlayableFileAreLeftOut)
{
    SessionIR s;
    auto t = track ("t");
    // This path is requested and fails to open. The clip is left out, yet the compile reports no
    // error, so one lost file does not stop the rest of the session from playing.
    t.clips.add (clip ("gone", "/samples/missing.wav"));
    t.clips.add (clip ("kept"));
    auto disabled = clip ("off");
    disabled.disabled = true;
    t.clips.add (disabled);
    t.clips.add (clip ("nopath", ""));
    s.tracks.add (t);
    auto midi = track ("m", "midi");
    midi.clips.add (clip ("midiAudio"));
    s.tracks.add (midi);
    auto ret = track ("r", "return");
    ret.clips.add (clip ("retAudio"));
    s.tracks.add (ret);

    auto c = compile (s);
    ASSERT_EQ (c->error, juce::String());
    ASSERT_EQ (c->graph.clips.size(), 1u);
    EXPECT_STREQ (c->graph.clips[0].id, "kept");
    EXPECT_EQ (c->graph.tracks[0].clipCount, 1);
    EXPECT_EQ (c->graph.tracks[1].clipCount, 0);
    EXPECT_EQ (c->graph.tracks[2].clipCount, 0);
    // The two requests are those for "gone" and "kept". The disabled clip, the one without a path
    // and those on the MIDI and return tracks must be passed over before anything is opened.
    EXPECT_EQ (c->opened.size(), 2u); // only the enabled clips with a path on the audio track
}

TEST (SessionCompiler, ComplexBakeWaitsForTheOfflineStretch)
{
    SessionIR s;
    auto t = track ("t");
    auto c = clip ("c");
    c.warpMode = "complex-bake";
    t.clips.add (c);
    s.tracks.add (t);
    // This known but unsupported mode is refused with an error, unlike an unknown word, which
    // falls back to varispeed.
    EXPECT_EQ (compile (s)->error, "set_session: warp mode complex-bake not available yet");
}

TEST (SessionCompiler, GroupsSortByOrderAndResolveParents)
{
    SessionIR s;
    s.groups.add (group ("g0", 2));
    s.groups.add (group ("g1", 1, "g1")); // names itself
    s.groups.add (group ("g2", 1, "g0"));
    auto c = compile (s);
    ASSERT_EQ (c->error, juce::String());
    // g1 and g2 share order 1 and keep their document order; g0 has order 2 and goes last.
    EXPECT_EQ (groupOrder (c->graph), (std::vector<juce::String> { "g1", "g2", "g0" }));
    EXPECT_EQ (c->graph.groups[0].parentIndex, -1);
    // Parent indexes point into the sorted list: g0 was added first but now stands at 2. An index
    // taken before sorting would be 0 and would name g1.
    EXPECT_EQ (c->graph.groups[1].parentIndex, 2);
    EXPECT_EQ (c->graph.groups[1].depth, 1);

    // Two groups that are each other's parent have no top, so counting upwards has to stop by
    // itself. The depth ends at 32, which is also the largest number of groups allowed.
    SessionIR circle;
    circle.groups.add (group ("a", 0, "b"));
    circle.groups.add (group ("b", 0, "a"));
    auto cc = compile (circle);
    EXPECT_EQ (cc->graph.groups[0].depth, 32);
    EXPECT_EQ (cc->graph.groups[1].depth, 32);

    SessionIR tooMany;
    for (int i = 0; i < 33; ++i)
        tooMany.groups.add (group ("g" + juce::String (i)));
    EXPECT_EQ (compile (tooMany)->error, "set_session: groups exceeds limit (33 > 32)");

    SessionIR devices;
    auto t = track ("t");
    for (int i = 0; i < 17; ++i)
        t.devices.add (device ("d" + juce::String (i)));
    devices.tracks.add (t);
    EXPECT_EQ (compile (devices)->error, "set_session: devices exceeds limit (17 > 16)");
}

TEST (SessionCompiler, SoloPathsFollowNestedGroups)
{
    // outer > mid > inner; a soloed track in inner; a separate group "solo" soloed itself, with a child.
    SessionIR s;
    s.groups.add (group ("outer"));
    s.groups.add (group ("mid", 0, "outer"));
    s.groups.add (group ("inner", 0, "mid"));
    auto soloGroup = group ("solo");
    soloGroup.solo = true;
    s.groups.add (soloGroup);
    s.groups.add (group ("child", 0, "solo"));
    s.groups.add (group ("quiet"));
    // The solo of a track works upwards: its group and every group above must be marked
    // soloInside, here inner, mid and outer. The solo of a group works downwards, to the groups
    // and tracks inside it.
    auto a = track ("a");
    a.groupId = "inner";
    a.solo = true;
    s.tracks.add (a);
    auto b = track ("b");
    b.groupId = "child";
    s.tracks.add (b);
    auto q = track ("q");
    q.groupId = "quiet";
    s.tracks.add (q);

    auto c = compile (s);
    const auto& g = c->graph;
    EXPECT_TRUE (g.anySolo);
    std::map<juce::String, bool> path;
    for (auto& v : g.groups)
        path[v.id] = v.soloInside;
    EXPECT_TRUE (path["outer"] && path["mid"] && path["inner"]);
    EXPECT_TRUE (path["solo"] && path["child"]);
    EXPECT_FALSE (path["quiet"]);
    EXPECT_TRUE (g.tracks[0].soloed);
    EXPECT_TRUE (g.tracks[1].soloed); // through its soloed ancestor group
    EXPECT_FALSE (g.tracks[2].soloed);
}

TEST (SessionCompiler, ProcessingOrderPutsSourcesBeforeTheirTargets)
{
    {
        // A -> B and B -> A: a cycle, resolved in document order; the route back is one block late.
        SessionIR s;
        auto a = track ("A");
        a.routing.outputType = "track:B";
        a.routing.outputChannel = "PREFX";
        auto b = track ("B");
        b.routing.outputType = "track:A";
        s.tracks.add (a);
        s.tracks.add (b);
        auto result = compile (s);
        const auto& g = result->graph;
        // A comes first in the document, so its route to B arrives in the same block, while the
        // route from B back to A is deferred.
        EXPECT_EQ (g.processingOrder, (std::vector<int32_t> { 0, 1 }));
        EXPECT_EQ (g.tracks[0].outputTrackIndex, 1);
        EXPECT_FALSE (g.tracks[0].outputDeferred);
        EXPECT_EQ (g.tracks[0].outputTap, RtOutputTap::preFx);
        EXPECT_TRUE (g.tracks[1].outputDeferred);
    }
    {
        // A track routed to itself keeps its own index and is late; a device keyed to its own track adds no edge.
        SessionIR s;
        auto self = track ("self");
        self.routing.outputType = "track:self";
        self.devices.add (device ("comp", "self"));
        s.tracks.add (self);
        auto result = compile (s);
        const auto& g = result->graph;
        EXPECT_EQ (g.tracks[0].outputTrackIndex, 0);
        EXPECT_TRUE (g.tracks[0].outputDeferred);
        EXPECT_EQ (g.tracks[0].devices[0].sidechainTrackIndex, 0);
        EXPECT_TRUE (g.tracks[0].keysSidechain);
        EXPECT_EQ (g.processingOrder, (std::vector<int32_t> { 0 }));
    }
    {
        // bus (0) is fed by src (2), duck (1) keys on kick (3): sources come first, returns are left out.
        SessionIR s;
        s.tracks.add (track ("bus"));
        auto duck = track ("duck");
        duck.devices.add (device ("comp", "kick"));
        duck.devices.add (device ("gate", "ret"));
        s.tracks.add (duck);
        auto src = track ("src");
        src.routing.outputType = "track:bus";
        s.tracks.add (src);
        s.tracks.add (track ("kick"));
        s.tracks.add (track ("ret", "return"));
        s.masterDevices.add (device ("master-comp", "kick"));
        auto result = compile (s);
        const auto& g = result->graph;
        // src and kick wait for nothing, so they lead in document order; bus and duck follow once
        // their sources are done. Document order alone would run bus before src and duck before
        // kick.
        EXPECT_EQ (g.processingOrder, (std::vector<int32_t> { 2, 3, 0, 1 }));
        EXPECT_FALSE (g.tracks[2].outputDeferred);
        EXPECT_EQ (g.tracks[1].devices[0].sidechainTrackIndex, 3);
        EXPECT_EQ (g.tracks[1].devices[1].sidechainTrackIndex, -1); // never a return
        // Devices on the master resolve their keys in the same way as those on tracks.
        EXPECT_EQ (g.masterDevices[0].sidechainTrackIndex, 3);
        for (int t = 0; t < 5; ++t)
            EXPECT_EQ (g.tracks[(size_t) t].keysSidechain, t == 3) << t; // only the keyed track keeps a copy
        EXPECT_EQ (g.returnCount, 1);
        EXPECT_EQ (g.returnTrackIndex[0], 4);
    }
}

// A route to a track whose id is longer than a view's id field still reaches that track.
TEST (SessionCompiler, RoutesToLongTrackIdsResolve)
{
    SessionIR s;
    // Comparing with the shortened id of the view would fail here, 63 characters against 70, so
    // both the route and the sidechain have to be looked up by the full id from the session.
    const juce::String longId = juce::String::repeatedString ("t", 70);
    auto src = track ("src");
    src.routing.outputType = "track:" + longId;
    src.devices.add (device ("comp", longId));
    s.tracks.add (src);
    s.tracks.add (track (longId));
    auto result = compile (s);
    const auto& g = result->graph;
    EXPECT_EQ (g.tracks[0].outputMode, RtOutputMode::track);
    EXPECT_EQ (g.tracks[0].outputTrackIndex, 1);
    EXPECT_EQ (g.tracks[0].devices[0].sidechainTrackIndex, 1);
}

TEST (SessionCompiler, ReturnsBeyondTheEighthGetNoSendSlot)
{
    SessionIR s;
    // The ninth return still becomes a track, which makes ten tracks with the one below, but only
    // the first eight fill send slots. It is also kept out of the processing order, which holds
    // track 9 alone.
    for (int i = 0; i < 9; ++i)
        s.tracks.add (track ("r" + juce::String (i), "return"));
    auto t = track ("t");
    t.groupId = "g";
    for (int i = 0; i < 8; ++i)
        t.sends[i] = 0.1f * (float) i;
    t.sendCount = 8;
    s.tracks.add (t);
    s.groups.add (group ("g"));
    s.sendsPre[2] = true;
    auto result = compile (s);
    const auto& g = result->graph;
    EXPECT_EQ (g.tracks.size(), 10u);
    EXPECT_EQ (g.returnCount, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (g.returnTrackIndex[i], i);
    EXPECT_EQ (g.processingOrder, (std::vector<int32_t> { 9 }));
    EXPECT_EQ (g.tracks[9].sendCount, 8);
    EXPECT_FLOAT_EQ (g.tracks[9].sends[7], 0.7f);
    EXPECT_EQ (g.tracks[9].groupIndex, 0);
    EXPECT_EQ (g.tracks[0].groupIndex, -1);
    EXPECT_TRUE (g.sendsPre[2]);
}

namespace
{
// The values a track view and a group view both have.
template <typename View>
void expectSameStrip (const View& u, const View& c)
{
    // Floats are compared exactly: an update has to arrive at the very values a compile gives, not
    // merely close ones. All send slots are compared, even those beyond sendCount, so a stale
    // value left behind shows up.
    SCOPED_TRACE (c.id);
    EXPECT_EQ (u.gain, c.gain);
    EXPECT_EQ (u.pan, c.pan);
    EXPECT_EQ (u.speakerOn, c.speakerOn);
    EXPECT_EQ (u.sendCount, c.sendCount);
    for (int i = 0; i < RtTrackView::maxSends; ++i)
        EXPECT_EQ (u.sends[i], c.sends[i]) << i;
}

void expectSameMixer (const RtGraph& updated, const RtGraph& compiled, const char* edit)
{
    SCOPED_TRACE (edit);
    // The loops index both graphs by the sizes of the compiled one, so unequal sizes must end the
    // comparison here. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ (updated.tracks.size(), compiled.tracks.size());
    ASSERT_EQ (updated.groups.size(), compiled.groups.size());
    for (size_t t = 0; t < compiled.tracks.size(); ++t)
    {
        const auto &u = updated.tracks[t], &c = compiled.tracks[t];
        expectSameStrip (u, c);
        EXPECT_EQ (u.muted, c.muted) << c.id;
        EXPECT_EQ (u.soloed, c.soloed) << c.id;
        EXPECT_EQ (u.bypassed, c.bypassed) << c.id;
        EXPECT_EQ (u.isInsert, c.isInsert) << c.id;
    }
    for (size_t g = 0; g < compiled.groups.size(); ++g)
    {
        const auto &u = updated.groups[g], &c = compiled.groups[g];
        expectSameStrip (u, c);
        EXPECT_EQ (u.solo, c.solo) << c.id;
        EXPECT_EQ (u.soloInside, c.soloInside) << c.id;
    }
    EXPECT_EQ (updated.anySolo, compiled.anySolo);
    EXPECT_EQ (updated.insertTrackIndex, compiled.insertTrackIndex);
    EXPECT_EQ (updated.masterGain, compiled.masterGain);
    EXPECT_EQ (updated.masterPan, compiled.masterPan);
    EXPECT_EQ (updated.masterSpeakerOn, compiled.masterSpeakerOn);
    for (int i = 0; i < RtTrackView::maxSends; ++i)
        EXPECT_EQ (updated.sendsPre[i], compiled.sendsPre[i]) << i;
}
} // namespace

// A mixer edit publishes the published graph with new values instead of a compile: for every kind of value an edit
// changes, the updated graph holds what a compile of the edited session gives, and still shares the clips of the
// graph it came from. A session whose tracks moved is not updated.
TEST (SessionCompiler, AMixerUpdateGivesWhatACompileOfTheEditedSessionGives)
{
    SessionIR s;
    // The orders 2, 1 and 0 make the graph list the groups as side, inner, outer, the reverse of
    // the session. An update that paired groups by position would therefore write to the wrong
    // ones.
    s.groups.add (group ("outer", 2));
    s.groups.add (group ("inner", 1, "outer"));
    s.groups.add (group ("side", 0));
    auto a = track ("a");
    a.groupId = "inner";
    a.clips.add (clip ("a1"));
    a.clips.add (clip ("a2"));
    auto b = track ("b");
    b.groupId = "side";
    b.clips.add (clip ("b1"));
    s.tracks.add (a);
    s.tracks.add (b);
    s.tracks.add (track ("rev", "return"));
    s.tracks.add (track ("rev2", "return"));
    normalizeSessionSends (s);
    const auto base = compile (s);
    ASSERT_EQ (base->error, juce::String());
    ASSERT_EQ (base->graph.clips.size(), 3u);

    // The edits build on one another, so their order matters: the second clears the solo of track
    // a that the first set, the third clears that of outer, and the last unmutes the master muted
    // just before. The last also names a track that does not exist.
    const char* edits[] = {
        R"({"tracks":[{"id":"a","solo":true}]})",
        R"({"groups":[{"id":"outer","solo":true}],"tracks":[{"id":"a","solo":false}]})",
        R"({"groups":[{"id":"outer","solo":false,"mixer":{"gain":0.3,"pan":0.1,"speakerOn":false}}]})",
        R"({"tracks":[{"id":"b","muted":true,"gain":1.2,"pan":0.9,"bypassed":true,"sends":[0.5,1.4]}]})",
        R"({"tracks":[{"id":"a","sends":[0.2]}],"groups":[{"id":"side","sends":[0.7,0.1]}],"sendsPre":[true,false]})",
        R"({"tracks":[{"id":"b","isInsert":true},{"id":"rev","isInsert":true}]})",
        R"({"master":{"gain":1.1,"pan":0.2,"muted":true}})",
        R"({"tracks":[{"id":"nobody","solo":true}],"master":{"muted":false}})",
    };
    SessionIR edited = s;
    auto graph = base->graph;
    for (const char* edit : edits)
    {
        SessionMixer::applyEdit (edited, juce::JSON::parse (edit));
        // Taken before the update, so the check can tell whether the clips are still shared with
        // the graph of the step before. Assets are checked against the very first graph, so
        // sharing must survive the whole chain of edits.
        const auto previous = graph;
        ASSERT_TRUE (SessionCompiler::updateMixer (edited, graph)) << edit;
        EXPECT_TRUE (graph.clips.shares (previous.clips));
        EXPECT_TRUE (graph.assets.shares (base->graph.assets));
        const auto fresh = compile (edited);
        ASSERT_EQ (fresh->error, juce::String());
        expectSameMixer (graph, fresh->graph, edit);
    }

    // The ids and the number of tracks are unchanged and only the positions differ, so comparing
    // sizes would not notice. Updating by position would give one track the mixer values of the
    // other.
    auto moved = edited;
    moved.tracks.swap (0, 1);
    // A refused update must leave the graph as it was, without values written before the mismatch
    // was noticed; this copy is what it is compared with.
    const auto before = graph;
    EXPECT_FALSE (SessionCompiler::updateMixer (moved, graph));
    expectSameMixer (graph, before, "tracks moved: nothing changed");
    // A changed number of groups is refused too, since the graph has no view for the new one.
    auto grown = edited;
    grown.groups.add (group ("new"));
    EXPECT_FALSE (SessionCompiler::updateMixer (grown, graph));
}
