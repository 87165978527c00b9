/*
 * Runs command-line audio tools as child processes and turns their printed output into values that
 * tests can compare. Commands go through one runner, which finds the program on the PATH, collects
 * its standard output under a time limit and accepts it only when the exit status is zero. The
 * functions above it parse that output into statistics, samples, complaints or chunk names. A
 * failed run reaches them as empty output, so each parser decides what emptiness means to its
 * caller.
 */
#include "ExternalTools.h"

#include <cmath>

namespace orvantix::test
{

// Searches the directories in PATH order and returns the first match, or an empty File when there
// is none; callers compare with juce::File() to detect that.
juce::File findProgram (const char* name)
{
    for (const auto& dir : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin"), ":", {}))
    {
        const auto f = juce::File (dir).getChildFile (name);
        if (f.existsAsFile())
            return f;
    }
    return {};
}

namespace
{
// Returns true only if the program was found, started, ended in time and exited with 0. On false,
// out may hold part of the output, so callers drop it.
bool runToBlock (const juce::StringArray& command, int timeoutMs, juce::MemoryBlock& out)
{
    if (command.isEmpty())
        return false;
    auto args = command;
    const auto program = findProgram (args[0].toRawUTF8());
    if (program == juce::File())
        return false;
    args.set (0, program.getFullPathName());
    juce::ChildProcess child;
    if (! child.start (args, juce::ChildProcess::wantStdOut))
        return false;
    juce::MemoryOutputStream collected (out, false);
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    char buffer[65536];
    for (;;)
    {
        // Nothing read does not by itself mean the end: the loop stops only once the child has
        // also exited.
        const int n = child.readProcessOutput (buffer, sizeof (buffer));
        if (n > 0)
            collected.write (buffer, (size_t) n);
        else if (! child.isRunning())
            break;
        if (juce::Time::getMillisecondCounter() > deadline)
        {
            child.kill();
            return false;
        }
    }
    // The stream grows its block ahead of need; flushing trims the block to the bytes written,
    // which soxSamples relies on for its sample count.
    collected.flush();
    return child.getExitCode() == 0;
}
} // namespace

juce::String runTool (const juce::StringArray& command, int timeoutMs)
{
    juce::MemoryBlock out;
    if (! runToBlock (command, timeoutMs, out))
        return {};
    return out.toString();
}

bool soxAvailable() { return findProgram ("sox") != juce::File() && findProgram ("soxi") != juce::File(); }

juce::String soxi (const juce::File& file, const char* option)
{
    return runTool ({ "soxi", option, file.getFullPathName() }).trim();
}

// Keeps the first number of each row, which is the overall column, under the row's label. The
// result is empty when the tool gave nothing usable.
std::map<juce::String, double> soxStats (const juce::File& file)
{
    // stats writes its table to standard error: the shell folds it into standard output.
    const auto text = runTool ({ "sh", "-c", "sox \"$0\" -n stats 2>&1", file.getFullPathName() });
    std::map<juce::String, double> values;
    // The first character after the sign must be a digit or begin `inf`, so a lone dash is no
    // number. A value with a suffix, such as `48.0k`, fails too and its row is left out.
    auto isNumber = [] (const juce::String& t) {
        const auto body = t.trimCharactersAtStart ("-+");
        return body.isNotEmpty() && (juce::CharacterFunctions::isDigit (body[0]) || body.startsWith ("inf"))
            && body.containsOnly ("0123456789.e-+inf");
    };
    for (const auto& line : juce::StringArray::fromLines (text))
    {
        // "Pk lev dB      -6.02     -6.02     -6.02": the name is everything before the first number.
        auto tokens = juce::StringArray::fromTokens (line, " \t", {});
        tokens.removeEmptyStrings();
        int firstNumber = -1;
        for (int i = 0; i < tokens.size() && firstNumber < 0; ++i)
            if (isNumber (tokens[i]))
                firstNumber = i;
        // Skips rows without a number (-1) and rows that start with one (0), which have no label.
        if (firstNumber < 1)
            continue;
        juce::StringArray name;
        for (int i = 0; i < firstNumber; ++i)
            name.add (tokens[i]);
        const auto& number = tokens[firstNumber];
        // Infinities are mapped by hand, as a silent file can give a level of `-inf`.
        values[name.joinIntoString (" ")] = number.contains ("inf") ? (number.startsWith ("-") ? -INFINITY : INFINITY)
                                                                   : number.getDoubleValue();
    }
    return values;
}

// rawArgs come before the file name, so sox applies them to the input. The output is headerless
// 32-bit floats with the channels interleaved; an empty vector means failure or no samples.
std::vector<float> soxSamples (const juce::File& file, const juce::StringArray& rawArgs)
{
    juce::StringArray command { "sox" };
    command.addArray (rawArgs);
    command.addArray ({ file.getFullPathName(), "-t", "f32", "-e", "floating-point", "-" });
    juce::MemoryBlock out;
    if (! runToBlock (command, 120000, out))
        return {};
    std::vector<float> samples (out.getSize() / sizeof (float));
    std::memcpy (samples.data(), out.getData(), samples.size() * sizeof (float));
    return samples;
}

// The word `sox` after the script fills $0, so "$@" begins with typeArgs. The closing echo makes
// the shell itself succeed, so runTool keeps the text even when sox fails, and the exit line
// carries the real status.
juce::StringArray soxComplaints (const juce::File& file, const juce::StringArray& typeArgs)
{
    // sox writes its warnings to standard error: the shell folds it into standard output and adds the exit status.
    juce::StringArray command { "sh", "-c", "sox \"$@\" -n 2>&1; echo \"exit=$?\"", "sox" };
    command.addArray (typeArgs);
    command.add (file.getFullPathName());
    juce::StringArray complaints;
    bool exitedOk = false;
    for (const auto& line : juce::StringArray::fromLines (runTool (command)))
    {
        if (line.startsWith ("exit="))
            exitedOk = line == "exit=0";
        else if (line.contains ("WARN") || line.contains ("FAIL"))
            complaints.add (line.trim());
    }
    // Also reached when no exit line arrived, for instance after a timeout, so an empty list means
    // that sox ran and succeeded.
    if (! exitedOk)
        complaints.add ("sox failed");
    return complaints;
}

bool sndfileInfoAvailable() { return findProgram ("sndfile-info") != juce::File(); }

// Sorts the printed lines into complaints, which start with an asterisk, and chunk ids. In `fmt  :
// 16` characters 4 to 6 are ` : `, so the id is the first four, `fmt ` with its space. `File :
// ...` has the same shape and is excluded by name.
SndfileReport sndfileInfo (const juce::File& file)
{
    SndfileReport report;
    report.text = runTool ({ "sndfile-info", file.getFullPathName() });
    // Empty text covers a tool that is absent, timed out or exited with an error.
    report.failed = report.text.isEmpty() || report.text.contains ("Error :");
    bool inHeader = true;
    for (const auto& line : juce::StringArray::fromLines (report.text))
    {
        // RIFF gives a chunk of an odd count of bytes its true size and a pad byte after it (24-bit mono of an odd
        // frame count); libsndfile reads such a file whole and only remarks on the size: that remark is no complaint.
        if (line.startsWith ("*") && ! line.contains ("chunk should be an even number of bytes"))
            report.complaints.add (line.trim());
        else if (line.startsWith ("End"))
            inHeader = false;
        // A chunk line: four characters of id, a space, " : ", its size.
        else if (inHeader && line.length() > 7 && line.substring (4, 7) == " : " && ! line.startsWith (" ")
                 && ! line.startsWith ("File"))
            report.chunks.add (line.substring (0, 4));
    }
    return report;
}

} // namespace orvantix::test
