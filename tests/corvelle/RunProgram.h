#pragma once

// Runs a program with the given arguments, feeds it standard input and collects what it writes.

#include <string>
#include <vector>

namespace corvelle::test
{

struct ProgramRun
{
    int exitStatus = -1; // -1 when the program did not exit normally
    std::string standardOutput;
    std::string standardError;
};

ProgramRun runProgram (const std::string& path, const std::vector<std::string>& arguments, const std::string& input);

} // namespace corvelle::test
