#pragma once
// The fuzz targets need only JUCE's core module; this header stands in for the full one.

#include <juce_core/juce_core.h>
