#pragma once
// MIDI clips turned into playable note sequences. Built on the message thread (session apply,
// set_midi_sequence); the result is immutable and shared with the audio thread, which plays it through
// MidiSequencePlayer.

#include "session/SessionIR.h"

#include <cstdint>
#include <memory>
#include <vector>

// One note after flattening, at an absolute arrangement beat.
struct SessionAbsoluteMidiNote
{
    int32_t pitch = 60;
    double startBeat = 0.0;
    double lengthBeats = 0.0;
    float velocity = 0.8f;
    float offVelocity = -1.0f;   // negative: not set
    float slide = 0.0f;
    bool hasSlide = false;
    float pressure = 0.0f;
    bool hasPressure = false;
    float pitchBend = 0.0f;      // -1..1
    bool hasPitchBend = false;
};

// One playable note, in MIDI units.
struct SeqNote
{
    double startBeat = 0.0;
    double lengthBeats = 0.0;
    uint8_t pitch = 60;
    uint8_t velocity = 100;          // 1..127
    uint8_t releaseVelocity = 0;     // 0..127
    uint8_t channel = 1;             // 1..16
    uint8_t slide = 0, pressure = 0; // 0..127
    uint16_t pitchBend = 8192;       // 0..16383, centre 8192
    bool hasSlide = false, hasPressure = false, hasPitchBend = false;
};

// An immutable note list in start order (notes of equal start keep the order they were given in), so that
// a block finds its notes by binary search and back-to-back notes of one pitch are met in time order.
struct MidiSequence
{
    std::vector<SeqNote> notes;

    static std::shared_ptr<const MidiSequence> fromNotes (std::vector<SeqNote> notes);
};

// The note sequence of one MIDI track; the id keeps whole characters up to 62 bytes.
struct MidiTrackSequence
{
    char trackId[64] {};
    std::shared_ptr<const MidiSequence> sequence;
};

// The flattened notes of a session may not exceed this many (the session's MIDI event limit).
constexpr int64_t kMaxFlattenedMidiNotes = 1000000;

// Appends the notes of a track's clips at absolute beats (clip placement, loops, ratchets, probability
// and velocity deviation), in clip, note, repeat, ratchet order; out is emptied first. False, with out
// holding the first `limit` notes, when the clips would give more than `limit` notes.
bool flattenMidiClipsToAbsolute (const juce::Array<SessionMidiClipIR>& clips, std::vector<SessionAbsoluteMidiNote>& out,
                                 int64_t limit = kMaxFlattenedMidiNotes);

// Appends one record per ratchet step of one note occurrence that its probability lets through.
void pushExpandedAbsoluteNote (std::vector<SessionAbsoluteMidiNote>& out, const SessionMidiNoteIR& note,
                               double absoluteStart, double length, int32_t repeatIndex);

// 32-bit FNV-1a over the UTF-8 bytes of text: the seed of the probability and deviation decisions.
uint32_t fnv1a32 (const juce::String& text) noexcept;

// Converts to MIDI units on channel 1.
SeqNote toSeqNote (const SessionAbsoluteMidiNote& note) noexcept;

// Channel 1 for every note when none carries expression; otherwise member channels 2..16 (the lowest free,
// else the earliest-ending voice's), the notes then in start order.
void assignMpeMemberChannels (std::vector<SeqNote>& notes);

// The sequences a session apply publishes: one per MIDI track with notes, and the insert track's notes
// for the primary device (null: no such notes, the sequence in place stays). error is set, and nothing
// else, when the session's flattened notes exceed kMaxFlattenedMidiNotes.
struct CompiledSequences
{
    std::vector<MidiTrackSequence> tracks;
    std::shared_ptr<const MidiSequence> primary;
    juce::String error;
};

CompiledSequences compileSessionSequences (const SessionIR& session, int64_t limit = kMaxFlattenedMidiNotes);

// The notes of a set_midi_sequence request ("loopBeats", "notes"), in start order.
std::shared_ptr<const MidiSequence> sequenceFromRequest (const juce::var& request);
