// How the replay host ends other than at the end of its input: on a signal,
// on a write that fails, and on option files it refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/replay_runner.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr auto deadline = 60s;
// How long a stop may take: the plug-in's drain bound (5 s) and its reads'
// deadline (1 s), with room for slow builds.
constexpr auto stop_bound = 15s;

// What the replay writes on standard error as a stop signal comes.
std::string StopLine(const std::string &signal_name)
{
    return "velbord-replay: " + signal_name +
           ": stopping the plug-in (it evaluates queued flows for a bounded time, logs how many it left unevaluated "
           "and saves its state; a second signal exits at once)\n";
}

// Whether text is one or more decimal digits and a line end.
bool IsDecimalLine(const std::string &text)
{
    return text.size() > 1 && text.back() == '\n' &&
           std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// The intel plug-in with a custom indicator that flags every flow to port 23.
constexpr const char *intel_conf = R"({
  "indicator_defaults": {"criteria": {"min_bytes": 0}},
  "sink_targets": {"siem": {"sink": "sink-log", "channels": {"full": {"flow_metadata": "full"}}}},
  "indicators": {
    "telnet": {"indicator_driver": "custom", "score": 80,
               "criteria": {"flow_expr": "other_port == 23"},
               "proc_targets": ["audit"], "sink_targets": ["siem"]}
  }
})";

std::string TelnetFlows(unsigned count)
{
    json line = json::parse(R"({"event": "dpi_complete", "flow": {"ip_version": 4, "ip_protocol": 6,
        "lower_addr": "192.168.1.5", "upper_addr": "203.0.113.9", "lower_port": 40000, "upper_port": 23,
        "lower_map": 1, "origin": 1, "stats": {"total_bytes": 2048, "total_packets": 12}}})");
    std::string lines;
    for (unsigned digest = 1; digest <= count; digest++) {
        line["flow"]["digest"] = digest;
        lines += line.dump() + "\n";
    }
    return lines;
}

std::vector<uint64_t> EventIds(const std::string &out)
{
    std::vector<uint64_t> ids;
    for (const auto &line : LinesWith(ParseJsonLines(out), "processor"))
        ids.push_back(line["record"]["id"].get<uint64_t>());
    return ids;
}

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

std::string SignalName(const ::testing::TestParamInfo<int> &info)
{
    return info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP";
}

class ReplayStopTest : public ::testing::Test
{
protected:
    std::vector<std::string> TestPluginArguments(const std::vector<std::string> &extra = {}) const
    {
        return ::TestPluginArguments(test_conf, dir.Path("state"), extra);
    }

    // The state the test plug-in saves when stopped normally.
    json SavedTestPluginState() const { return json::parse(dir.ReadFile("state/test-plugin.json")); }

    // Signals the replay, which must stop the plug-in and exit within the
    // stop's bound with the signal's status; what it wrote.
    static ProcessResult StopWithinBound(ChildProcess &replay, int signal_number)
    {
        replay.Signal(signal_number);
        bool stopped = replay.WaitForExit(DeadlineIn(stop_bound));
        ProcessResult result = replay.Finish(DeadlineIn(deadline));
        EXPECT_TRUE(stopped) << "still running " << stop_bound.count() << " s after the signal: " << result.err;
        EXPECT_EQ(result.exit_status, 128 + signal_number) << result.Describe();
        EXPECT_NE(result.err.find(StopLine(SignalName({signal_number, 0}))), std::string::npos) << result.err;
        return result;
    }

    TempDir dir;
    std::string test_conf = dir.WriteFile("test.json", "{}");
};

class ReplaySignalTest : public ReplayStopTest, public ::testing::WithParamInterface<int>
{
};

// Every flow handed in before the signal is reported, the event-id file
// holds the last id emitted, and the replay did not wait for the input
// (left open) nor for its linger.
TEST_P(ReplaySignalTest, StopsThePlugInNormallyAndExitsWithTheSignal)
{
    constexpr unsigned flow_count = 3000;
    std::string conf = dir.WriteFile("intel.json", intel_conf);
    auto replay = StartReplay(
        {"--plugin", PLUGIN_LIBRARY, "--conf", conf, "--state", dir.Path("state"), "--linger", "3600"});
    ASSERT_TRUE(replay->Write(TelnetFlows(flow_count) + "{\"status\": true}\n", DeadlineIn(deadline)));
    // The status line is written once every flow before it is handed in.
    ASSERT_TRUE(replay->WaitForOutput("{\"status\":", DeadlineIn(deadline))) << replay->Err();
    replay->Signal(GetParam());
    auto result = replay->Finish(DeadlineIn(deadline));

    ASSERT_EQ(result.exit_status, 128 + GetParam()) << result.Describe();
    EXPECT_NE(result.err.find(StopLine(SignalName({GetParam(), 0}))), std::string::npos) << result.err;
    std::vector<uint64_t> ids = EventIds(result.out);
    ASSERT_EQ(ids.size(), flow_count);
    std::set<uint64_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), flow_count);
    EXPECT_EQ(*distinct.rbegin() - *distinct.begin() + 1, flow_count) << "ids are not consecutive";
    EXPECT_EQ(dir.ReadFile("state/proc-intel.event-id"), std::to_string(*distinct.rbegin()) + "\n");
}

// A signal ends a pause of the input and the linger; the plug-in still
// saves its state.
TEST_P(ReplaySignalTest, EndsAPauseAndTheLinger)
{
    for (bool in_linger : {false, true}) {
        SCOPED_TRACE(in_linger ? "linger" : "sleep line");
        auto replay = StartReplay(TestPluginArguments({"--linger", "3600"}));
        std::string events = TestPluginFlows(2) + "{\"status\": true}\n";
        ASSERT_TRUE(replay->Write(in_linger ? events : events + "{\"sleep\": 3600}\n", DeadlineIn(deadline)));
        if (in_linger)
            replay->CloseInput();
        ASSERT_TRUE(replay->WaitForOutput("{\"status\":", DeadlineIn(deadline))) << replay->Err();
        replay->Signal(GetParam());
        auto result = replay->Finish(DeadlineIn(deadline));
        EXPECT_EQ(result.exit_status, 128 + GetParam()) << result.Describe();
        EXPECT_EQ(SavedTestPluginState(), json::parse(R"({"flows": 2})"));
    }
}

// The events are a FIFO that no writer ever opens: the first signal ends the
// wait for one, within a stop's bound, and the plug-in saves its state.
TEST_P(ReplaySignalTest, EndsTheWaitForAFifoWriter)
{
    std::string conf = dir.WriteFile("intel.json", intel_conf);
    std::string fifo = dir.Path("events.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto replay = StartReplay(
        {"--plugin", PLUGIN_LIBRARY, "--conf", conf, "--state", dir.Path("state"), "--linger", "0", fifo});
    ASSERT_TRUE(replay->WaitForError("intel ready to process", DeadlineIn(deadline))) << replay->Err();
    // Written as the configuration was loaded: from now on only the stop
    // writes it.
    std::filesystem::remove(dir.Path("state/proc-intel.event-id"));
    StopWithinBound(*replay, GetParam());

    ASSERT_TRUE(dir.Exists("state/proc-intel.event-id"));
    std::string saved = dir.ReadFile("state/proc-intel.event-id");
    EXPECT_TRUE(IsDecimalLine(saved)) << saved;
}

// The output or the log is a FIFO that no reader ever opens: the first signal
// ends the wait for one, before the plug-in is loaded.
TEST_P(ReplaySignalTest, EndsTheWaitForAReaderOfTheOutput)
{
    for (const char *option : {"--output", "--log"}) {
        SCOPED_TRACE(option);
        std::string fifo = dir.Path(std::string(option + 2) + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        auto replay = StartReplay(TestPluginArguments({option, fifo}));
        ASSERT_TRUE(replay->WaitForError(fifo + ": a FIFO without a reader: waiting for one\n", DeadlineIn(deadline)))
            << replay->Err();
        replay->Signal(GetParam());
        bool stopped = replay->WaitForExit(DeadlineIn(stop_bound));
        auto result = replay->Finish(DeadlineIn(deadline));

        ASSERT_TRUE(stopped) << "still running " << stop_bound.count() << " s after the signal: " << result.err;
        EXPECT_EQ(result.exit_status, 128 + GetParam()) << result.Describe();
        EXPECT_NE(result.err.find("velbord-replay: " + SignalName({GetParam(), 0}) +
                                  ": stopped while waiting for a reader of " + fifo + "; the plug-in was not loaded\n"),
                  std::string::npos)
            << result.err;
        EXPECT_FALSE(dir.Exists("state/test-plugin.json"));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ReplaySignalTest, ::testing::ValuesIn(stop_signals), SignalName);

// A signal while a wide line is parsed (a list of 15 million strings, 60 MB,
// which builds little and takes about a second to parse): the parse is cut
// short, and the replay stops the plug-in normally and reports no line.
// Blank lines follow, more than a pipe holds: once they are written, the
// wide line has been read and handed to a parser.
TEST_F(ReplayStopTest, EndsTheParseOfAWideLine)
{
    std::string events = TestPluginFlows(1) + R"({"event": "flow_new", "flow": {"digest": 2, "tags": ["a")";
    for (size_t element = 1; element < 15000000; element++)
        events += R"(,"a")";
    events += "]}}\n{\"sleep\": 3600}\n";
    for (int blank = 0; blank < 4096; blank++)
        events += std::string(1023, ' ') + "\n";
    auto replay = StartReplay(TestPluginArguments({"--linger", "3600"}));
    ASSERT_TRUE(replay->Write(events, DeadlineIn(deadline))) << replay->Err();
    ASSERT_TRUE(replay->WaitForOutput("\"sink\"", DeadlineIn(deadline))) << replay->Err();
    replay->Signal(SIGTERM);
    auto result = replay->Finish(DeadlineIn(deadline));
    EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.Describe();
    EXPECT_NE(result.err.find("SIGTERM: stopping"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("velbord-replay: line"), std::string::npos) << result.err;
    EXPECT_GE(SavedTestPluginState()["flows"].get<unsigned>(), 1u);
}

// Indicators that take long to rule a flow out (each a long chain of
// comparisons that never holds), and one that reports every flow to port 23.
std::string SlowIndicatorsConf()
{
    constexpr int slow_indicators = 40, comparisons = 1000;
    std::string chain = "other_port == 1000";
    for (int port = 1001; port < 1000 + comparisons; port++)
        chain += " || other_port == " + std::to_string(port);
    json conf = json::parse(R"({"indicators": {"telnet": {"indicator_driver": "custom",
        "criteria": {"flow_expr": "other_port == 23"}, "proc_targets": ["audit"]}}})");
    for (int index = 0; index < slow_indicators; index++)
        conf["indicators"]["slow" + std::to_string(index)] = {
            {"indicator_driver", "custom"}, {"criteria", {{"flow_expr", chain}}}, {"proc_targets", {"audit"}}};
    return conf.dump();
}

// The count of "stop: N queued flow(s) not evaluated", when the log has it.
std::optional<uint64_t> NotEvaluatedCount(const std::string &err)
{
    const std::string start = "\nproc-intel: stop: ", end = " queued flow(s) not evaluated\n";
    const size_t from = err.find(start);
    if (from == std::string::npos)
        return std::nullopt;
    const size_t digits = from + start.size();
    const size_t to = err.find(end, digits);
    if (to == std::string::npos || !IsDecimalLine(err.substr(digits, to - digits) + "\n"))
        return std::nullopt;
    return std::stoull(err.substr(digits, to - digits));
}

// A backlog far larger than the plug-in can evaluate within its stop's
// bound: the stop still ends within it, the flows left are counted, and each
// flow is either output or counted. Nothing promises that all are evaluated.
TEST_F(ReplayStopTest, ABacklogStopEndsWithinItsBoundAndCountsTheFlowsLeft)
{
    constexpr unsigned flow_count = 100000;
    std::string conf = dir.WriteFile("slow.json", SlowIndicatorsConf());
    auto replay = StartReplay(
        {"--plugin", PLUGIN_LIBRARY, "--conf", conf, "--state", dir.Path("state"), "--linger", "3600"});
    ASSERT_TRUE(replay->Write(TelnetFlows(flow_count) + "{\"status\": true}\n", DeadlineIn(deadline)));
    // Every flow is queued once the status line is out.
    ASSERT_TRUE(replay->WaitForOutput("{\"status\":", DeadlineIn(deadline))) << replay->Err();
    auto result = StopWithinBound(*replay, SIGTERM);
    auto not_evaluated = NotEvaluatedCount(result.err);
    ASSERT_TRUE(not_evaluated) << result.err;
    EXPECT_GT(*not_evaluated, 0u);
    std::set<std::string> output;
    for (const auto &line : LinesWith(ParseJsonLines(result.out), "processor"))
        output.insert(line["digest"].get<std::string>());
    EXPECT_EQ(output.size() + *not_evaluated, flow_count);
    std::vector<uint64_t> ids = EventIds(result.out);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(dir.ReadFile("state/proc-intel.event-id"),
              std::to_string(*std::max_element(ids.begin(), ids.end())) + "\n");
}

// A second signal ends the replay at once, even while the first stop waits
// for an output no one reads, without the state the plug-in saves at its end.
TEST_F(ReplayStopTest, SecondSignalExitsAtOnce)
{
    auto replay = StartReplay(TestPluginArguments({"--linger", "0"}));
    replay->PauseOutput(true);
    // Far more output than a pipe holds.
    ASSERT_TRUE(replay->Write(TestPluginFlows(3000), DeadlineIn(deadline)));
    // The input is read ahead: only once the output is full is the plug-in
    // surely stuck with flows still to report.
    ASSERT_TRUE(replay->WaitForFullOutput(DeadlineIn(deadline)));
    replay->Signal(SIGTERM);
    ASSERT_TRUE(replay->WaitForError("SIGTERM: stopping", DeadlineIn(deadline))) << replay->Err();
    replay->Signal(SIGTERM);
    ASSERT_TRUE(replay->WaitForExit(DeadlineIn(deadline))) << replay->Err();
    auto result = replay->Finish(DeadlineIn(deadline));
    EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.Describe();
    EXPECT_FALSE(dir.Exists("state/test-plugin.json"));
}

// Where a reader takes no output: standard output, a pipe the test never
// reads, or a FIFO it opens and never reads, as --output or --log.
struct UnreadOutput {
    const char *name;
    const char *option;  // nullptr: standard output
};

void PrintTo(const UnreadOutput &unread, std::ostream *out)
{
    *out << unread.name;
}

const UnreadOutput unread_outputs[] = {
    {"standard_output", nullptr},
    {"output_fifo", "--output"},
    {"log_fifo", "--log"},
};

class ReplayUnreadOutputTest : public ReplayStopTest, public ::testing::WithParamInterface<UnreadOutput>
{
protected:
    ~ReplayUnreadOutputTest() override
    {
        if (fifo_reader >= 0)
            close(fifo_reader);
    }

    // The FIFO, with the test's reading end open and never read.
    std::string OpenUnreadFifo()
    {
        std::string fifo = dir.Path("unread.fifo");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fifo_reader, 0) << fifo;
        return fifo;
    }

    // The intel plug-in with an intel cache file, which only its stop writes.
    std::string CachedConf()
    {
        json conf = json::parse(intel_conf);
        conf["indicators"]["telnet"]["cache"] = {
            {"flow_keys", {"other_ip"}}, {"max_size", 10}, {"filename", dir.Path("state/telnet.cache")}};
        return dir.WriteFile("cached.json", conf.dump());
    }

    // Whether the option names the output left unread.
    static bool Unread(std::string_view option)
    {
        return GetParam().option != nullptr && GetParam().option == option;
    }

    int fifo_reader = -1;
};

// A reader that takes nothing cannot hold the first stop: a write that makes
// no progress for its bound after the signal gives up, the rest of that
// output is dropped and counted, and the plug-in stops normally and saves its
// state: the event id of this run's intel and the intel cache file.
TEST_P(ReplayUnreadOutputTest, CannotHoldTheFirstStop)
{
    constexpr unsigned flow_count = 20000;
    std::vector<std::string> arguments{"--plugin", PLUGIN_LIBRARY, "--conf", CachedConf(), "--state", dir.Path("state"),
                                       "--linger", "3600"};
    std::string unread_path = "standard output";
    if (GetParam().option) {
        unread_path = OpenUnreadFifo();
        arguments.insert(arguments.end(), {GetParam().option, unread_path});
    }
    // A few debug lines for every flow fill the log; the output goes to a
    // file, which no wait for the FIFO leaves unread.
    if (Unread("--log"))
        arguments.insert(arguments.end(), {"--debug", "--verbosity", "2", "--output", dir.Path("out.jsonl")});
    auto replay = StartReplay(arguments);
    replay->PauseOutput(GetParam().option == nullptr);
    ASSERT_TRUE(replay->Write(TelnetFlows(flow_count), DeadlineIn(deadline)));
    const bool full = GetParam().option ? WaitForFullPipe(fifo_reader, DeadlineIn(deadline))
                                        : replay->WaitForFullOutput(DeadlineIn(deadline));
    ASSERT_TRUE(full) << replay->Err();
    // From now on written by the stop, or by a reservation of ids ahead.
    std::filesystem::remove(dir.Path("state/proc-intel.event-id"));
    ASSERT_FALSE(dir.Exists("state/telnet.cache"));
    auto result = StopWithinBound(*replay, SIGTERM);
    const std::string dropped = "velbord-replay: " + unread_path + ": its reader took nothing for 2 s after the stop: ";
    const size_t at = result.err.find(dropped);
    ASSERT_NE(at, std::string::npos) << result.err;
    const unsigned long not_written = std::stoul(result.err.substr(at + dropped.size()));
    EXPECT_GT(not_written, 0u);
    EXPECT_NE(result.err.find(dropped + std::to_string(not_written) + " line(s) not written\n"), std::string::npos)
        << result.err;
    // The saved id covers every id handed out, those of the lines dropped
    // too; a line the writer gave up in may be cut.
    std::string output = Unread("--output") ? ReadFifoToEnd(fifo_reader, DeadlineIn(deadline))
                         : Unread("--log")  ? dir.ReadFile("out.jsonl")
                                            : result.out;
    output.erase(output.find_last_of('\n') + 1);
    const std::vector<uint64_t> ids = EventIds(output);
    ASSERT_FALSE(ids.empty());
    ASSERT_TRUE(dir.Exists("state/proc-intel.event-id"));
    std::string saved_id = dir.ReadFile("state/proc-intel.event-id");
    ASSERT_TRUE(IsDecimalLine(saved_id)) << saved_id;
    EXPECT_GE(std::stoull(saved_id), *std::max_element(ids.begin(), ids.end()));
    EXPECT_TRUE(dir.Exists("state/telnet.cache"));
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReplayUnreadOutputTest, ::testing::ValuesIn(unread_outputs),
                         [](const auto &info) { return std::string(info.param.name); });

// The output's reader went away: the replay does not die of SIGPIPE, stops
// without waiting for more input, and names the output.
TEST_F(ReplayStopTest, ClosedOutputPipeExitsWithStatusOne)
{
    auto replay = StartReplay(TestPluginArguments({"--linger", "0"}));
    replay->CloseOutput();
    // The first flow's output fails: the lines after it may be left unread.
    replay->Write(TestPluginFlows(10), DeadlineIn(deadline));
    auto result = replay->Finish(DeadlineIn(deadline));
    EXPECT_EQ(result.exit_status, 1) << result.Describe();
    EXPECT_NE(result.err.find("velbord-replay: writing the output failed: standard output: Broken pipe"),
              std::string::npos)
        << result.err;
    EXPECT_GE(SavedTestPluginState()["flows"].get<unsigned>(), 1u);
}

struct WriterFailure {
    const char *name;
    std::vector<std::string> options;  // {dir} stands for the test's directory
    const char *message;
};

void PrintTo(const WriterFailure &failure, std::ostream *out)
{
    *out << failure.name;
}

const WriterFailure writer_failures[] = {
    {"output_device_full", {"--output", "/dev/full"}, "writing the output failed: /dev/full: No space left on device"},
    {"log_device_full", {"--log", "/dev/full"}, "writing the output failed: /dev/full: No space left on device"},
    {"output_in_missing_directory",
     {"--output", "{dir}/nonexistent/out.jsonl"},
     "{dir}/nonexistent/out.jsonl: cannot create: No such file or directory"},
    {"log_in_missing_directory",
     {"--log", "{dir}/nonexistent/replay.log"},
     "{dir}/nonexistent/replay.log: cannot create: No such file or directory"},
};

std::string WithDirectory(std::string text, const std::string &directory)
{
    if (auto at = text.find("{dir}"); at != std::string::npos)
        text.replace(at, 5, directory);
    return text;
}

class ReplayWriterFailureTest : public ReplayStopTest, public ::testing::WithParamInterface<WriterFailure>
{
};

TEST_P(ReplayWriterFailureTest, ExitsWithStatusOneNamingTheFile)
{
    const WriterFailure &failure = GetParam();
    std::vector<std::string> options{"--linger", "0"};
    for (const auto &option : failure.options)
        options.push_back(WithDirectory(option, dir.Path()));
    auto result = RunReplay(TestPluginArguments(options), TestPluginFlows(3) + "{\"status\": true}\n");
    EXPECT_EQ(result.exit_status, 1) << result.Describe();
    EXPECT_NE(result.err.find("velbord-replay: " + WithDirectory(failure.message, dir.Path())), std::string::npos)
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(Writers, ReplayWriterFailureTest, ::testing::ValuesIn(writer_failures),
                         [](const auto &info) { return std::string(info.param.name); });

// Option files the replay refuses, each given three ways.
struct BadOptionFile {
    const char *name;
    const char *message;  // what follows "FILE: "
};

void PrintTo(const BadOptionFile &bad, std::ostream *out)
{
    *out << bad.name;
}

const BadOptionFile bad_option_files[] = {
    {"nested", "line 1: nested deeper than 64 levels"},
    {"zero_device", "cannot open: not a regular file"},
    {"fifo", "cannot open: not a regular file"},
    {"directory", "cannot open: not a regular file"},
    {"too_large", "cannot open: larger than 16777216 bytes"},
    {"nul_byte", "line 2: NUL byte"},
    {"duplicate_key", "line 1: duplicate key \"tag\""},
    // A line comment ends at a carriage return too: what follows is JSON.
    {"nested_behind_cr_comment", "line 1: nested deeper than 64 levels"},
    {"duplicate_behind_cr_comment", "line 1: duplicate key \"tag\""},
    {"not_json", "not valid JSON: "},
    {"missing", "cannot open: No such file or directory"},
};

enum class Given { signatures_option, bootstrap_option, signatures_line };

const char *GivenName(Given given)
{
    static const char *const names[] = {"signatures_option", "bootstrap_option", "signatures_line"};
    return names[static_cast<int>(given)];
}

void PrintTo(Given given, std::ostream *out)
{
    *out << GivenName(given);
}

class ReplayBadOptionFileTest : public ReplayStopTest,
                                public ::testing::WithParamInterface<std::tuple<BadOptionFile, Given>>
{
protected:
    // The file for the case's name, made in the test's directory.
    std::string MakeFile(const std::string &name) const
    {
        if (name == "nested") {
            // About 600 KB: once parsed, copying or freeing it would overrun the stack.
            constexpr size_t depth = 100000;
            std::string definition;
            for (size_t level = 0; level < depth; level++)
                definition += "{\"a\":";
            definition += "1" + std::string(depth, '}');
            return dir.WriteFile("nested.json", "[{\"tag\": \"a\", \"definition\": " + definition + "}]");
        }
        if (name == "zero_device")
            return "/dev/zero";
        if (name == "fifo") {
            std::string path = dir.Path("fifo");
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
            return path;
        }
        if (name == "directory")
            return dir.Path();
        if (name == "too_large") {
            std::string path = dir.WriteFile("large.json", "[]");
            std::filesystem::resize_file(path, 16 * 1024 * 1024 + 1);
            return path;
        }
        if (name == "nul_byte")
            return dir.WriteFile("nul.json", std::string("[\n\0]", 4));
        if (name == "duplicate_key")
            return dir.WriteFile("duplicate.json", R"({"tag": "a", "tag": "b"})");
        if (name == "nested_behind_cr_comment")
            return dir.WriteFile("nested_cr.json", "[{\"tag\": \"a\", \"definition\": //\r" +
                                                       std::string(100000, '[') + std::string(100000, ']') + "\n}]");
        if (name == "duplicate_behind_cr_comment")
            return dir.WriteFile("duplicate_cr.json", "{\"tag\": \"a\", //\r\"tag\": \"b\"}");
        if (name == "not_json")
            return dir.WriteFile("broken.json", R"([{"tag": )");
        return dir.Path("nonexistent.json");
    }
};

TEST_P(ReplayBadOptionFileTest, ExitsWithStatusTwoNamingTheFile)
{
    const auto &[bad, given] = GetParam();
    std::string path = MakeFile(bad.name);
    std::string message = path + ": " + bad.message;
    ProcessResult result;
    switch (given) {
    case Given::signatures_option:
        result = RunReplay(TestPluginArguments({"--linger", "0", "--signatures", path}), "{\"poll\": true}\n");
        break;
    case Given::bootstrap_option:
        result = RunReplay(TestPluginArguments({"--linger", "0", "--bootstrap", path}), "{\"poll\": true}\n");
        break;
    case Given::signatures_line:
        result = RunReplay(TestPluginArguments({"--linger", "0"}), "{\"signatures\": " + json(path).dump() + "}\n");
        message = "line 1: signatures: " + message;
        break;
    }
    EXPECT_EQ(result.exit_status, 2) << result.Describe();
    EXPECT_NE(result.err.find("velbord-replay: " + message), std::string::npos) << result.err;
    if (given == Given::signatures_line)
        EXPECT_EQ(SavedTestPluginState(), json::parse(R"({"flows": 0})"));
    else
        EXPECT_EQ(result.out, "");
}

std::string BadOptionFileName(const ::testing::TestParamInfo<std::tuple<BadOptionFile, Given>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + GivenName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReplayBadOptionFileTest,
    ::testing::Combine(::testing::ValuesIn(bad_option_files),
                       ::testing::Values(Given::signatures_option, Given::bootstrap_option, Given::signatures_line)),
    BadOptionFileName);

// An --output or --log path that is one of the inputs, by its own path or
// through a link.
struct OutputOverInput {
    const char *name;
    const char *option;
    const char *input;  // "events", "conf" or "plugin"
    enum class By { same_path, symbolic_link, hard_link } by;
    const char *described;  // how the message names the input
};

void PrintTo(const OutputOverInput &over, std::ostream *out)
{
    *out << over.name;
}

const OutputOverInput outputs_over_inputs[] = {
    {"output_is_the_events", "--output", "events", OutputOverInput::By::same_path, "the events file"},
    {"output_links_to_the_events", "--output", "events", OutputOverInput::By::symbolic_link, "the events file"},
    {"output_is_a_hard_link_of_the_events", "--output", "events", OutputOverInput::By::hard_link, "the events file"},
    {"log_is_the_configuration", "--log", "conf", OutputOverInput::By::same_path, "the configuration"},
    {"log_links_to_the_plugin", "--log", "plugin", OutputOverInput::By::symbolic_link, "the plug-in"},
};

class ReplayOutputOverInputTest : public ReplayStopTest, public ::testing::WithParamInterface<OutputOverInput>
{
};

// Refused before anything is opened for writing: every input is left as it
// was, byte for byte, and the line names both files.
TEST_P(ReplayOutputOverInputTest, IsRefusedAndTruncatesNothing)
{
    const OutputOverInput &over = GetParam();
    // A copy of the plug-in: a fault here must not truncate the build's own.
    std::filesystem::copy_file(TEST_PLUGIN_LIBRARY, dir.Path("plugin.so"));
    dir.WriteFile("events.jsonl", TestPluginFlows(3));
    const std::map<std::string, std::string> input_files{
        {"events", "events.jsonl"}, {"conf", "test.json"}, {"plugin", "plugin.so"}};
    std::map<std::string, std::string> before;
    for (const auto &[input, file] : input_files)
        before[input] = dir.ReadFile(file);
    const std::string input = dir.Path(input_files.at(over.input));
    std::string output = input;
    if (over.by == OutputOverInput::By::symbolic_link)
        std::filesystem::create_symlink(input, output = dir.Path("link"));
    else if (over.by == OutputOverInput::By::hard_link)
        std::filesystem::create_hard_link(input, output = dir.Path("link"));

    auto result = RunReplay({"--plugin", dir.Path("plugin.so"), "--conf", test_conf, "--state", dir.Path("state"),
                             "--linger", "0", over.option, output, dir.Path("events.jsonl")});

    EXPECT_EQ(result.exit_status, 2) << result.Describe();
    EXPECT_EQ(result.err, "velbord-replay: " + std::string(over.option) + " " + output + " is " + over.described + " " +
                              input + ": refused, so that it is not overwritten; nothing was written\n");
    for (const auto &[input, file] : input_files)
        EXPECT_EQ(dir.ReadFile(file), before[input]) << input << " changed";
    EXPECT_FALSE(dir.Exists("state"));
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplayOutputOverInputTest, ::testing::ValuesIn(outputs_over_inputs),
                         [](const auto &info) { return std::string(info.param.name); });

// Without --linger the plug-in keeps running 2 seconds after the last line.
// The replay waits at least that long, so the bound cannot be missed by a
// slow machine.
TEST_F(ReplayStopTest, DefaultLingerIsTwoSeconds)
{
    auto started = std::chrono::steady_clock::now();
    auto result = RunReplay(TestPluginArguments(), "{\"status\": true}\n");
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(result.exit_status, 0) << result.Describe();
    EXPECT_GE(elapsed, 2s);
}

}  // namespace
