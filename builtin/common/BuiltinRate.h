#pragma once
// The rate a built-in device works at: the one its prepare gives, or 48 kHz in place of one that is not positive
// (a host that prepares before it knows its device's rate).

inline double usableSampleRate (double newSampleRate) noexcept { return newSampleRate > 0.0 ? newSampleRate : 48000.0; }
