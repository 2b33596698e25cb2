#include "replay.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "api_data_reader.h"
#include "event_dispatch.h"
#include "event_reader.h"
#include "host_setup.h"
#include "input_error.h"
#include "line_source.h"
#include "output.h"
#include "output_over_input.h"
#include "plugin_loader.h"
#include "request_stream.h"
#include "stop_signals.h"

namespace {

// The replay's own lines on standard error: through a writer, so that a
// standard error no one reads holds a stop no longer than any output.
void Report(const std::string &message)
{
    static LineWriter standard_error("", STDERR_FILENO, "standard error");
    standard_error.WriteLine("velbord-replay: " + message);
}

struct OptionFiles {
    vdVelborApiManager::Signatures signatures;
    BootstrapData bootstrap;
};

OptionFiles ReadOptionFiles(const ReplayOptions &options)
{
    OptionFiles files;
    if (!options.signatures_path.empty())
        files.signatures = ReadSignaturesFile(options.signatures_path);
    if (!options.bootstrap_path.empty())
        files.bootstrap = ReadBootstrapFile(options.bootstrap_path);
    return files;
}

bool ReadsStandardInput(const ReplayOptions &options)
{
    return options.events_path.empty() || options.events_path == "-";
}

// Whether the replay stops before the end of its input: a stop signal came
// or a write failed (nothing more could come out).
bool ShouldStop(const LineWriter &output, const LineWriter &log)
{
    return StopSignals::Received() || output.Failed() || log.Failed();
}

// Carries the request out; a pause ends early on a stop signal.
void CarryOut(ReplayRequest &request, EventDispatcher &dispatcher)
{
    if (auto *sleep = std::get_if<SleepRequest>(&request))
        StopSignals::WaitUnlessStopped(std::chrono::duration<double>(sleep->seconds));
    else
        dispatcher.Dispatch(request);
}

// Hands in every line until the input ends or the replay must stop; returns
// the exit status the lines call for. The plug-in keeps running either way,
// so that it is stopped normally.
int HandInEvents(LineSource &source, EventDispatcher &dispatcher, const LineWriter &output, const LineWriter &log)
{
    RequestStream requests(source);
    // The input is read and parsed ahead on threads of their own: a stop ends
    // their reading, cuts their parsing and the wait for them.
    StopSignals::InputInterrupter interrupter([&requests] { requests.Interrupt(); });
    for (;;) {
        ReplayRequest request;
        try {
            // A line read while the signal came is not handed in.
            if (!requests.Next(request) || ShouldStop(output, log))
                return exit_success;
        } catch (const InputError &error) {
            // A stop cuts the input short, perhaps inside a line.
            if (ShouldStop(output, log))
                return exit_success;
            Report("line " + std::to_string(requests.LineNumber()) + ": " + error.what());
            return exit_bad_input;
        } catch (const std::exception &error) {
            Report(error.what());
            return exit_failure;
        }
        try {
            CarryOut(request, dispatcher);
        } catch (const std::exception &error) {
            Report("line " + std::to_string(requests.LineNumber()) + ": the plug-in failed: " + error.what());
            return exit_failure;
        }
    }
}

// A stop with a backlog leaves flows unevaluated: the plug-in's drain has a
// time bound (docs/reliability.md), so the line does not promise them.
void ReportStopSignal()
{
    if (int signal_number = StopSignals::Received())
        Report(StopSignals::Name(signal_number) +
               ": stopping the plug-in (it evaluates queued flows for a bounded time, logs how many it left "
               "unevaluated and saves its state; a second signal exits at once)");
}

int RunPlugin(const ReplayOptions &options, HostSetup &host, LineSource &events, LineWriter &output, LineWriter &log)
{
    PluginLibrary library(options.plugin_path);
    ProcessorPtr processor =
        library.CreateProcessor(options.tag, {{"conf_filename", options.conf_path}}, options.plugin_type);
    processor->Create();

    EventDispatcher dispatcher(*processor, host.ApiManager(), output);
    int status = HandInEvents(events, dispatcher, output, log);
    if (status != exit_failure && !ShouldStop(output, log))
        StopSignals::WaitUnlessStopped(std::chrono::duration<double>(options.linger_seconds));
    ReportStopSignal();
    processor.reset();
    return status;
}

// A stop signal decides the status; a failed write is reported either way,
// and so is output given up after the stop.
int FinalStatus(int status, LineWriter &output, LineWriter &log)
{
    for (LineWriter *writer : {&output, &log}) {
        if (writer->Failed()) {
            Report("writing the output failed: " + writer->Failure());
            status = exit_failure;
        }
        if (size_t dropped = writer->Dropped())
            Report(writer->Name() + ": its reader took nothing for " +
                   std::to_string(LineWriter::stalled_write_bound.count()) +
                   " s after the stop: " + std::to_string(dropped) + " line(s) not written");
    }
    if (int signal_number = StopSignals::Received())
        return StopSignals::exit_status_base + signal_number;
    return status;
}

}  // namespace

int RunReplay(const ReplayOptions &options)
{
    if (auto refused = OutputOverInput(options)) {
        Report(*refused);
        return exit_bad_input;
    }
    try {
        StopSignals::Install();
    } catch (const std::exception &error) {
        Report(error.what());
        return exit_failure;
    }
    if (ReadsStandardInput(options))
        StopSignals::EndInputOnStop(STDIN_FILENO);

    OptionFiles files;
    std::unique_ptr<LineSource> events;
    try {
        files = ReadOptionFiles(options);
        // Before the plug-in: an events path that cannot be read stops the
        // replay first. The open never waits, even for a FIFO's writer.
        events = std::make_unique<LineSource>(options.events_path);
    } catch (const std::exception &error) {
        Report(error.what());
        return exit_bad_input;
    }

    try {
        LineWriter output(options.output_path, STDOUT_FILENO, "standard output", Report);
        LineWriter log(options.log_path, STDERR_FILENO, "standard error", Report);
        // Nothing more can come out: the input is not waited for.
        output.OnFirstFailure(StopSignals::EndInputNow);
        log.OnFirstFailure(StopSignals::EndInputNow);
        int status = exit_failure;
        {
            HostSetup host(options, files.signatures, files.bootstrap, output, log);
            status = RunPlugin(options, host, *events, output, log);
        }
        return FinalStatus(status, output, log);
    } catch (const StoppedWaitingForReader &stopped) {
        const int signal_number = StopSignals::Received();
        Report(StopSignals::Name(signal_number) + ": " + stopped.what());
        return StopSignals::exit_status_base + signal_number;
    } catch (const std::exception &error) {
        Report(error.what());
        return exit_failure;
    }
}
