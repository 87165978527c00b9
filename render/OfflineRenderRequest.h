#pragma once
// Job thread: the render request a render command describes, and the reply a render result gives.

#include "render/RenderRequest.h"

#include <JuceHeader.h>

namespace OfflineRender
{

constexpr double maxRequestBeats = 8192.0;

// The request of a bounce command: every key it names that holds a usable value, the defaults for the rest.
// Never fails. A "track:<id>" target keeps the id as the client wrote it; the "trackId" key overrides it.
RenderRequest parseRequest (const juce::var& command, const juce::File& outputFile);

// The fixed request of freeze_track (destination 1) or bounce_track_in_place (2): the named track alone, without
// the returns and the master chain, as a 24-bit WAV, to the command's "path" or to a file of its own in the
// temporary folder named after the track and `epochMs`.
RenderRequest trackRenderRequest (int destination, const juce::var& command, juce::int64 epochMs);

// The success payload of a render reply. `trackCommand` adds the fields of freeze_track and bounce_track_in_place,
// with `trackIdText` as the command gave it.
juce::var resultPayload (const RenderResult& result, bool trackCommand, const juce::String& trackIdText);

} // namespace OfflineRender
