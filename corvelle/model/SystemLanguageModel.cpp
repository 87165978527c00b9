/*
 * Reports the default model as unavailable, yet still hands out a session, so that a caller who
 * asks for one gets a failed Response with the same text.
 */
#include "corvelle/model/SystemLanguageModel.h"

namespace corvelle::model
{
namespace
{

class AbsentModelSession : public LanguageModelSession
{
public:
    std::future<Response> respond (const std::string&, const GenerationOptions&) override
    {
        std::promise<Response> result;
        // Set before returning, so the future is ready at once.
        result.set_value (Response::failure (noSystemModelText));
        return result.get_future();
    }
};

} // namespace

Availability SystemModelPlatform::defaultModelAvailability()
{
    return { false, UnavailableReason::other, noSystemModelText };
}

std::unique_ptr<LanguageModelSession> SystemModelPlatform::makeSession (std::optional<std::string>)
{
    return std::make_unique<AbsentModelSession>();
}

} // namespace corvelle::model
