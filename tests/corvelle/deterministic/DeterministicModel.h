#pragma once

// A test double of the model layer: the default model is available and answers with a small
// deterministic generator, so that a chat runs end to end in the tests. It does not understand the
// prompt; it restates the newest paragraph. The shipped program never uses it.

#include "corvelle/model/LanguageModel.h"

namespace corvelle::model
{

class DeterministicModelPlatform : public ModelPlatform
{
public:
    // Stands in for a system that ships the model, so every version test passes.
    bool isOperatingSystemAtLeast (OperatingSystemVersion) const override { return true; }
    Availability defaultModelAvailability() override { return { true, UnavailableReason::other }; }
    std::unique_ptr<LanguageModelSession> makeSession (std::optional<std::string> instructions) override;
};

// The generator's answer to a prompt: "You said: " and the prompt's newest paragraph (a closing
// speaker cue such as "Assistant:" and a leading speaker label are left out), held to
// maximumResponseTokens tokens, where a run of white space and a run of other characters are one
// token each. The same prompt and limit always give the same answer.
std::string deterministicReply (const std::string& prompt, int maximumResponseTokens);

} // namespace corvelle::model
