// The replay host's input side through the built program: long streams and
// large flow maps come out complete and in order, and lines that break the
// reader's bounds (NUL bytes, nesting, length, member widths) are refused.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/replay_runner.h"
#include "support/temp_dir.h"

namespace {

// Matches the replay host's bound on one line.
constexpr size_t max_line_length = 64 * 1024 * 1024;

std::string FlowLine(unsigned digest)
{
    return R"({"event": "flow_new", "flow": {"digest": )" + std::to_string(digest) + "}}\n";
}

std::string DigestText(unsigned digest)
{
    return vd_xxh64_to_string(digest);
}

// Sanitizer builds run the long inputs at a fraction of their length,
// still past every bound they cross: the same paths at many times the cost
// per flow. The plain build runs them whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool under_sanitizer = true;
#else
constexpr bool under_sanitizer = false;
#endif

// The digests of the sink lines, in the order they were written. Only lines
// that may be sink lines are parsed: the plug-in's own lines of a long
// stream, each holding a whole flow, would cost far more.
std::vector<std::string> SinkDigests(const ProcessResult &result)
{
    std::vector<std::string> digests;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(R"("sink":)") == std::string::npos)
            continue;
        json document = json::parse(line, nullptr, false);
        EXPECT_FALSE(document.is_discarded()) << "not a JSON line: " << line;
        if (document.is_object() && document.contains("sink"))
            digests.push_back(document["payload"]["digest"].get<std::string>());
    }
    return digests;
}

// Waits until the file holds text, or the deadline passes.
bool WaitForFileText(const std::string &path, const std::string &text, std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        std::ifstream file(path);
        std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (content.find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void WriteAll(int descriptor, const std::string &text)
{
    ASSERT_EQ(write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class ReplayInputTest : public ::testing::Test
{
protected:
    std::vector<std::string> Arguments(const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> arguments{"--linger", "0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return TestPluginArguments(conf, dir.Path("state"), arguments);
    }

    ProcessResult Replay(const std::string &events) const { return RunReplay(Arguments(), events, hang_deadline); }

    // Only against a hang: sanitizer builds run the long inputs slowly.
    static constexpr std::chrono::minutes hang_deadline{5};

    TempDir dir;
    std::string conf = dir.WriteFile("conf.json", "{}");
};

// Far more than a pipe or one read holds: every flow is handed in once, in
// the order of the lines.
TEST_F(ReplayInputTest, LongStreamComesOutCompleteAndInOrder)
{
    constexpr unsigned flow_count = under_sanitizer ? 50000 : 200000;  // 2.8 MB at the least
    std::string events;
    for (unsigned digest = 1; digest <= flow_count; digest++)
        events += FlowLine(digest);
    auto result = Replay(events);
    ASSERT_EQ(result.exit_status, 0) << result.Describe();
    auto digests = SinkDigests(result);
    ASSERT_EQ(digests.size(), flow_count);
    for (unsigned digest = 1; digest <= flow_count; digest++)
        ASSERT_EQ(digests[digest - 1], DigestText(digest)) << "sink line " << digest;
}

// One line holding a large map (read from a file): every flow of the map
// comes out, and the flow on the next line only after all of them.
TEST_F(ReplayInputTest, LargeFlowMapComesOutCompleteBeforeTheNextLine)
{
    // Even the smaller map costs more than all that may be read ahead.
    constexpr unsigned map_size = under_sanitizer ? 50000 : 100000;
    std::string map_line = R"({"event": "flow_stats", "buckets": 64, "flowmap": [)";
    for (unsigned digest = 1; digest <= map_size; digest++)
        map_line += (digest > 1 ? ", " : "") + std::string(R"({"digest": )") + std::to_string(digest) + "}";
    map_line += "]}\n";
    std::string events = dir.WriteFile("events.jsonl", map_line + FlowLine(map_size + 1));
    auto result = RunReplay(Arguments({events}), "", hang_deadline);
    ASSERT_EQ(result.exit_status, 0) << result.Describe();
    auto digests = SinkDigests(result);
    ASSERT_EQ(digests.size(), map_size + 1);
    EXPECT_EQ(digests.back(), DigestText(map_size + 1));
    std::set<std::string> from_map(digests.begin(), digests.end() - 1);
    EXPECT_EQ(from_map.size(), map_size);
    EXPECT_TRUE(from_map.contains(DigestText(1)));
    EXPECT_TRUE(from_map.contains(DigestText(map_size)));
}

// Map lines of consecutive digests from first: count lines of flows each.
std::vector<std::vector<unsigned>> MapLineDigests(unsigned first, size_t count, size_t flows)
{
    std::vector<std::vector<unsigned>> lines(count);
    for (auto &line : lines) {
        for (size_t index = 0; index < flows; index++)
            line.push_back(first++);
    }
    return lines;
}

std::string MapLine(const std::vector<unsigned> &digests, unsigned buckets)
{
    std::string line = R"({"event": "flow_stats", "buckets": )" + std::to_string(buckets) + R"(, "flowmap": [)";
    for (size_t index = 0; index < digests.size(); index++)
        line += (index ? ", " : "") + std::string(R"({"digest": )") + std::to_string(digests[index]) + "}";
    return line + "]}\n";
}

// Maps of many small flows (each line builds megabytes of flows, and a few
// of them more than may be parsed ahead) between runs of single flows:
// every line's flows come out before the next line's.
TEST_F(ReplayInputTest, FlowMapsAndFlowsComeOutInTheOrderOfTheirLines)
{
    constexpr size_t map_lines = under_sanitizer ? 20 : 40, map_flows = 3000, flows_between = 50;
    std::vector<std::vector<unsigned>> lines;
    std::string events;
    unsigned next = 1;
    for (size_t map = 0; map < map_lines; map++) {
        lines.push_back(MapLineDigests(next, 1, map_flows)[0]);
        events += MapLine(lines.back(), 256);
        next += map_flows;
        for (size_t index = 0; index < flows_between; index++) {
            lines.push_back({next});
            events += FlowLine(next++);
        }
    }
    auto result = RunReplay(Arguments({dir.WriteFile("events.jsonl", events)}), "", hang_deadline);
    ASSERT_EQ(result.exit_status, 0) << result.Describe();
    auto digests = SinkDigests(result);
    ASSERT_EQ(digests.size(), map_lines * (map_flows + flows_between));
    auto out = digests.begin();
    for (size_t number = 0; number < lines.size(); number++) {
        std::set<std::string> expected, handed_in(out, out + static_cast<long>(lines[number].size()));
        for (unsigned digest : lines[number])
            expected.insert(DigestText(digest));
        ASSERT_EQ(handed_in, expected) << "line " << number + 1;
        out += static_cast<long>(lines[number].size());
    }
}

// Each line is small, but its map has the most buckets a line may ask for,
// which take megabytes once built: only the map of the line being handed
// in may exist (300 of them built at once took 2.3 GB). The peak is read
// once the last map is handed in, while the replay waits for more input.
TEST_F(ReplayInputTest, MapsOfManyBucketsAreNotBuiltAhead)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory hides the replay host's";
#endif
    constexpr size_t map_lines = 300, map_flows = 18;
    std::string events;
    for (const auto &map : MapLineDigests(1, map_lines, map_flows))
        events += MapLine(map, 65536);
    auto replay = StartReplay(Arguments());
    auto deadline = DeadlineIn(hang_deadline);
    ASSERT_TRUE(replay->Write(events, deadline)) << replay->Err();
    ASSERT_TRUE(replay->WaitForOutput(DigestText(map_lines * map_flows), deadline)) << replay->Err();
    long peak_kib = replay->PeakResidentKib();
    replay->CloseInput();
    auto result = replay->Finish(deadline);
    ASSERT_EQ(result.exit_status, 0) << result.Describe();
    EXPECT_EQ(SinkDigests(result).size(), map_lines * map_flows);
    constexpr long max_peak_kib = 256 * 1024;
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, max_peak_kib);
}

std::string FlowWithUrl(unsigned digest, size_t url_length)
{
    return R"({"event": "flow_new", "flow": {"digest": )" + std::to_string(digest) + R"(, "http_url": ")" +
           std::string(url_length, 'u') + "\"}}\n";
}

// The lines handed in first keep more than the read-ahead's bound between
// them (80 MiB of flows), then a long pause: while it lasts, the lines
// after it are read and parsed ahead, all 40 MiB of them, as they keep less
// than the bound, and their text is let go. Were the cost of a line kept
// once it is handed in, the read-ahead would stay full for good: only the
// line next in turn would be parsed, and the input would be read no further
// than the bound on its text (16 MiB).
TEST_F(ReplayInputTest, LinesHandedInGiveBackWhatTheyCostAhead)
{
    constexpr unsigned costly_lines = 10, lines_after = 136;
    std::string before_pause, after_pause;
    for (unsigned digest = 1; digest <= costly_lines; digest++)
        before_pause += FlowWithUrl(digest, 8 * 1024 * 1024);
    for (unsigned digest = 101; digest <= 100 + lines_after; digest++)
        after_pause += FlowWithUrl(digest, 300 * 1024);

    auto replay = StartReplay(Arguments());
    auto deadline = DeadlineIn(hang_deadline);
    ASSERT_TRUE(replay->Write(before_pause + "{\"sleep\": 3600}\n", deadline)) << replay->Err();
    ASSERT_TRUE(replay->WaitForOutput(DigestText(costly_lines), deadline)) << replay->Err();
    // Far beyond what the pipe and the bound on text hold.
    EXPECT_TRUE(replay->Write(after_pause, deadline)) << "the input is no longer read ahead";
    replay->Signal(SIGTERM);
    auto result = replay->Finish(deadline);
    EXPECT_EQ(result.exit_status, 143) << result.Describe();
    EXPECT_EQ(SinkDigests(result).size(), costly_lines);
}

// The input of a read-ahead case: lines of one shape, written to a file.
struct ReadAheadInput {
    const char *name;
    size_t lines;
    std::string (*line)(size_t index);
};

// About 8 MiB of maps of tiny flows: their text is small, their flows are not
// (each takes more than a kilobyte).
std::string MapOfTinyFlows(size_t index)
{
    constexpr unsigned flows = 10000;
    return MapLine(MapLineDigests(static_cast<unsigned>(index * flows + 1), 1, flows)[0], 1);
}

// 2 MiB lines, few of which fit in the text read ahead.
std::string FlowWithLongUrl(size_t index)
{
    return R"({"event": "flow_new", "flow": {"digest": )" + std::to_string(index + 1) + R"(, "http_url": ")" +
           std::string(2 * 1024 * 1024, 'u') + "\"}}\n";
}

// 1 MiB lines of short strings in lists (protocols, tags, a digest
// history): each builds far more than its text.
std::string FlowWithLongLists(size_t index)
{
    const char *members[] = {"ssl_alpn", "tags", "digest_prev"};
    std::string line = R"({"event": "flow_new", "flow": {"digest": )" + std::to_string(index + 1) + R"(, ")" +
                       members[index % 3] + R"(": [)";
    for (size_t element = 0; line.size() < 1024 * 1024; element++)
        line += (element ? R"(,")" : R"(")") + DigestText(static_cast<unsigned>(element)) + "\"";
    return line + "]}}\n";
}

// 1 MiB lines of distinct 1,000-byte strings in one of the lists of strings:
// what the flows keep is nearly all text. Had the text of that list gone
// uncharged, the read-ahead would hold nearly all the input read, 200 MiB,
// by the first flow after the pause.
template <size_t list> std::string FlowWithLongTexts(size_t index)
{
    const char *members[] = {"tags", "ssl_alpn", "ssl_alpn_server"};
    std::string line = R"({"event": "flow_new", "flow": {"digest": )" + std::to_string(index + 1) + R"(, ")" +
                       members[list] + R"(": [)";
    for (size_t element = 0; line.size() < 1024 * 1024; element++)
        line += (element ? R"(,")" : R"(")") + DigestText(static_cast<unsigned>(element)) + std::string(984, 't') + '"';
    return line + "]}}\n";
}

// 3 MiB lines holding a list of 1.5 million numbers, built as a document
// (about 48 MiB, nearly all of it the list's slots) and let go once the
// flow's set of risks is made of it: lines that keep nothing, each of which
// builds nearly the bound while it is parsed. Had the slots gone
// uncharged, every parser would build one at once.
std::string FlowWithLongNumberList(size_t index)
{
    std::string line = R"({"event": "flow_new", "flow": {"digest": )" + std::to_string(index + 1) + R"(, "risks": [0)";
    for (size_t element = 1; element < 1500000; element++)
        line += ",0";
    return line + "]}}\n";
}

const ReadAheadInput read_ahead_inputs[] = {
    {"maps_of_tiny_flows", 48, MapOfTinyFlows},
    {"long_lines", 300, FlowWithLongUrl},
    {"long_lists_of_strings", 120, FlowWithLongLists},
    {"long_texts_in_tags", 200, FlowWithLongTexts<0>},
    {"long_texts_in_ssl_alpn", 200, FlowWithLongTexts<1>},
    {"long_texts_in_ssl_alpn_server", 200, FlowWithLongTexts<2>},
    {"long_lists_of_numbers", 40, FlowWithLongNumberList},
};

void PrintTo(const ReadAheadInput &input, std::ostream *out)
{
    *out << input.name;
}

class ReplayReadAheadTest : public ReplayInputTest, public ::testing::WithParamInterface<ReadAheadInput>
{
protected:
    // The peak of a replay that has handed in nothing but a status line.
    long IdlePeakKib()
    {
        auto replay = StartReplay(Arguments());
        auto deadline = DeadlineIn(hang_deadline);
        EXPECT_TRUE(replay->Write("{\"status\": true}\n", deadline));
        EXPECT_TRUE(replay->WaitForOutput("\"status\"", deadline)) << replay->Err();
        long peak_kib = replay->PeakResidentKib();
        replay->CloseInput();
        replay->Finish(deadline);
        return peak_kib;
    }
};

// While the first line sleeps, nothing is handed in and only the read-ahead
// fills: its peak, read as the first flow after the sleep is handed in, stays
// within twice the bound on what parsing builds above an idle replay (the
// text read ahead has a smaller bound of its own). Each input fills the read
// ahead through one charge: the flows made, the text read, the values of
// long lists; each took hundreds of megabytes when it was not charged.
TEST_P(ReplayReadAheadTest, StaysWithinItsBoundWhileNothingIsHandedIn)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory hides the replay host's";
#endif
    const ReadAheadInput &input = GetParam();
    std::string events = dir.Path("events.jsonl");
    {
        std::ofstream file(events, std::ios::binary);
        file << "{\"sleep\": 3}\n";
        for (size_t index = 0; index < input.lines; index++)
            file << input.line(index);
        ASSERT_TRUE(file.good());
    }
    long idle_kib = IdlePeakKib();
    auto replay = StartReplay(Arguments({events}));
    auto deadline = DeadlineIn(hang_deadline);
    ASSERT_TRUE(replay->WaitForOutput("\"sink\"", deadline)) << replay->Err();
    long peak_kib = replay->PeakResidentKib();
    replay->Signal(SIGTERM);
    auto result = replay->Finish(deadline);
    EXPECT_EQ(result.exit_status, 143) << result.Describe();

    // Matches the replay host's bound on what is parsed ahead.
    constexpr long max_cost_ahead_kib = 64 * 1024;
    EXPECT_GT(idle_kib, 0);
    EXPECT_LT(peak_kib - idle_kib, 2 * max_cost_ahead_kib) << "idle " << idle_kib << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Inputs, ReplayReadAheadTest, ::testing::ValuesIn(read_ahead_inputs),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusedLine {
    const char *name;
    std::string line;
    const char *message;  // what follows "line 2: " in the error
};

std::string Nested(size_t depth)
{
    return R"({"event": "flow_new", "flow": {"tags": )" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

const RefusedLine refused_lines[] = {
    {"nul_after_object", std::string(R"({"poll": true})") + '\0', "NUL byte"},
    {"nul_alone", std::string(1, '\0'), "NUL byte"},
    {"nul_inside_text", std::string(R"({"signatures": "a)") + '\0' + R"(b"})", "NUL byte"},
    {"nested_too_deep", Nested(63), "nested deeper than 64 levels"},
    // Deep enough to exhaust the stack if it were ever built as a value.
    {"nested_far_too_deep", Nested(1000000), "nested deeper than 64 levels"},
    {"repeated_member_in_map",
     R"({"event": "flow_new", "flowmap": [{"digest": 1}, {"digest": 2, "origin": 1, "origin": 2}]})",
     "origin: member given twice"},
    // Flows are read while their line is parsed, yet a line's error is the
    // one a reading of the whole line finds first: the text's own, then the
    // line's members, then the flows in order, each by its members' names.
    {"text_error_after_a_bad_member", R"({"event": "flow_new", "flow": {"ip_version": 300}, "x": })",
     "not valid JSON"},
    {"repeated_member_after_a_bad_flow",
     R"({"event": "flow_new", "flowmap": [{"ip_version": 300}, {"digest": 2, "digest": 3}]})",
     "digest: member given twice"},
    {"first_member_by_name", R"({"event": "flow_new", "flow": {"tags": 5, "digest": "zz"}})",
     R"(flow.digest: expected 16 hexadecimal digits, got "zz")"},
    {"kind_before_its_flows", R"({"flowmap": [{"ip_version": 300}], "event": "bogus"})",
     R"(event: unknown processor event "bogus")"},
    {"buckets_before_the_flows", R"({"flowmap": [{"ip_version": 300}], "buckets": 0, "event": "flow_new"})",
     "buckets: 0 is out of range 1..65536"},
    {"bad_flow_before_a_repeated_digest",
     R"({"event": "flow_new", "flowmap": [{"digest": 1}, {"ip_version": 300}, {"digest": 1}]})",
     "flowmap[1].ip_version: 300 is out of range 0..255"},
    {"repeated_digest_before_a_bad_flow",
     R"({"event": "flow_new", "flowmap": [{"digest": 1}, {"digest": 1}, {"ip_version": 300}]})",
     "flowmap[1].digest: repeats the digest of flowmap[0]"},
    {"element_of_a_map_not_an_object", R"({"event": "flow_new", "flowmap": [{"digest": 1}, [2]]})",
     "flowmap[1]: expected an object, got array"},
    // A list inside the map ends where its own "]" is, not the map: the
    // members after the map are read as the line's.
    {"list_in_a_map_before_a_member", R"({"event": "flow_new", "flowmap": [[1]], "buckets": 0})",
     "buckets: 0 is out of range 1..65536"},
    {"list_in_a_map_before_a_flow", R"({"event": "flow_new", "flowmap": [[[1], 2], {"digest": 1}], "buckets": 2})",
     "flowmap[0]: expected an object, got array"},
    {"element_of_a_string_list", R"({"event": "flow_new", "flow": {"ssl_alpn": ["h2", ["h3"], 3]}})",
     "flow.ssl_alpn[1]: expected a string, got array"},
    // After the first failure the elements of a list are passed over, yet
    // the text after them is still checked.
    {"first_of_many_bad_elements", R"({"event": "flow_new", "flow": {"tags": [0, [1], {"a": 2}, null, "t"]}})",
     "flow.tags[0]: expected a string, got number"},
    {"first_of_many_bad_flows", R"({"event": "flow_new", "flowmap": [0, [1], {"ip_version": 300}, "f", {}]})",
     "flowmap[0]: expected an object, got number"},
    {"repeated_member_after_bad_elements", R"({"event": "flow_new", "flowmap": [0, 1, {"digest": 2, "digest": 3}]})",
     "digest: member given twice"},
    {"bad_text_after_bad_elements", R"({"event": "flow_new", "flow": {"tags": [0, 1, 2}})", "not valid JSON"},
    // A member the flow does not know: the first by name is reported, and
    // one given twice is refused as any member given twice.
    {"first_unknown_member_by_name", R"({"event": "flow_new", "flow": {"zz": 0, "kk": 0, "ip_version": 300}})",
     "flow.ip_version: 300 is out of range 0..255"},
    {"unknown_member_before_a_known_one", R"({"event": "flow_new", "flow": {"zz": 0, "kk": [1], "origin": 1}})",
     "flow.kk: unknown member"},
    {"repeated_unknown_member", R"({"event": "flow_new", "flow": {"k0": 0, "k1": {}, "k2": [], "k1": 1}})",
     "k1: member given twice"},
    {"repeated_unknown_member_in_a_map",
     R"({"event": "flow_new", "flowmap": [{"digest": 1}, {"zz": 1, "digest": 2, "zz": 2}]})", "zz: member given twice"},
    {"flow_of_another_kind", R"({"sleep": 1, "flow": {"digest": 1}})", R"(flow: unknown member of a "sleep" line)"},
};

void PrintTo(const RefusedLine &line, std::ostream *out)
{
    *out << line.name;
}

class ReplayRefusedLineTest : public ReplayInputTest, public ::testing::WithParamInterface<RefusedLine>
{
};

// The first line is handed in, the refused one and those after it are not.
TEST_P(ReplayRefusedLineTest, StopsNamingTheLine)
{
    const RefusedLine &refused = GetParam();
    auto result = Replay(FlowLine(1) + refused.line + "\n" + FlowLine(3));
    EXPECT_EQ(result.exit_status, 2) << result.Describe();
    EXPECT_NE(result.err.find(std::string("line 2: ") + refused.message), std::string::npos) << result.err;
    EXPECT_EQ(SinkDigests(result), std::vector<std::string>{DigestText(1)});
}

INSTANTIATE_TEST_SUITE_P(Lines, ReplayRefusedLineTest, ::testing::ValuesIn(refused_lines),
                         [](const auto &info) { return std::string(info.param.name); });

// The line object and the flow take two levels, the lists the other 62:
// the line is parsed and refused by the member, not by its depth.
TEST_F(ReplayInputTest, NestingAtTheBoundReachesTheMemberCheck)
{
    auto result = Replay(FlowLine(1) + Nested(62) + "\n");
    EXPECT_EQ(result.exit_status, 2) << result.Describe();
    EXPECT_NE(result.err.find("line 2: flow.tags[0]: expected a string"), std::string::npos) << result.err;
}

// A line of exactly the bound is read whole across many reads; one byte
// more is refused before it is buffered.
TEST_F(ReplayInputTest, LineLengthBound)
{
    const std::string head = R"({"sleep": 0)";
    std::string longest = head + std::string(max_line_length - head.size() - 1, ' ') + "}";
    auto accepted = Replay(FlowLine(1) + longest + "\n" + FlowLine(2));
    EXPECT_EQ(accepted.exit_status, 0) << accepted.Describe();
    EXPECT_EQ(SinkDigests(accepted), (std::vector<std::string>{DigestText(1), DigestText(2)}));

    longest.insert(head.size(), " ");
    auto refused = Replay(FlowLine(1) + longest + "\n" + FlowLine(2));
    EXPECT_EQ(refused.exit_status, 2) << refused.Describe();
    EXPECT_NE(refused.err.find("line 2: longer than 67108864 bytes"), std::string::npos) << refused.err;
    EXPECT_EQ(SinkDigests(refused), std::vector<std::string>{DigestText(1)});
}

// Events from a FIFO that stays open: a line is handed in as soon as it
// arrives, not held back for the lines after it, and a bad line ends the run
// though the input never ends.
TEST_F(ReplayInputTest, LinesArrivingSlowlyAreHandedInAtOnce)
{
    std::string fifo = dir.Path("events.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: neither this open nor the replay's waits for the other.
    int events = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(events, 0);
    std::string output = dir.Path("out.jsonl");
    WriteAll(events, FlowLine(1));
    auto running = std::async(std::launch::async, [&] {
        return RunReplay(Arguments({"--output", output, fifo}), "", std::chrono::seconds(20));
    });
    bool first_handed_in = WaitForFileText(output, DigestText(1), std::chrono::seconds(10));
    WriteAll(events, "{\"poll\": 7}\n");
    auto result = running.get();
    close(events);

    EXPECT_TRUE(first_handed_in);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 2) << result.Describe();
    EXPECT_NE(result.err.find("line 2: poll:"), std::string::npos) << result.err;
}

// Events from a FIFO whose writer opens it only once the replay is running:
// what it writes is handed in, and its close ends the input, also when it
// wrote nothing.
TEST_F(ReplayInputTest, FifoWriterArrivingLateIsReadToItsEnd)
{
    struct Writing {
        const char *name;
        std::string text;
        std::vector<unsigned> digests;  // handed in
    };
    const Writing writings[] = {
        {"three_lines", FlowLine(1) + FlowLine(2) + FlowLine(3), {1, 2, 3}},
        {"nothing", "", {}},
    };
    for (const Writing &writing : writings) {
        SCOPED_TRACE(writing.name);
        std::string fifo = dir.Path(std::string(writing.name) + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        auto replay = StartReplay(Arguments({fifo}));
        auto deadline = DeadlineIn(std::chrono::seconds(20));
        // The plug-in is created once the events are open.
        ASSERT_TRUE(replay->WaitForError(": created", deadline)) << replay->Err();
        // Without blocking: with no reader there, the open fails instead of waiting.
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0) << std::strerror(errno);
        if (!writing.text.empty())
            WriteAll(writer, writing.text);
        close(writer);
        auto result = replay->Finish(deadline);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0) << result.Describe();
        std::vector<std::string> expected;
        for (unsigned digest : writing.digests)
            expected.push_back(DigestText(digest));
        EXPECT_EQ(SinkDigests(result), expected);
    }
}

TEST_F(ReplayInputTest, DirectoryAsEventsIsRefused)
{
    auto result = RunReplay(Arguments({dir.Path()}));
    EXPECT_EQ(result.exit_status, 2) << result.Describe();
    EXPECT_NE(result.err.find("velbord-replay: " + dir.Path() + ": is a directory"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

// Whole-number decimals at the bounds of each member width: the last value
// that fits converts exactly, the first one past it is refused (converting
// it would be undefined).
struct BoundaryValue {
    const char *name;
    std::string flow;  // members of the flow
    bool accepted;
    const char *record_member;  // as the test plug-in reports it
    json record_value;
};

const BoundaryValue boundary_values[] = {
    {"u8_top", R"("ip_version": 255.0)", true, "ip_version", 255},
    {"u8_past_top", R"("ip_version": 256.0)", false, "ip_version", nullptr},
    {"u8_below_zero", R"("ip_version": -1.0)", false, "ip_version", nullptr},
    {"u8_zero", R"("ip_version": -0.0)", true, "ip_version", 0},
    {"u16_top", R"("lower_addr": "192.0.2.1", "lower_port": 65535.0)", true, "lower_addr", "192.0.2.1:65535"},
    {"u16_past_top", R"("lower_port": 65536.0)", false, "lower_port", nullptr},
    {"u16_below_zero", R"("lower_port": -1.0)", false, "lower_port", nullptr},
    {"u32_top", R"("gtp": {"lower_teid": 4294967295.0})", true, "gtp_lower_teid", 4294967295u},
    {"u32_past_top", R"("gtp": {"lower_teid": 4294967296.0})", false, "gtp.lower_teid", nullptr},
    // The largest double below 2^64; 2^64 itself does not fit.
    {"u64_top", R"("stats": {"lower_bytes": 18446744073709549568.0})", true, "lower_bytes",
     18446744073709549568u},
    {"u64_past_top", R"("stats": {"lower_bytes": 18446744073709551616.0})", false, "stats.lower_bytes", nullptr},
    {"i32_top", R"("risks": [2147483647.0])", true, "risks", json::array({2147483647})},
    {"i32_past_top", R"("risks": [2147483648.0])", false, "risks[0]", nullptr},
    {"i32_bottom", R"("risks": [-2147483648.0])", true, "risks", json::array({-2147483647 - 1})},
    {"i32_past_bottom", R"("risks": [-2147483649.0])", false, "risks[0]", nullptr},
};

void PrintTo(const BoundaryValue &value, std::ostream *out)
{
    *out << value.name;
}

class ReplayBoundaryValueTest : public ReplayInputTest, public ::testing::WithParamInterface<BoundaryValue>
{
};

TEST_P(ReplayBoundaryValueTest, ConvertsExactlyOrRefuses)
{
    const BoundaryValue &value = GetParam();
    auto result = Replay(R"({"event": "flow_new", "flow": {"digest": 1, )" + value.flow + "}}\n");
    if (!value.accepted) {
        EXPECT_EQ(result.exit_status, 2) << result.Describe();
        EXPECT_NE(result.err.find(std::string("line 1: flow.") + value.record_member + ": "), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("is out of range"), std::string::npos) << result.err;
        return;
    }
    ASSERT_EQ(result.exit_status, 0) << result.Describe();
    auto records = LinesWith(result.OutputLines(), "processor");
    ASSERT_EQ(records.size(), 1u) << result.out;
    EXPECT_EQ(records[0]["record"]["flow"][value.record_member], value.record_value);
}

INSTANTIATE_TEST_SUITE_P(Widths, ReplayBoundaryValueTest, ::testing::ValuesIn(boundary_values),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
