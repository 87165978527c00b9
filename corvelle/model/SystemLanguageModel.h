#pragma once

// The model layer that ships with corvelle on this platform. The system has no on-device language
// model, so the default model is reported unavailable, with a text that says so; corvelle never
// answers a chat in the model's place.

#include "corvelle/model/LanguageModel.h"

namespace corvelle::model
{

// The reason text both commands give on this platform.
inline constexpr const char* noSystemModelText = "This system has no on-device language model.";

class SystemModelPlatform : public ModelPlatform
{
public:
    // No model framework is missing for want of a newer system: the model itself is absent, and the
    // availability says so with its own text rather than with the system-version one.
    bool isOperatingSystemAtLeast (OperatingSystemVersion) const override { return true; }
    Availability defaultModelAvailability() override;
    // Never reached by the commands, which stop at the availability; a session here can only fail.
    std::unique_ptr<LanguageModelSession> makeSession (std::optional<std::string> instructions) override;
};

} // namespace corvelle::model
