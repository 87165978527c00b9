#include "render/OfflineRenderRequest.h"
#include "platform/AppFolders.h"
#include "render/OfflineRenderNames.h"

#include <cmath>

namespace OfflineRender
{
namespace
{
bool has (const juce::var& command, const char* key)
{
    return command.isObject() && command.hasProperty (key);
}

bool finiteNumber (const juce::var& v, double& out)
{
    if (! (v.isDouble() || v.isInt() || v.isInt64()))
        return false;
    out = (double) v;
    return std::isfinite (out);
}

juce::String lowerText (const juce::var& command, const char* key)
{
    return has (command, key) ? command[key].toString().toLowerCase() : juce::String();
}

double renderRateOf (const juce::var& v)
{
    double rate = 0.0;
    if (! finiteNumber (v, rate))
        return 0.0;
    for (const double standard : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
        if (std::abs (rate - standard) < 0.5)
            return rate;
    return 0.0;
}
} // namespace

RenderRequest parseRequest (const juce::var& command, const juce::File& outputFile)
{
    RenderRequest r;
    r.outputFile = outputFile;
    double n = 0.0;

    if (has (command, "startBeats"))
        r.startBeats = finiteNumber (command["startBeats"], n) && n > 0.0 ? n : 0.0;
    if (has (command, "lengthBeats"))
        r.lengthBeats = ! finiteNumber (command["lengthBeats"], n) || n < 0.0 ? 0.0 : std::min (n, maxRequestBeats);
    if (has (command, "sampleRate"))
        r.sampleRate = renderRateOf (command["sampleRate"]);

    const auto target = lowerText (command, "target");
    if (target == "all_individual" || target == "allindividual" || target == "stems")
        r.target = 2;
    else if (target == "track" || target.startsWith ("track:"))
    {
        r.target = 1;
        if (target.startsWith ("track:"))
            r.trackId = command["target"].toString().substring (6);   // the id in the client's own case
    }
    if (has (command, "trackId"))
        r.trackId = command["trackId"].toString();

    if (has (command, "includeReturnAndMasterFx"))
        r.includeReturnAndMasterFx = (bool) command["includeReturnAndMasterFx"];
    if (has (command, "renderAsLoop"))
        r.renderAsLoop = (bool) command["renderAsLoop"];
    if (has (command, "convertToMono"))
        r.convertToMono = (bool) command["convertToMono"];
    if (has (command, "normalize"))
        r.normalize = (bool) command["normalize"];

    const auto fileType = lowerText (command, "fileType");
    r.fileType = fileType == "aiff" || fileType == "aif" ? 1 : 0;
    if (has (command, "bitDepth"))
    {
        if (finiteNumber (command["bitDepth"], n) && (n == 16.0 || n == 24.0 || n == 32.0))
            r.bitDepth = (int) n;
    }
    const auto dither = lowerText (command, "dither");
    r.dither = dither == "rectangular" || dither == "rect" ? 1 : dither == "triangular" || dither == "tpdf" || dither == "tri" ? 2 : 0;
    if (r.fileType == 1 && r.bitDepth == 32)
        r.bitDepth = 24;
    else if (r.bitDepth == 32)
        r.dither = 0;

    if (has (command, "stemDirectory"))
        r.stemDirectory = orvantix::platform::fileFromUserPath (command["stemDirectory"].toString());
    if (has (command, "stemBaseName"))
        r.stemBaseName = command["stemBaseName"].toString();

    const auto destination = lowerText (command, "destination");
    r.destination = destination == "freeze" ? 1 : destination == "bounce_in_place" || destination == "bounceinplace" ? 2 : 0;

    if (has (command, "maxTailSeconds"))
        r.maxTailSeconds = finiteNumber (command["maxTailSeconds"], n) && n > 0.0 ? n : 0.0;
    return r;
}

RenderRequest trackRenderRequest (int destination, const juce::var& command, juce::int64 epochMs)
{
    RenderRequest r;
    r.trackId = has (command, "trackId") ? command["trackId"].toString() : juce::String();
    const auto path = has (command, "path") ? command["path"].toString() : juce::String();
    r.outputFile = path.isNotEmpty() ? orvantix::platform::fileFromUserPath (path) : defaultTrackRenderFile (destination, r.trackId, epochMs);
    r.target = 1;
    r.includeReturnAndMasterFx = false;
    r.destination = destination;
    if (destination == 2)
    {
        double n = 0.0;
        if (has (command, "startBeats") && finiteNumber (command["startBeats"], n))
            r.startBeats = n;   // passed on as given; the render starts its mix at beat 0 at the earliest
        if (has (command, "lengthBeats") && ! command["lengthBeats"].isVoid() && finiteNumber (command["lengthBeats"], n))
            r.lengthBeats = n;
    }
    return r;
}

juce::var resultPayload (const RenderResult& result, bool trackCommand, const juce::String& trackIdText)
{
    static const char* const destinations[] = { "file", "freeze", "bounce_in_place" };
    auto* o = new juce::DynamicObject();
    juce::var payload (o);
    o->setProperty ("startBeats", result.startBeats);
    o->setProperty ("lengthBeats", result.lengthBeats);
    o->setProperty ("destination", destinations[juce::jlimit (0, 2, result.destination)]);
    o->setProperty ("cancelled", result.cancelled);
    o->setProperty ("tailTruncated", result.tailTruncated);
    o->setProperty ("frames", (juce::int64) result.frames);
    o->setProperty ("channels", (int) result.channels);
    o->setProperty ("peak", (double) result.peak);
    if (trackCommand)
    {
        o->setProperty ("trackId", trackIdText);
        o->setProperty ("latencySamplesAtRender", (int) result.latencySamplesAtRender);
        o->setProperty ("sessionMutator", "ui");
    }
    juce::Array<juce::var> files;
    for (const auto& f : result.files)
    {
        auto* file = new juce::DynamicObject();
        file->setProperty ("path", f.path);
        file->setProperty ("trackId", f.trackId);
        file->setProperty ("trackName", f.trackName);
        file->setProperty ("durationSec", f.durationSec);
        files.add (juce::var (file));
    }
    o->setProperty ("files", files);
    if (result.files.size() == 1)
    {
        o->setProperty ("path", result.files.front().path);
        o->setProperty ("durationSec", result.files.front().durationSec);
    }
    return payload;
}

} // namespace OfflineRender
