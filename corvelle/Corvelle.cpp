/*
 * Picks the command from the argument list, hands it the platform and streams, and passes its
 * status back as the exit status; an unknown command is answered on the output stream with status
 * 1.
 */
#include "corvelle/Corvelle.h"

#include "corvelle/Answer.h"
#include "corvelle/Availability.h"
#include "corvelle/ChatCommand.h"

#include <iostream>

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

int runCorvelleProcess (int argc, char* argv[], model::ModelPlatform& platform)
{
    // Must precede any standard stream input or output, after which its effect is
    // implementation-defined.
    std::ios::sync_with_stdio (false);
    const std::vector<std::string> arguments (argv, argv + argc);
    return runCorvelle (arguments, platform, std::cin, std::cout);
}

} // namespace corvelle
