// A bounce, freeze_track or bounce_track_in_place command as the render job reads it, and the reply a
// result of that request gives. Beyond crashes and sanitizer reports, a finding is a request outside its
// ranges: a length beyond 8192 beats or below 0, a rate that is neither 0 nor a standard rate, a depth
// other than 16, 24 or 32, 32-bit AIFF or dithered 32-bit WAV, a file path that is not absolute, or a
// default track file outside its folder; or a reply that does not read back as the same JSON object.

#include "FuzzSupport.h"
#include "platform/AppFolders.h"
#include "render/OfflineRenderRequest.h"

#include <cmath>

using namespace orvantix::fuzz;

namespace
{
void checkRequest (const RenderRequest& r)
{
    require (std::isfinite (r.lengthBeats) && r.lengthBeats >= 0.0 && r.lengthBeats <= OfflineRender::maxRequestBeats, "length within 0..8192 beats");
    require (std::isfinite (r.maxTailSeconds) && r.maxTailSeconds >= 0.0, "tail not negative");
    bool standard = r.sampleRate == 0.0;
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
        standard = standard || std::abs (r.sampleRate - rate) < 0.5;
    require (standard, "the rate is 0 or a standard rate");
    require (r.bitDepth == 16 || r.bitDepth == 24 || r.bitDepth == 32, "depth 16, 24 or 32");
    require (! (r.fileType == 1 && r.bitDepth == 32), "AIFF is never 32-bit");
    require (! (r.bitDepth == 32 && r.dither != 0), "32-bit files are not dithered");
    require (r.target >= 0 && r.target <= 2 && r.dither >= 0 && r.dither <= 2 && r.destination >= 0 && r.destination <= 2, "codes in range");
    require (r.outputFile == juce::File() || juce::File::isAbsolutePath (r.outputFile.getFullPathName()), "the output is absolute");
    require (r.stemDirectory == juce::File() || juce::File::isAbsolutePath (r.stemDirectory.getFullPathName()), "the stem folder is absolute");
}

void checkReply (const juce::var& payload)
{
    require (payload.isObject(), "the payload is an object");
    const auto text = juce::JSON::toString (payload, true);
    require (juce::JSON::parse (text).isObject(), "the payload reads back as JSON");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto command = parsedRequest (data, size);
    if (! command.isObject())
        return 0;

    const auto bounce = OfflineRender::parseRequest (command, orvantix::platform::fileFromUserPath (command["path"].toString()));
    checkRequest (bounce);

    static const auto temp = orvantix::platform::temporaryFolder();
    for (const int destination : { 1, 2 })
    {
        const auto track = OfflineRender::trackRenderRequest (destination, command, 1700000000000);
        require (track.target == 1 && track.destination == destination && ! track.includeReturnAndMasterFx, "a track render is fixed");
        require (track.bitDepth == 24 && track.fileType == 0 && track.dither == 0, "a track render is a 24-bit WAV");
        require (std::isfinite (track.startBeats) && std::isfinite (track.lengthBeats), "a track render's range is finite");
        if (command["path"].toString().isEmpty())
            require (track.outputFile.getParentDirectory().getParentDirectory() == temp, "the default file stays in its folder");
        else
            require (juce::File::isAbsolutePath (track.outputFile.getFullPathName()), "the output is absolute");

        RenderResult result;
        result.destination = destination;
        result.files.push_back ({ track.trackId, command["trackName"].toString(), track.outputFile.getFullPathName(), 1.0 });
        checkReply (OfflineRender::resultPayload (result, true, command["trackId"].toString()));
    }

    RenderResult stems;
    stems.startBeats = bounce.startBeats;
    stems.lengthBeats = bounce.lengthBeats;
    for (int i = 0; i < 3; ++i)
        stems.files.push_back ({ bounce.trackId, bounce.stemBaseName, bounce.outputFile.getFullPathName(), 0.5 });
    checkReply (OfflineRender::resultPayload (stems, false, {}));
    return 0;
}
