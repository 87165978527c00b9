// corvelle's chat command on arbitrary standard input, against a model layer that is available and
// answers with the prompt it was given: decoding, the grapheme budgets of prompt assembly, and the
// answer line. Beyond crashes and sanitizer reports, a finding is a run that does not write exactly one
// JSON object on one line with the status that goes with it, or a prompt over its budgets.

#include "FuzzCheck.h"
#include "corvelle/Corvelle.h"
#include "corvelle/Graphemes.h"
#include "corvelle/model/LanguageModel.h"

#include <nlohmann/json.hpp>

#include <sstream>

using orvantix::fuzz::require;
using namespace corvelle::model;

namespace
{
// The longest texts prompt assembly can hand over: 4500 characters of instructions, each of its two
// cuts adding the 35-character marker, and a lone newest turn cut to the context budget less the
// 16 characters of overhead, with the marker and the 12-character prompt ending.
constexpr std::size_t longestInstructions = 4500 + 2 * 35;
constexpr std::size_t longestPrompt = 12000 - 16 + 35 + 12;

struct EchoModel : ModelPlatform
{
    std::string prompt;
    std::optional<std::string> instructions;

    bool isOperatingSystemAtLeast (OperatingSystemVersion) const override { return true; }
    Availability defaultModelAvailability() override { return { true, UnavailableReason::other, {} }; }

    struct Session : LanguageModelSession
    {
        EchoModel& model;
        explicit Session (EchoModel& m) : model (m) {}
        std::future<Response> respond (const std::string& prompt, const GenerationOptions&) override
        {
            model.prompt = prompt;
            std::promise<Response> result;
            result.set_value (Response::success (prompt));
            return result.get_future();
        }
    };

    std::unique_ptr<LanguageModelSession> makeSession (std::optional<std::string> text) override
    {
        instructions = std::move (text);
        return std::make_unique<Session> (*this);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    EchoModel model;
    std::istringstream in (std::string (reinterpret_cast<const char*> (data), size));
    std::ostringstream out;
    const int status = corvelle::runCorvelle ({ "corvelle", "chat" }, model, in, out);

    const auto text = out.str();
    require (! text.empty() && text.find ('\n') == text.size() - 1, "exactly one line");
    const auto answer = nlohmann::json::parse (text, nullptr, false);
    require (answer.is_object(), "the line is a JSON object");
    if (answer.contains ("content"))
    {
        require (status == 0 && answer.value ("finishReason", "") == "stop", "an answer ends with stop and status 0");
        require (answer["content"] == model.prompt, "the answer is what the model said");
        require (model.prompt.size() > 0 && corvelle::graphemeCount (model.prompt) <= longestPrompt, "the prompt within its budget");
        if (model.instructions)
            require (! model.instructions->empty() && corvelle::graphemeCount (*model.instructions) <= longestInstructions,
                     "the instructions within their budget");
    }
    else
    {
        require (status == 1 && answer.contains ("error") && answer.size() == 1, "a refusal is one error and status 1");
    }
    return 0;
}
