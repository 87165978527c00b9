#pragma once
// Offline render jobs and their outcome. Plain values.

#include <JuceHeader.h>
#include <cstdint>
#include <vector>

struct RenderRequest
{
    juce::File outputFile;
    juce::File stemDirectory;
    juce::String stemBaseName { "Export" };
    double startBeats = 0.0;
    double lengthBeats = 0.0;
    int target = 0;              // 0 whole mix, 1 one track, 2 all tracks as stems
    juce::String trackId;
    bool includeReturnAndMasterFx = true;
    bool renderAsLoop = false;
    bool convertToMono = false;
    bool normalize = false;
    double sampleRate = 0.0;     // 0: the engine's rate
    int fileType = 0;            // 0 WAV, 1 AIFF
    int bitDepth = 24;           // 16, 24, 32
    int dither = 0;              // 0 none, 1 rectangular, 2 triangular
    int destination = 0;         // 0 file, 1 freeze, 2 bounce in place
    double maxTailSeconds = 0.0;
};

struct RenderResultFile
{
    juce::String trackId;
    juce::String trackName;
    juce::String path;
    double durationSec = 0.0;
};

struct RenderResult
{
    juce::String error;
    std::vector<RenderResultFile> files;
    double startBeats = 0.0;
    double lengthBeats = 0.0;
    int destination = 0;
    bool cancelled = false;
    bool tailTruncated = false;
    int32_t latencySamplesAtRender = 0;
    int64_t frames = 0;
    int32_t channels = 0;
    float peak = 0.0f;
};
