#pragma once
// Programs of the machine that tests use as independent references: sox and soxi to read audio files
// back, the JACK tools. Each call waits for the program to end.

#include <JuceHeader.h>
#include <map>
#include <vector>

namespace orvantix::test
{

// The program of that name on PATH, or an invalid file.
juce::File findProgram (const char* name);

// Runs a program (found on PATH) with its arguments; standard output, or "" when it failed to start or
// exited with a non-zero status. The run is bounded by timeoutMs.
juce::String runTool (const juce::StringArray& command, int timeoutMs = 60000);

// Both sox and soxi are on PATH (scripts/install-deps.sh installs them).
bool soxAvailable();

// soxi with one option ("-r", "-c", "-b", "-e", "-s", ...) on a file: its answer, trimmed.
juce::String soxi (const juce::File& file, const char* option);

// sox's `stats` effect of a file: the overall column by row name ("Pk lev dB", "DC offset", ...).
std::map<juce::String, double> soxStats (const juce::File& file);

// What sox says as it reads a whole file: its warning and failure lines ("sox WARN wav: ..."), or "sox failed" when it
// could not; empty for a file it takes without complaint. typeArgs such as { "-t", "wav" } go in front of the name.
juce::StringArray soxComplaints (const juce::File& file, const juce::StringArray& typeArgs = {});

// sndfile-info (libsndfile's reader, from sndfile-programs) is on PATH.
bool sndfileInfoAvailable();
// What libsndfile's reader makes of a file: sndfile-info's report, its chunk lines ("fmt  : 18", "fact : 4") and its
// complaints (the lines it marks with asterisks, but its remark on an odd data size, which RIFF allows); "failed" set
// when it could not read the file.
struct SndfileReport
{
    juce::String text;
    juce::StringArray chunks;       // chunk ids in file order ("fmt ", "fact", "data", ...)
    juce::StringArray complaints;
    bool failed = true;
};
SndfileReport sndfileInfo (const juce::File& file);

// Every sample of a file as sox decodes it to 32-bit floats, interleaved. A raw file needs its format:
// rawArgs such as { "-t", "f32", "-c", "2", "-r", "48000" } go in front of the file name.
std::vector<float> soxSamples (const juce::File& file, const juce::StringArray& rawArgs = {});

} // namespace orvantix::test
