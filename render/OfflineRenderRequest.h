#pragma once
// Job thread: the render request a render command describes, and the reply a render result gives.

#include "platform/KeyTable.h"
#include "render/RenderRequest.h"
#include "session/SessionRules.h"

#include <JuceHeader.h>

namespace OfflineRender
{
// The keys of a render command that the request reader takes, and those of the reply it builds; the reader and
// the reply name every key through these tables, which the check of docs/protocol.md also reads.
namespace Keys
{
#define ORVANTIX_RENDER_REQUEST_KEYS(key)                                                                          \
    key (path) key (startBeats) key (lengthBeats) key (sampleRate) key (target) key (trackId)                      \
    key (includeReturnAndMasterFx) key (renderAsLoop) key (convertToMono) key (normalize) key (fileType)           \
    key (bitDepth) key (dither) key (stemDirectory) key (stemBaseName) key (destination) key (maxTailSeconds)
ORVANTIX_KEY_TABLE (Request, ORVANTIX_RENDER_REQUEST_KEYS)

#define ORVANTIX_RENDER_REPLY_KEYS(key)                                                                            \
    key (startBeats) key (lengthBeats) key (destination) key (cancelled) key (tailTruncated) key (frames)          \
    key (channels) key (peak) key (trackId) key (latencySamplesAtRender) key (sessionMutator) key (files)          \
    key (path) key (durationSec)
ORVANTIX_KEY_TABLE (Reply, ORVANTIX_RENDER_REPLY_KEYS)

// One entry of the reply's "files".
#define ORVANTIX_RENDER_REPLY_FILE_KEYS(key) key (path) key (trackId) key (trackName) key (durationSec)
ORVANTIX_KEY_TABLE (ReplyFile, ORVANTIX_RENDER_REPLY_FILE_KEYS)

inline constexpr orvantix::KeyTableView tables[] = { Request::table, Reply::table, ReplyFile::table };
} // namespace Keys

constexpr double maxRequestBeats = SessionRules::maxBeats;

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
