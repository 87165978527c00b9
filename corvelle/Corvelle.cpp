#include "corvelle/Corvelle.h"

#include "corvelle/Answer.h"
#include "corvelle/Availability.h"
#include "corvelle/ChatCommand.h"

namespace corvelle
{

int runCorvelle (const std::vector<std::string>& arguments, model::ModelPlatform& platform,
                 std::istream& in, std::ostream& out)
{
    // Arguments after the command are ignored.
    const std::string command = arguments.size() >= 2 ? arguments[1] : "availability";

    if (command == "availability")
        return runAvailability (platform, out);
    if (command == "chat")
        return runChat (platform, in, out);

    emit (errorAnswer ("unknown command: " + command + " (expected 'availability' or 'chat')"), out);
    return 1;
}

} // namespace corvelle
