/*
 * Prepares request lines for dispatch and thins them out. makePendingLine parses a line once and
 * labels it with its command, request id and coalescing kind, and merge uses those labels to drop
 * requests that a newer one in the same batch replaces. isHttpLine is a test on the raw text, made
 * before any parsing. The functions keep no state of their own between calls, so lines can be
 * prepared on a worker thread as well as on the control thread.
 */
#include "control/ControlPlanePolicy.h"
#include "control/CommandTable.h"
#include "platform/JsonSafety.h"

namespace orvantix::ControlPlanePolicy
{

PendingLine makePendingLine (const juce::String& text)
{
    PendingLine p;
    p.line = text;
    p.parseResult = (int) JsonSafety::parse (text, p.parsed);
    if (auto* obj = p.parsed.getDynamicObject())
    {
        p.cmd = obj->getProperty ("cmd").toString();
        p.requestId = obj->getProperty ("requestId");
        const auto* record = CommandTable::program().find (p.cmd);
        p.kind = record != nullptr ? record->coalescing : kindOther;
        if (p.kind == kindSetParam)
        {
            const auto paramId = obj->hasProperty ("id") ? obj->getProperty ("id") : obj->getProperty ("paramId");
            // The separator keeps the two parts apart: without it instance "1" with parameter "23"
            // and instance "12" with parameter "3" would share the key "123".
            p.key = obj->getProperty ("instanceId").toString() + juce::String::charToString ((juce::juce_wchar) 0x1F)
                    + paramId.toString();
        }
    }
    return p;
}

std::vector<PendingLine> merge (std::vector<PendingLine> lines, std::vector<PendingLine>* superseded)
{
    const auto replace = [superseded] (PendingLine& older, PendingLine& newer) {
        if (superseded != nullptr)
            superseded->push_back (std::move (older));
        // The newer request takes the older one's place in the order, not its own.
        older = std::move (newer);
    };

    if (lines.size() < 2)
        return lines;

    std::vector<PendingLine> out;
    out.reserve (lines.size());

    for (auto& line : lines)
    {
        if (line.kind == kindSeek || line.kind == kindStatus)
        {
            // Only the last kept line is compared, so seek, status, seek stays as three requests.
            if (! out.empty() && out.back().kind == line.kind)
                replace (out.back(), line);
            else
                out.push_back (std::move (line));
            continue;
        }

        if (line.kind == kindSetParam)
        {
            bool replaced = false;
            // Searches backwards for the same key up to the nearest barrier. A=1, B=2, A=3 becomes
            // A=3, B=2, but A=1, play, A=3 keeps all three, so that play still starts with A=1.
            for (auto it = out.rbegin(); it != out.rend(); ++it)
            {
                if (it->kind == kindPatchSession || it->kind == kindSamplePeaks || it->kind == kindTransport)
                    break;
                if (it->kind == kindSetParam && it->key == line.key)
                {
                    replace (*it, line);
                    replaced = true;
                    break;
                }
            }
            if (! replaced)
                out.push_back (std::move (line));
            continue;
        }

        out.push_back (std::move (line));
    }
    return out;
}

bool isHttpLine (const std::string& line)
{
    static const char* const methods[] = { "GET ", "POST ", "PUT ", "DELETE ", "HEAD ", "OPTIONS ",
                                           "PATCH ", "CONNECT ", "TRACE ", "HTTP/" };
    for (auto* m : methods)
        if (line.compare (0, std::strlen (m), m) == 0)
            return true;

    // A header: a token of letters, digits and dashes directly followed by a colon. No JSON text starts so.
    size_t i = 0;
    while (i < line.size() && (std::isalnum ((unsigned char) line[i]) || line[i] == '-'))
        ++i;
    return i > 0 && i < line.size() && line[i] == ':';
}

} // namespace orvantix::ControlPlanePolicy
