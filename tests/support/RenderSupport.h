#pragma once
// A render through the engine's renderer (OfflineRenderer::bounce) in the test process, read back as the bytes of
// the file it wrote.

#include "engine/HostEngine.h"
#include "render/OfflineRenderer.h"

#include <gtest/gtest.h>

namespace orvantix::test
{
// Renders `lengthBeats` from `startBeats` into `file` (32-bit float) and returns the file's bytes; `peak`, when
// given, gets the render's peak. A render that fails fails the test.
inline juce::MemoryBlock renderedBytes (HostEngine& engine, const juce::File& file, double startBeats, double lengthBeats,
                                        float* peak = nullptr)
{
    RenderRequest request;
    request.outputFile = file;
    request.startBeats = startBeats;
    request.lengthBeats = lengthBeats;
    request.bitDepth = 32;
    const auto result = engine.renderer().bounce (request);
    EXPECT_TRUE (result.error.isEmpty()) << result.error;
    if (peak != nullptr)
        *peak = result.peak;
    juce::MemoryBlock bytes;
    EXPECT_TRUE (file.loadFileAsData (bytes)) << file.getFullPathName();
    return bytes;
}
} // namespace orvantix::test
