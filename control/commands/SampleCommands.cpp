// Sample loading, peaks and sample analysis. The sample store and the analysis worker are not built yet: these
// records read their arguments and answer "<cmd>: not available yet" until their bodies are added here.
// analyze_sample's body appends the id of the job it starts to the connection's analysisJobIds and sets
// table.cancelAnalyze, so that a closing connection cancels its jobs.

#include "control/commands/CommandFamilies.h"

namespace orvantix
{

void registerSampleCommands (CommandTable& table)
{
    table.add (messageJob ("load_sample", 8000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("path", req.text ("path"));
                               return juce::String();
                           },
                           JobReply::ok()));

    table.add (messageJob ("get_sample_peaks", 60000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("path", req.text ("path"));
                               values.setProperty ("bars", req.integerOr ("bars", 2048));
                               return juce::String();
                           },
                           JobReply::payload())
                   .heavy()
                   .coalesce (ControlPlanePolicy::kindSamplePeaks));

    table.add (inlineCommand ("analyze_sample").heavy());
    table.add (inlineCommand ("get_analyze_status"));
    table.add (inlineCommand ("cancel_analyze"));
}

} // namespace orvantix
