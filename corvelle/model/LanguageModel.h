#pragma once

// Our stand-in for the platform's on-device language-model framework. It offers exactly what corvelle
// uses: a test of the operating-system version, the availability of the default system model, a
// session created with optional instructions, and an asynchronous respond with generation options.
// The program reaches the model only through ModelPlatform, so tests can hand it a fake.

#include <future>
#include <memory>
#include <optional>
#include <string>

namespace corvelle::model
{

struct OperatingSystemVersion
{
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
};

// Why the default model cannot be used. `other` stands for every reason without a name of its own,
// including reasons a later framework may add.
enum class UnavailableReason
{
    deviceNotEligible,
    appleIntelligenceNotEnabled,
    modelNotReady,
    other
};

struct Availability
{
    bool available = false;
    UnavailableReason reason = UnavailableReason::other; // meaningful only when not available
    // For an `other` reason, the layer's own readable account of why, when it has one; empty gives the
    // generic text. The named reasons always keep their fixed texts.
    std::string description;
};

struct GenerationOptions
{
    double temperature = 0.0;
    int maximumResponseTokens = 0;
};

// The outcome of one respond: the answer text, or the readable description of why generation failed.
struct Response
{
    bool succeeded = false;
    std::string content;
    std::string errorDescription;

    static Response success (std::string text) { return { true, std::move (text), {} }; }
    static Response failure (std::string description) { return { false, {}, std::move (description) }; }
};

class LanguageModelSession
{
public:
    virtual ~LanguageModelSession() = default;

    // Starts generating an answer to the prompt; the future becomes ready when generation ends.
    // A failure is delivered as a Response, not as an exception.
    virtual std::future<Response> respond (const std::string& prompt, const GenerationOptions& options) = 0;
};

class ModelPlatform
{
public:
    virtual ~ModelPlatform() = default;

    virtual bool isOperatingSystemAtLeast (OperatingSystemVersion version) const = 0;

    // Availability of the system's default model. Only called on a system that passed the version test.
    virtual Availability defaultModelAvailability() = 0;

    // A session on the default model; no instructions when `instructions` is empty (nullopt).
    virtual std::unique_ptr<LanguageModelSession> makeSession (std::optional<std::string> instructions) = 0;
};

} // namespace corvelle::model
