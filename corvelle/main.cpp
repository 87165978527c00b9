#include "corvelle/Corvelle.h"
#include "corvelle/model/LocalLanguageModel.h"

#include <iostream>

int main (int argc, char* argv[])
{
    std::ios::sync_with_stdio (false);
    const std::vector<std::string> arguments (argv, argv + argc);
    corvelle::model::LocalModelPlatform platform;
    return corvelle::runCorvelle (arguments, platform, std::cin, std::cout);
}
