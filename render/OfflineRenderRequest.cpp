/*
 * Translates between the loosely typed values of a command and the render's own structures.
 * parseRequest reads a bounce command key by key, trackRenderRequest builds the narrower request
 * of a freeze or an in-place bounce, and resultPayload turns the finished result into the reply.
 * Bad input is never reported: a value that cannot be used falls back to a default or to 0, so the
 * code that runs the request sees no parse error.
 */
#include "render/OfflineRenderRequest.h"
#include "platform/AppFolders.h"
#include "render/OfflineRenderNames.h"

#include <cmath>

namespace OfflineRender
{
using namespace Keys;

namespace
{
bool has (const juce::var& command, const char* key)
{
    return command.isObject() && command.hasProperty (key);
}

// Takes numeric values only: the text "48000" or a boolean is refused and leaves out untouched.
// NaN and infinity are refused too but have been stored in out by then, so callers must test the
// result before they use the number.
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
    // The tolerance decides acceptance and does not round: 44100.3 is returned as 44100.3, while
    // 44101 gives 0.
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

    // A key that is missing keeps the default of RenderRequest, whereas one that is present but
    // negative or not a number gives 0. The length below follows the same rule and is also capped
    // at maxRequestBeats.
    if (has (command, Request::startBeats))
        r.startBeats = finiteNumber (command[Request::startBeats], n) && n > 0.0 ? n : 0.0;
    if (has (command, Request::lengthBeats))
        r.lengthBeats = ! finiteNumber (command[Request::lengthBeats], n) || n < 0.0 ? 0.0 : std::min (n, maxRequestBeats);
    if (has (command, Request::sampleRate))
        r.sampleRate = renderRateOf (command[Request::sampleRate]);

    // The keywords are matched in lower case, and an unknown target leaves the default in place.
    const auto target = lowerText (command, Request::target);
    if (target == "all_individual" || target == "allindividual" || target == "stems")
        r.target = 2;
    else if (target == "track" || target.startsWith ("track:"))
    {
        r.target = 1;
        if (target.startsWith ("track:"))
            r.trackId = command[Request::target].toString().substring (6);   // the id in the client's own case
    }
    // Read after the target so that this key wins over an id inside "track:<id>".
    if (has (command, Request::trackId))
        r.trackId = command[Request::trackId].toString();

    if (has (command, Request::includeReturnAndMasterFx))
        r.includeReturnAndMasterFx = (bool) command[Request::includeReturnAndMasterFx];
    if (has (command, Request::renderAsLoop))
        r.renderAsLoop = (bool) command[Request::renderAsLoop];
    if (has (command, Request::convertToMono))
        r.convertToMono = (bool) command[Request::convertToMono];
    if (has (command, Request::normalize))
        r.normalize = (bool) command[Request::normalize];

    const auto fileType = lowerText (command, Request::fileType);
    r.fileType = fileType == "aiff" || fileType == "aif" ? 1 : 0;
    if (has (command, Request::bitDepth))
    {
        // Other depths, such as 20, leave the default bit depth.
        if (finiteNumber (command[Request::bitDepth], n) && (n == 16.0 || n == 24.0 || n == 32.0))
            r.bitDepth = (int) n;
    }
    const auto dither = lowerText (command, Request::dither);
    r.dither = dither == "rectangular" || dither == "rect" ? 1 : dither == "triangular" || dither == "tpdf" || dither == "tri" ? 2 : 0;
    // Needs the file type, depth and dither settled first. AIFF has no float form here, so 32 bits
    // with "tpdf" becomes 24 bits and keeps its dither; a WAV at 32 bits stays float and loses the
    // dither.
    if (r.fileType == 1 && r.bitDepth == 32)
        r.bitDepth = 24;
    else if (r.bitDepth == 32)
        r.dither = 0;

    if (has (command, Request::stemDirectory))
        r.stemDirectory = orvantix::platform::fileFromUserPath (command[Request::stemDirectory].toString());
    if (has (command, Request::stemBaseName))
        r.stemBaseName = command[Request::stemBaseName].toString();

    const auto destination = lowerText (command, Request::destination);
    r.destination = destination == "freeze" ? 1 : destination == "bounce_in_place" || destination == "bounceinplace" ? 2 : 0;

    if (has (command, Request::maxTailSeconds))
        r.maxTailSeconds = finiteNumber (command[Request::maxTailSeconds], n) && n > 0.0 ? n : 0.0;
    return r;
}

RenderRequest trackRenderRequest (int destination, const juce::var& command, juce::int64 epochMs)
{
    RenderRequest r;
    r.trackId = has (command, Request::trackId) ? command[Request::trackId].toString() : juce::String();
    const auto path = has (command, Request::path) ? command[Request::path].toString() : juce::String();
    // r.trackId has to be set before this line, because the default file name is built from it.
    r.outputFile = path.isNotEmpty() ? orvantix::platform::fileFromUserPath (path) : defaultTrackRenderFile (destination, r.trackId, epochMs);
    r.target = 1;
    r.includeReturnAndMasterFx = false;
    r.destination = destination;
    // A freeze ignores any range in the command and keeps the default start and length.
    if (destination == 2)
    {
        double n = 0.0;
        if (has (command, Request::startBeats) && finiteNumber (command[Request::startBeats], n))
            r.startBeats = n;   // passed on as given; the render starts its mix at beat 0 at the earliest
        if (has (command, Request::lengthBeats) && ! command[Request::lengthBeats].isVoid() && finiteNumber (command[Request::lengthBeats], n))
            r.lengthBeats = n;
    }
    return r;
}

juce::var resultPayload (const RenderResult& result, bool trackCommand, const juce::String& trackIdText)
{
    static const char* const destinations[] = { "file", "freeze", "bounce_in_place" };
    auto* o = new juce::DynamicObject();
    // payload takes a reference to the object, which keeps o valid until the function returns it.
    juce::var payload (o);
    o->setProperty (Reply::startBeats, result.startBeats);
    o->setProperty (Reply::lengthBeats, result.lengthBeats);
    // The order of the texts matches the destination numbers 0, 1 and 2; the limit keeps a number
    // outside them from indexing past the array.
    o->setProperty (Reply::destination, destinations[juce::jlimit (0, 2, result.destination)]);
    o->setProperty (Reply::cancelled, result.cancelled);
    o->setProperty (Reply::tailTruncated, result.tailTruncated);
    o->setProperty (Reply::frames, (juce::int64) result.frames);
    o->setProperty (Reply::channels, (int) result.channels);
    o->setProperty (Reply::peak, (double) result.peak);
    if (trackCommand)
    {
        o->setProperty (Reply::trackId, trackIdText);
        o->setProperty (Reply::latencySamplesAtRender, (int) result.latencySamplesAtRender);
        o->setProperty (Reply::sessionMutator, "ui");
    }
    juce::Array<juce::var> files;
    for (const auto& f : result.files)
    {
        auto* file = new juce::DynamicObject();
        file->setProperty (ReplyFile::path, f.path);
        file->setProperty (ReplyFile::trackId, f.trackId);
        file->setProperty (ReplyFile::trackName, f.trackName);
        file->setProperty (ReplyFile::durationSec, f.durationSec);
        files.add (juce::var (file));
    }
    o->setProperty (Reply::files, files);
    // A single file is repeated at the top level, so its path can be read without going through
    // "files"; with no file or several, these two keys are absent.
    if (result.files.size() == 1)
    {
        o->setProperty (Reply::path, result.files.front().path);
        o->setProperty (Reply::durationSec, result.files.front().durationSec);
    }
    return payload;
}

} // namespace OfflineRender
