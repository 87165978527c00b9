/*
 * Carries one chat request from the input to a single answer line. The whole input is read and
 * decoded, the model's availability is checked, the prompt is built, and only then does a second
 * thread generate and write the answer. Each early refusal writes its own error line and returns
 * at once, so no path writes two.
 */
#include "corvelle/ChatCommand.h"

#include "corvelle/Answer.h"
#include "corvelle/Availability.h"
#include "corvelle/ChatRequest.h"
#include "corvelle/CountingSemaphore.h"
#include "corvelle/PromptBuilder.h"

#include <exception>
#include <iterator>
#include <thread>

namespace corvelle
{
namespace
{

model::Response generate (model::ModelPlatform& platform, const PromptParts& parts, const model::GenerationOptions& options)
{
    try
    {
        auto instructions = parts.instructions.empty() ? std::nullopt : std::optional<std::string> (parts.instructions);
        auto session = platform.makeSession (std::move (instructions));
        // get() blocks until the response is there, which also keeps the local session alive for
        // as long as it is generating.
        return session->respond (parts.prompt, options).get();
    }
    catch (const std::exception& e)
    {
        // A model layer that throws instead of reporting still ends this run with its answer line.
        return model::Response::failure (e.what());
    }
}

} // namespace

int runChat (model::ModelPlatform& platform, std::istream& in, std::ostream& out)
{
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string input ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    if (input.empty())
    {
        emit (errorAnswer ("empty chat request on stdin"), out);
        return 1;
    }

    ChatRequest request;
    std::string decodeError;
    if (! decodeChatRequest (input, request, decodeError))
    {
        emit (errorAnswer ("invalid chat request JSON: " + decodeError), out);
        return 1;
    }

    if (const auto reason = unavailableReason (platform))
    {
        emit (errorAnswer (*reason), out);
        return 1;
    }

    const auto parts = buildPrompt (request);
    if (parts.prompt.empty())
    {
        emit (errorAnswer ("no user content in chat request"), out);
        return 1;
    }

    model::GenerationOptions options;
    options.temperature = temperatureOf (request);
    options.maximumResponseTokens = responseTokens (request);

    // The answer line is written by the generation task before it signals, so it is complete
    // when this thread wakes.
    CountingSemaphore finished (0);
    // Capturing by reference works because this function waits and joins before its locals go
    // away; until then it leaves `out` to the task.
    std::thread task ([&] {
        const auto response = generate (platform, parts, options);
        if (response.succeeded)
            emit ({ { "content", response.content }, { "finishReason", "stop" } }, out);
        else
            emit (errorAnswer ("on-device generation failed: " + response.errorDescription), out);
        finished.signal();
    });
    finished.wait();
    task.join();
    return 0;
}

} // namespace corvelle
