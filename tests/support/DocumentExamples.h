#pragma once
// The example blocks of the documents under docs/ (```protocol blocks of request lines, each followed by the reply
// line it gets), which the document tests send to the real program.

#include "support/HostProcess.h"
#include <JuceHeader.h>
#include <vector>

namespace orvantix::test
{
struct DocumentExchange
{
    juce::String request; // as the document shows it, possibly over several lines
    juce::String reply;
};

/** The request and reply lines of every ```protocol block, in document order. A request runs over as many lines
    as its braces need. */
std::vector<DocumentExchange> documentedExchanges (const juce::StringArray& documentLines);

/** A documented reply as JSON: `"key": ...` holds any value, and a `...` among the keys allows keys left out. */
juce::var documentedReply (const juce::String& text);

/** Where `actual` differs from the pattern `expected`, as a path and the two values; "" when it matches. */
juce::String differenceFrom (const juce::var& expected, const juce::var& actual, const juce::String& path);

/** Sends the exchanges to the running program in order; a reply that differs from the document's fails the test. */
void expectDocumentedReplies (RunningHost& host, const std::vector<DocumentExchange>& exchanges);
} // namespace orvantix::test
