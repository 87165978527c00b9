// The program's logic against a fake model layer: every availability answer, and what generation
// is given and how its outcome is reported.

#include "corvelle/Corvelle.h"
#include "corvelle/model/LanguageModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

namespace
{

using namespace corvelle::model;
using nlohmann::json;

// A scripted model layer: a test sets the answers in the first group of fields, runs the program,
// then reads from the second group what the program asked for. The records are not reset between
// runs, so counts add up when one model serves several runs.
struct FakeModel : ModelPlatform
{
    bool systemRecentEnough = true;
    Availability availability { true, UnavailableReason::other };
    // Handed out unchanged by each session, whatever the prompt.
    Response response = Response::success ("fine");

    bool availabilityAsked = false;
    int sessionsMade = 0;
    // Stays optional so that a session made without instructions can be told from one given an
    // empty text.
    std::optional<std::string> sessionInstructions;
    std::string prompt;
    GenerationOptions options;
    std::thread::id respondThread;

    // The required version is checked on each call, so a changed minimum fails the tests even
    // where the scripted answer would hide it.
    bool isOperatingSystemAtLeast (OperatingSystemVersion version) const override
    {
        EXPECT_EQ (version.majorVersion, 26);
        EXPECT_EQ (version.minorVersion, 0);
        EXPECT_EQ (version.patchVersion, 0);
        return systemRecentEnough;
    }

    Availability defaultModelAvailability() override
    {
        availabilityAsked = true;
        return availability;
    }

    struct Session : LanguageModelSession
    {
        // Refers back to the fake that made it, so the model must outlive the session.
        FakeModel& model;
        explicit Session (FakeModel& m) : model (m) {}
        std::future<Response> respond (const std::string& prompt, const GenerationOptions& options) override
        {
            model.prompt = prompt;
            model.options = options;
            // Recorded inside the call, to show which thread the program generates on.
            model.respondThread = std::this_thread::get_id();
            std::promise<Response> promise;
            // The promise is fulfilled before its future is handed out, so waiting on the future
            // ends at once and no thread of the fake's own is involved.
            promise.set_value (model.response);
            return promise.get_future();
        }
    };

    std::unique_ptr<LanguageModelSession> makeSession (std::optional<std::string> instructions) override
    {
        ++sessionsMade;
        sessionInstructions = std::move (instructions);
        return std::make_unique<Session> (*this);
    }
};

struct Outcome
{
    int status;
    json line;
};

// Runs one command in this process, with string streams in place of standard input and output. The
// model is passed by reference so that its records can be read afterwards.
Outcome run (FakeModel& model, std::vector<std::string> arguments, const std::string& input = {})
{
    // The argument list follows the argv convention: the program's name comes first and the
    // command second.
    arguments.insert (arguments.begin(), "corvelle");
    std::istringstream in (input);
    std::ostringstream out;
    const int status = corvelle::runCorvelle (arguments, model, in, out);
    const auto text = out.str();
    EXPECT_EQ (text.find ('\n'), text.size() - 1) << text;
    // Parsing throws on malformed text, which fails the calling test.
    return { status, json::parse (text) };
}

const std::string helloRequest = R"({"messages":[{"role":"user","content":"hello"}]})";

// The same reason has to reach the user through both commands, but with different outcomes:
// availability reports it as an ordinary answer with status 0, chat as an error with status 1.
TEST (FakeModel, EveryUnavailableReasonHasItsTextInBothCommands)
{
    struct Case
    {
        bool systemRecentEnough;
        UnavailableReason reason;
        std::string description; // the model layer's own account, for an unnamed reason
        const char* text;
    };
    const Case cases[] = {
        { false, UnavailableReason::other, "", "Requires macOS 26 or later with Apple Intelligence." },
        { true, UnavailableReason::deviceNotEligible, "", "This device is not eligible for Apple Intelligence." },
        { true, UnavailableReason::appleIntelligenceNotEnabled, "", "Apple Intelligence is turned off. Enable it in System Settings." },
        { true, UnavailableReason::modelNotReady, "", "The on-device model is downloading or not ready yet. Try again shortly." },
        { true, UnavailableReason::other, "", "Apple Intelligence is unavailable on this device." },
        { true, UnavailableReason::other, "No model here.", "No model here." },
        // A named reason keeps its fixed text, and the version text comes before anything the layer says.
        { true, UnavailableReason::modelNotReady, "No model here.", "The on-device model is downloading or not ready yet. Try again shortly." },
        { false, UnavailableReason::other, "No model here.", "Requires macOS 26 or later with Apple Intelligence." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        // One model serves all three runs of a case, and the next case starts with fresh records.
        FakeModel model;
        model.systemRecentEnough = c.systemRecentEnough;
        model.availability = { false, c.reason, c.description };

        const auto availability = run (model, { "availability" });
        EXPECT_EQ (availability.status, 0);
        EXPECT_EQ (availability.line, (json { { "available", false }, { "reason", c.text } }));
        // On an older system the model is not queried at all.
        EXPECT_EQ (model.availabilityAsked, c.systemRecentEnough);

        const auto chat = run (model, { "chat" }, helloRequest);
        EXPECT_EQ (chat.status, 1);
        EXPECT_EQ (chat.line, (json { { "error", c.text } }));

        // Unavailability is reported before the request's lack of user content.
        const auto empty = run (model, { "chat" }, R"({"messages":[]})");
        EXPECT_EQ (empty.line, (json { { "error", c.text } }));
        // The count covers both chats above: with the model unavailable, no session is made for
        // either.
        EXPECT_EQ (model.sessionsMade, 0);
    }
}

// An error that arises during generation keeps status 0, unlike an unavailable model or a refused
// request, which give 1. The quotes in the message show that it survives JSON encoding and gets
// only a fixed prefix.
TEST (FakeModel, FailedGenerationIsReportedWithStatusZero)
{
    FakeModel model;
    model.response = Response::failure ("context window exceeded \"badly\"");
    const auto chat = run (model, { "chat" }, helloRequest);
    EXPECT_EQ (chat.status, 0);
    EXPECT_EQ (chat.line, (json { { "error", "on-device generation failed: context window exceeded \"badly\"" } }));
}

TEST (FakeModel, GenerationGetsTheAssembledTextsAndOptionsOffTheMainThread)
{
    struct Case
    {
        std::string request;
        std::optional<std::string> instructions;
        double temperature;
        int tokens;
    };
    // The first case shows the defaults. In the third, " x " is trimmed and the empty instructions
    // add nothing, not even a separator, so the result is "x"; the temperature of 2 passes
    // unchanged, while -1 tokens are raised to 32.
    const Case cases[] = {
        { helloRequest, std::nullopt, 0.35, 256 },
        { R"({"messages":[{"role":"user","content":"hello"}],"instructions":"Be brief.","temperature":0,"maxTokens":100})",
          std::string ("Be brief."), 0.0, 100 },
        { R"({"messages":[{"role":"system","content":" x "},{"role":"user","content":"hello"}],"temperature":2,"maxTokens":-1,"instructions":""})",
          std::string ("x"), 2.0, 32 },
        // JSON has one kind of number: an integral value is an integer however it is written.
        { R"({"messages":[{"role":"user","content":"hello"}],"maxTokens":1e2,"temperature":null})", std::nullopt, 0.35, 100 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        FakeModel model;
        const auto chat = run (model, { "chat" }, c.request);
        EXPECT_EQ (chat.status, 0);
        EXPECT_EQ (chat.line, (json { { "content", "fine" }, { "finishReason", "stop" } }));
        EXPECT_EQ (model.sessionsMade, 1);
        // Comparing optionals keeps absent instructions apart from an empty text, so the first and
        // last cases require that none were passed.
        EXPECT_EQ (model.sessionInstructions, c.instructions);
        // The same prompt is expected in each case: system messages and instructions must not leak
        // into it.
        EXPECT_EQ (model.prompt, "User: hello\n\nAssistant:");
        EXPECT_EQ (model.options.temperature, c.temperature);
        EXPECT_EQ (model.options.maximumResponseTokens, c.tokens);
        // The test calls the program directly, so its own thread is the one that generation has to
        // stay off.
        EXPECT_NE (model.respondThread, std::this_thread::get_id());
    }
}

} // namespace
