#include "corvelle/Answer.h"

namespace corvelle
{

void emit (const nlohmann::json& answer, std::ostream& out)
{
    std::string line;
    try
    {
        // Strict: text that is not valid UTF-8 fails here rather than reaching the reader mangled.
        line = answer.dump (-1, ' ', false, nlohmann::json::error_handler_t::strict);
    }
    catch (...)
    {
        line = encodeFailureLine;
    }
    out << line << '\n';
    out.flush();
}

} // namespace corvelle
