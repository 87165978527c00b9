#pragma once

// Whether the on-device model can be used here, and the availability command that reports it.

#include "corvelle/model/LanguageModel.h"

#include <optional>
#include <ostream>
#include <string>

namespace corvelle
{

namespace ReasonText
{
inline constexpr const char* systemTooOld = "Requires macOS 26 or later with Apple Intelligence.";
inline constexpr const char* deviceNotEligible = "This device is not eligible for Apple Intelligence.";
inline constexpr const char* appleIntelligenceNotEnabled = "Apple Intelligence is turned off. Enable it in System Settings.";
inline constexpr const char* modelNotReady = "The on-device model is downloading or not ready yet. Try again shortly.";
inline constexpr const char* other = "Apple Intelligence is unavailable on this device.";
} // namespace ReasonText

// Empty when the model is available, else the reason text: a named reason's fixed text, else the model
// layer's own description, else the generic text. On a system older than the model needs, the model
// layer is not asked at all.
std::optional<std::string> unavailableReason (model::ModelPlatform& platform);

// Writes the availability answer; its exit status is always 0.
int runAvailability (model::ModelPlatform& platform, std::ostream& out);

} // namespace corvelle
