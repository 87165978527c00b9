// The render request a command describes, and the reply a result gives.
#include "render/OfflineRenderRequest.h"

#include <gtest/gtest.h>

using namespace OfflineRender;

namespace
{
juce::var json (const char* text) { return juce::JSON::parse (juce::String (text)); }
// The output file handed to parseRequest beside the command; it must come back unchanged when the
// command names none.
const juce::File out ("/tmp/out.wav");
} // namespace

TEST (OfflineRenderRequest, UnusableValuesFallBackAndUsableOnesAreTaken)
{
    struct Case
    {
        const char* command;
        std::function<void (const RenderRequest&)> check;
    };
    // A sample rate has to lie close to a supported one and is then kept as given: 44100.3 passes,
    // while 44101, 22050 and the string "48000" all give 0. Lengths are clamped to 0..8192 beats,
    // so 9000 gives 8192 and -4 gives 0. Names of targets, file types and dithers match in any
    // case, but "tracks" is no target and leaves the default 0.
    const Case cases[] = {
        { "{}", [] (const RenderRequest& r) {
              // An empty command shows the defaults that the other cases fall back to; an
              // unsupported bit depth such as 20 also ends at 24.
              EXPECT_EQ (r.outputFile, out);
              EXPECT_EQ (r.stemBaseName, "Export");
              EXPECT_EQ (r.target, 0);
              EXPECT_TRUE (r.includeReturnAndMasterFx);
              EXPECT_EQ (r.bitDepth, 24);
              EXPECT_EQ (r.stemDirectory, juce::File());
          } },
        { R"({"sampleRate":44100.3})", [] (const RenderRequest& r) { EXPECT_DOUBLE_EQ (r.sampleRate, 44100.3); } },
        { R"({"sampleRate":44101})", [] (const RenderRequest& r) { EXPECT_EQ (r.sampleRate, 0.0); } },
        { R"({"sampleRate":22050})", [] (const RenderRequest& r) { EXPECT_EQ (r.sampleRate, 0.0); } },
        { R"({"sampleRate":"48000"})", [] (const RenderRequest& r) { EXPECT_EQ (r.sampleRate, 0.0); } },
        { R"({"lengthBeats":9000})", [] (const RenderRequest& r) { EXPECT_EQ (r.lengthBeats, 8192.0); } },
        { R"({"lengthBeats":-4})", [] (const RenderRequest& r) { EXPECT_EQ (r.lengthBeats, 0.0); } },
        { R"({"startBeats":-2,"maxTailSeconds":-1})", [] (const RenderRequest& r) {
              // Negative times are raised to 0 here, unlike the start of a bounce in place, which
              // trackRenderRequest passes on as it is.
              EXPECT_EQ (r.startBeats, 0.0);
              EXPECT_EQ (r.maxTailSeconds, 0.0);
          } },
        { R"({"startBeats":3.5,"maxTailSeconds":2})", [] (const RenderRequest& r) {
              EXPECT_EQ (r.startBeats, 3.5);
              EXPECT_EQ (r.maxTailSeconds, 2.0);
          } },
        { R"({"target":"STEMS"})", [] (const RenderRequest& r) { EXPECT_EQ (r.target, 2); } },
        { R"({"target":"allIndividual"})", [] (const RenderRequest& r) { EXPECT_EQ (r.target, 2); } },
        { R"({"target":"TRACK","trackId":"Bass"})", [] (const RenderRequest& r) {
              EXPECT_EQ (r.target, 1);
              EXPECT_EQ (r.trackId, "Bass");
          } },
        // The id after "track:" keeps the client's case, so it finds a track named with capitals.
        { R"({"target":"Track:Abc"})", [] (const RenderRequest& r) {
              EXPECT_EQ (r.target, 1);
              EXPECT_EQ (r.trackId, "Abc");
          } },
        { R"({"target":"track:a","trackId":"b"})", [] (const RenderRequest& r) { EXPECT_EQ (r.trackId, "b"); } },
        { R"({"target":"tracks"})", [] (const RenderRequest& r) { EXPECT_EQ (r.target, 0); } },
        { R"({"bitDepth":20})", [] (const RenderRequest& r) { EXPECT_EQ (r.bitDepth, 24); } },
        { R"({"bitDepth":16,"dither":"RECT"})", [] (const RenderRequest& r) {
              EXPECT_EQ (r.bitDepth, 16);
              EXPECT_EQ (r.dither, 1);
          } },
        { R"({"fileType":"aif","bitDepth":32,"dither":"tpdf"})", [] (const RenderRequest& r) {
              // AIFF has no 32-bit form here, so the depth drops to 24. The result is an integer
              // file, and the dither asked for stays on.
              EXPECT_EQ (r.fileType, 1);
              EXPECT_EQ (r.bitDepth, 24);
              EXPECT_EQ (r.dither, 2);
          } },
        { R"({"fileType":"wav","bitDepth":32,"dither":"tpdf"})", [] (const RenderRequest& r) {
              // A 32-bit WAV holds floats, which are not rounded to integer steps, so the dither
              // is switched off whatever the command says.
              EXPECT_EQ (r.bitDepth, 32);
              EXPECT_EQ (r.dither, 0);
          } },
        { R"({"destination":"BounceInPlace"})", [] (const RenderRequest& r) { EXPECT_EQ (r.destination, 2); } },
        { R"({"destination":"freeze"})", [] (const RenderRequest& r) { EXPECT_EQ (r.destination, 1); } },
        { R"({"normalize":true,"convertToMono":1,"renderAsLoop":false,"includeReturnAndMasterFx":false})", [] (const RenderRequest& r) {
              EXPECT_TRUE (r.normalize);
              // The command gives the number 1 instead of a boolean, and it counts as true.
              EXPECT_TRUE (r.convertToMono);
              EXPECT_FALSE (r.renderAsLoop);
              EXPECT_FALSE (r.includeReturnAndMasterFx);
          } },
        { R"({"stemDirectory":"~/stems","stemBaseName":""})", [] (const RenderRequest& r) {
              EXPECT_EQ (r.stemDirectory, juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("stems"));
              // An empty name that is present is kept as empty; "Export" stands in only when the
              // property is missing.
              EXPECT_EQ (r.stemBaseName, "");
          } },
        { R"({"stemDirectory":"rel"})", [] (const RenderRequest& r) {
              // A relative folder is resolved against the working directory of the process, so the
              // result depends on where it was started.
              EXPECT_EQ (r.stemDirectory, juce::File::getCurrentWorkingDirectory().getChildFile ("rel"));
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.command);
        c.check (parseRequest (json (c.command), out));
    }
}

TEST (OfflineRenderRequest, TrackRendersAreFixedAndNameTheirOwnFile)
{
    const auto freeze = trackRenderRequest (1, json (R"({"trackId":"t1","startBeats":-2,"lengthBeats":8,"bitDepth":16})"), 1700000000123);
    EXPECT_EQ (freeze.outputFile.getFileName(), "freeze_t1_1700000000123.wav");
    EXPECT_EQ (freeze.outputFile.getParentDirectory().getFileName(), "orvantix-freeze");
    EXPECT_EQ (freeze.target, 1);
    EXPECT_FALSE (freeze.includeReturnAndMasterFx);
    // A freeze covers the whole track: the start of -2 and the length of 8 in the command are both
    // dropped to 0.
    EXPECT_EQ (freeze.startBeats, 0.0);
    EXPECT_EQ (freeze.lengthBeats, 0.0);
    // The command asks for 16 bits, but a track render keeps its fixed 24.
    EXPECT_EQ (freeze.bitDepth, 24);
    EXPECT_EQ (freeze.destination, 1);

    // Bounce in place passes a negative start on; the render itself begins its mix at beat 0.
    const auto bip = trackRenderRequest (2, json (R"({"trackId":"t1","startBeats":-2,"lengthBeats":null})"), 5);
    EXPECT_EQ (bip.outputFile.getFileName(), "bip_t1_5.wav");
    EXPECT_EQ (bip.startBeats, -2.0);
    // A null length reads as 0, the same value a freeze carries.
    EXPECT_EQ (bip.lengthBeats, 0.0);
    EXPECT_EQ (bip.destination, 2);

    // A path in the command replaces the default temp file, with "~" expanded to the home folder.
    EXPECT_EQ (trackRenderRequest (2, json (R"({"trackId":"t1","path":"~/x.wav"})"), 5).outputFile,
               juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("x.wav"));
    // A track id never makes the default file leave its folder.
    const auto hostile = trackRenderRequest (1, json (R"({"trackId":"../../x"})"), 5);
    EXPECT_EQ (hostile.outputFile.getParentDirectory().getFileName(), "orvantix-freeze");
    // A missing track id gives an empty string and no error, so a caller that needs an id has to
    // test for it.
    EXPECT_EQ (trackRenderRequest (1, json ("{}"), 5).trackId, "");
}

TEST (OfflineRenderRequest, ThePayloadListsFilesAndAddsTheTopLevelPathForOne)
{
    RenderResult r;
    r.startBeats = 4.0;
    r.lengthBeats = 8.0;
    r.destination = 1;
    // Above the 32-bit range, so the count survives only if the payload stores it as a 64-bit
    // integer.
    r.frames = 5000000000LL;
    r.channels = 2;
    r.peak = 0.5f;
    r.latencySamplesAtRender = 128;
    r.files.push_back ({ "t1", "Bass", "/x/a.wav", 2.0 });

    const auto one = resultPayload (r, true, "t1");
    // The property set keeps the order in which properties were added, which lets the loop below
    // compare names by index. A property added, dropped or moved in the payload breaks this test.
    const auto keys = one.getDynamicObject()->getProperties();
    const char* order[] = { "startBeats", "lengthBeats", "destination", "cancelled", "tailTruncated", "frames", "channels",
                            "peak", "trackId", "latencySamplesAtRender", "sessionMutator", "files", "path", "durationSec" };
    // Has to stop the test on a mismatch, because the loop indexes `order` with the size of
    // `keys`.
    ASSERT_EQ (keys.size(), (int) std::size (order));
    for (int i = 0; i < keys.size(); ++i)
        EXPECT_EQ (keys.getName (i).toString(), order[i]);
    EXPECT_EQ (one["destination"].toString(), "freeze");
    EXPECT_EQ ((juce::int64) one["frames"], 5000000000LL);
    // Present because the second argument is true; the call with false below must leave the
    // property out.
    EXPECT_EQ (one["sessionMutator"].toString(), "ui");
    EXPECT_EQ (one["path"].toString(), "/x/a.wav");
    EXPECT_EQ (one["files"][0]["trackName"].toString(), "Bass");

    r.files.push_back ({ "t2", "Keys", "/x/b.wav", 2.0 });
    r.destination = 0;
    const auto stems = resultPayload (r, false, {});
    // With two files a single top-level path would be ambiguous, so readers have to go through the
    // list.
    EXPECT_FALSE (stems.hasProperty ("path"));
    EXPECT_FALSE (stems.hasProperty ("sessionMutator"));
    EXPECT_EQ (stems["files"].size(), 2);
    EXPECT_EQ (stems["destination"].toString(), "file");
}
