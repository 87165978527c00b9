#pragma once

// The program entry of corvelle, apart from the process so that tests can run it against a fake
// model layer: chooses the command from the arguments and runs it.

#include "corvelle/model/LanguageModel.h"

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace corvelle
{

// `arguments` holds the program's path first. Returns the exit status.
int runCorvelle (const std::vector<std::string>& arguments, model::ModelPlatform& platform,
                 std::istream& in, std::ostream& out);

// runCorvelle on the process's own arguments, standard input and standard output.
int runCorvelleProcess (int argc, char* argv[], model::ModelPlatform& platform);

} // namespace corvelle
