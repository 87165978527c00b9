#pragma once
// The keys of the session document and of a set_mixer edit, one table per kind of object, each in the order the
// readers take them. The parser, the raw checks, patching and mixer edits read every key through these names;
// `SessionKeys::tables` lists the tables for the check that docs/protocol.md names each key.

#include "platform/KeyTable.h"

namespace SessionKeys
{
#define ORVANTIX_SESSION_DOCUMENT_KEYS(key)                                                                        \
    key (version) key (revision) key (sampleRate) key (channels) key (limitStress) key (transport)                 \
    key (nextPointeeId) key (automationMode) key (snapAutomationToGrid) key (lockEnvelopes) key (insertTrackId)    \
    key (assets) key (groups) key (master) key (tracks) key (sendsPre)
ORVANTIX_KEY_TABLE (Document, ORVANTIX_SESSION_DOCUMENT_KEYS)

#define ORVANTIX_SESSION_LIMIT_STRESS_KEYS(key) \
    key (midiEvents) key (clips) key (automationLanes) key (tracks) key (sends) key (channels)
ORVANTIX_KEY_TABLE (LimitStress, ORVANTIX_SESSION_LIMIT_STRESS_KEYS)

#define ORVANTIX_SESSION_TRANSPORT_KEYS(key)                                                                       \
    key (bpm) key (looping) key (arrangementBeats) key (loopStartBeat) key (loopEndBeat)                           \
    key (bpmAutomationTargetId) key (bpmModulationTargetId) key (timeSigNum) key (timeSigDen)
ORVANTIX_KEY_TABLE (Transport, ORVANTIX_SESSION_TRANSPORT_KEYS)

#define ORVANTIX_SESSION_ASSET_KEYS(key) key (id) key (path) key (name) key (durationSec)
ORVANTIX_KEY_TABLE (Asset, ORVANTIX_SESSION_ASSET_KEYS)

// The `mixer` object of a track, a group or the master.
#define ORVANTIX_SESSION_MIXER_KEYS(key) key (gain) key (pan) key (speakerOn)
ORVANTIX_KEY_TABLE (Mixer, ORVANTIX_SESSION_MIXER_KEYS)

#define ORVANTIX_SESSION_GROUP_KEYS(key)                                                                           \
    key (id) key (name) key (collapsed) key (solo) key (order) key (parentGroupId) key (mixer) key (sends)         \
    key (devices) key (mixerTimeables) key (automationEnvelopes) key (automationLanes)                             \
    key (areAdditionalAutomationLanesFolded)
ORVANTIX_KEY_TABLE (Group, ORVANTIX_SESSION_GROUP_KEYS)

#define ORVANTIX_SESSION_MASTER_KEYS(key)                                                                          \
    key (mixer) key (devices) key (mixerTimeables) key (automationEnvelopes) key (automationLanes)                 \
    key (areAdditionalAutomationLanesFolded) key (outputType) key (outputChannel) key (channels)
ORVANTIX_KEY_TABLE (Master, ORVANTIX_SESSION_MASTER_KEYS)

#define ORVANTIX_SESSION_TRACK_KEYS(key)                                                                           \
    key (id) key (name) key (color) key (kind) key (groupId) key (solo) key (bypassed) key (mixer) key (routing)   \
    key (sends) key (clips) key (midiClips) key (devices) key (mixerTimeables) key (automationEnvelopes)           \
    key (automationLanes) key (areAdditionalAutomationLanesFolded) key (channels)
ORVANTIX_KEY_TABLE (Track, ORVANTIX_SESSION_TRACK_KEYS)

#define ORVANTIX_SESSION_ROUTING_KEYS(key) \
    key (inputType) key (inputChannel) key (outputType) key (outputChannel) key (monitor)
ORVANTIX_KEY_TABLE (Routing, ORVANTIX_SESSION_ROUTING_KEYS)

#define ORVANTIX_SESSION_DEVICE_KEYS(key)                                                                          \
    key (instanceId) key (path) key (bypassed) key (name) key (classId) key (vendor) key (pluginVersion)           \
    key (stateChunk) key (sidechainTrackId) key (params)
ORVANTIX_KEY_TABLE (Device, ORVANTIX_SESSION_DEVICE_KEYS)

#define ORVANTIX_SESSION_MIXER_TIMEABLES_KEYS(key) key (gain) key (pan) key (speakerOn) key (sends)
ORVANTIX_KEY_TABLE (MixerTimeables, ORVANTIX_SESSION_MIXER_TIMEABLES_KEYS)

// One link of `mixerTimeables` (gain, pan, a send, or the speaker, which has no modulation).
#define ORVANTIX_SESSION_TIMEABLE_KEYS(key) key (manual) key (automationTargetId) key (modulationTargetId)
ORVANTIX_KEY_TABLE (Timeable, ORVANTIX_SESSION_TIMEABLE_KEYS)

#define ORVANTIX_SESSION_AUDIO_CLIP_KEYS(key)                                                                      \
    key (id) key (assetId) key (path) key (startBeat) key (lengthBeats) key (offsetBeats) key (fadeInBeats)        \
    key (fadeOutBeats) key (gainDb) key (warped) key (warpMode) key (stretchGrainMs) key (stretchFluctuation)      \
    key (pitchCoarse) key (transposeSemitones) key (pitchFine) key (transientResolution) key (transientLoopMode)   \
    key (transientEnvelope) key (complexProFormants) key (complexProEnvelope) key (hiQ) key (ramMode)              \
    key (disabled) key (loop) key (warpMarkers) key (envelopes)
ORVANTIX_KEY_TABLE (AudioClip, ORVANTIX_SESSION_AUDIO_CLIP_KEYS)

// The `loop` object of an audio or MIDI clip.
#define ORVANTIX_SESSION_CLIP_LOOP_KEYS(key) key (on) key (startBeat) key (endBeat)
ORVANTIX_KEY_TABLE (ClipLoop, ORVANTIX_SESSION_CLIP_LOOP_KEYS)

#define ORVANTIX_SESSION_WARP_MARKER_KEYS(key) key (secTime) key (beatTime)
ORVANTIX_KEY_TABLE (WarpMarker, ORVANTIX_SESSION_WARP_MARKER_KEYS)

// A MIDI clip's `warpMarkers` are only checked (as an audio clip's are), never played.
#define ORVANTIX_SESSION_MIDI_CLIP_KEYS(key) \
    key (id) key (startBeat) key (lengthBeats) key (disabled) key (loop) key (notes) key (envelopes) key (warpMarkers)
ORVANTIX_KEY_TABLE (MidiClip, ORVANTIX_SESSION_MIDI_CLIP_KEYS)

#define ORVANTIX_SESSION_NOTE_KEYS(key)                                                                            \
    key (id) key (pitch) key (startBeat) key (lengthBeats) key (velocity) key (probability) key (ratchet)          \
    key (offVelocity) key (velocityDeviation) key (enabled) key (slide) key (pressure) key (pitchBend)
ORVANTIX_KEY_TABLE (Note, ORVANTIX_SESSION_NOTE_KEYS)

// An automation envelope; `linked` and `loop` are read only for the envelopes of clips.
#define ORVANTIX_SESSION_ENVELOPE_KEYS(key)                                                                        \
    key (targetId) key (target) key (role) key (valueKind) key (interpKind) key (interpolation) key (disabled)     \
    key (lockEnvelope) key (events) key (linked) key (loop)
ORVANTIX_KEY_TABLE (Envelope, ORVANTIX_SESSION_ENVELOPE_KEYS)

// The `loop` object of a clip envelope.
#define ORVANTIX_SESSION_ENVELOPE_LOOP_KEYS(key) key (on) key (startBeat) key (endBeat)
ORVANTIX_KEY_TABLE (EnvelopeLoop, ORVANTIX_SESSION_ENVELOPE_LOOP_KEYS)

// One point of an envelope's `events`.
#define ORVANTIX_SESSION_EVENT_KEYS(key) key (time) key (value) key (curve)
ORVANTIX_KEY_TABLE (Event, ORVANTIX_SESSION_EVENT_KEYS)

#define ORVANTIX_SESSION_CURVE_KEYS(key) key (x1) key (y1) key (x2) key (y2)
ORVANTIX_KEY_TABLE (Curve, ORVANTIX_SESSION_CURVE_KEYS)

// What an envelope drives; also the `target` of the automation touch and record commands.
#define ORVANTIX_SESSION_TARGET_KEYS(key) \
    key (kind) key (owner) key (deviceInstanceId) key (paramId) key (sendIndex) key (cc)
ORVANTIX_KEY_TABLE (Target, ORVANTIX_SESSION_TARGET_KEYS)

#define ORVANTIX_SESSION_OWNER_KEYS(key) key (type) key (id)
ORVANTIX_KEY_TABLE (Owner, ORVANTIX_SESSION_OWNER_KEYS)

// One entry of `automationLanes`: editor state kept with the document.
#define ORVANTIX_SESSION_LANE_KEYS(key) key (selectedDevice) key (selectedEnvelope) key (laneHeight) key (isContentSelected)
ORVANTIX_KEY_TABLE (Lane, ORVANTIX_SESSION_LANE_KEYS)

// A set_mixer edit, and one entry of its `tracks`, `groups` or its `master` object (groups take no `bypassed` and
// no `isInsert`, the master only the mixer keys).
#define ORVANTIX_SESSION_MIXER_EDIT_KEYS(key) key (sendsPre) key (tracks) key (groups) key (master)
ORVANTIX_KEY_TABLE (MixerEdit, ORVANTIX_SESSION_MIXER_EDIT_KEYS)

#define ORVANTIX_SESSION_EDIT_ENTRY_KEYS(key) \
    key (id) key (solo) key (bypassed) key (mixer) key (gain) key (pan) key (muted) key (sends) key (isInsert)
ORVANTIX_KEY_TABLE (EditEntry, ORVANTIX_SESSION_EDIT_ENTRY_KEYS)

inline constexpr orvantix::KeyTableView tables[] = {
    Document::table, LimitStress::table, Transport::table, Asset::table,    Mixer::table,       Group::table,
    Master::table,   Track::table,       Routing::table,   Device::table,   MixerTimeables::table,
    Timeable::table, AudioClip::table,   ClipLoop::table,  WarpMarker::table, MidiClip::table,  Note::table,
    Envelope::table, EnvelopeLoop::table, Event::table,    Curve::table,    Target::table,      Owner::table,
    Lane::table,     MixerEdit::table,   EditEntry::table
};
} // namespace SessionKeys
