// Sample loading, peaks and sample analysis.
// get_sample_peaks reads a whole file, which can take long: it runs on a job thread of its own and is answered when
// it has finished, so neither the control thread nor the message thread waits for the disk meanwhile.
// analyze_sample appends the id of the job it starts to the connection's analysisJobIds, and the table's
// cancelAnalyze cancels them when the connection closes.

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
                           JobReply::ok(),
                           // The file becomes the clip of the insert track, decoded whole before it plays.
                           onControls ([] (EngineControllers& c, const juce::var& values, AsyncReply& reply) {
                               reply.error = c.samples.loadSample (fileOfRequestPath (values["path"].toString()));
                           })));

    table.add (jobThread ("get_sample_peaks",
                          [] (const CommandRequest& req, juce::DynamicObject& values) {
                              values.setProperty ("path", req.text ("path"));
                              values.setProperty ("bars", req.integerOr ("bars", 2048));
                              return juce::String();
                          },
                          onControls ([] (EngineControllers& c, const juce::var& values, ControlServer::HeavyJob& job) {
                              juce::var peaks;
                              const auto error = c.samples.getSamplePeaks (fileOfRequestPath (values["path"].toString()),
                                                                        (int) values["bars"], peaks);
                              return error.isNotEmpty() ? ControlServer::makeFail (error, job.requestId)
                                                        : ControlServer::makeOk (peaks, job.requestId);
                          }))
                   .heavy()
                   .busyWhilePending ("sample peaks in progress")
                   .coalesce (ControlPlanePolicy::kindSamplePeaks));

    table.add (inlineCommand ("analyze_sample", [] (ControlServer& server, ControlServer::Connection* connection, const CommandRequest& req) {
                   auto* controls = server.controllers();
                   if (controls == nullptr)
                       return req.fail ("Analysis worker not ready");
                   uint64_t id = 0;
                   if (auto error = controls->analysis.startJob (fileOfRequestPath (req.text ("path")), id); error.isNotEmpty())
                       return req.fail (error);
                   if (connection != nullptr && id != 0)
                       connection->analysisJobIds.push_back (id);
                   auto* payload = new juce::DynamicObject();
                   payload->setProperty ("accepted", true);
                   payload->setProperty ("jobId", (juce::int64) id);
                   return req.ok (juce::var (payload));
               })
                   .heavy());

    table.add (inlineCommand ("get_analyze_status", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        return req.ok (c.analysis.status ((uint64_t) req.integer64 ("jobId")));
    })));

    table.add (inlineCommand ("cancel_analyze", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        const auto id = req.integer64 ("jobId");
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("cancelled", c.analysis.cancel ((uint64_t) id));
        payload->setProperty ("jobId", id);
        return req.ok (juce::var (payload));
    })));

    table.setAnalysisCancel ([] (EngineControllers* controls, juce::uint64 id) {
        if (controls != nullptr)
            controls->analysis.cancel (id);
    });
}

} // namespace orvantix
