// Loading and reloading the configuration file, called as the worker calls
// it: which failures keep the set-up in force and which drop it, the
// default priorities and the order of the indicator list.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/plugin_fixture.h"

namespace {

using namespace std::string_literals;

constexpr const char *good_config = R"({
  "sink_targets": {"siem": {"sink": "sink-log", "channels": {"main": {}}}},
  "indicators": {
    "a": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23"}},
    "b": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 21"}}
  }
})";

// good_config with 100,000 nested objects under a key nobody reads, all on
// the first line.
std::string DeeplyNestedConfig()
{
    // Each round adds one opening of an object holding key k. With two rounds instead of 100,000
    // the value would read {"k": {"k": 1}}.
    std::string unread;
    for (int i = 0; i < 100000; i++)
        unread += "{\"k\": ";
    // The closing braces match the 100,000 openings one for one, so the text is well formed and
    // only its depth, far past 64, is at fault.
    unread += "1" + std::string(100000, '}');
    return "{\"unread\": " + unread + ", " + std::string(good_config).substr(1);
}

// A configuration file's text; nullptr: no file at all.
struct Content {
    // A null pointer marks a missing file; the ternary keeps it from reaching the std::string
    // constructor, which must not be given a null pointer.
    Content(const char *text) : present(text != nullptr), text(text != nullptr ? text : "") {}
    // Takes texts built at run time, such as the deep or oversized ones, and moves them in rather
    // than copying them again.
    Content(std::string text) : present(true), text(std::move(text)) {}

    // When false, the loop leaves the path to MakeSpecial instead of writing text there.
    bool present;
    std::string text;
};

// What replaces the file before a reload.
enum class Special {
    // With none, MakeSpecial only removes the path, which is how the missing-file case ends up
    // with no file at all.
    none,
    fifo,       // a FIFO nobody writes to
    directory,  // an empty directory
    device,     // a link to /dev/zero, which never ends
};

// Removes whatever is at the path first, since mkfifo, mkdir and symlink fail when it exists; a
// directory left by an earlier round is empty, so std::remove can take it away. A failing ASSERT
// here ends only this helper, not the calling test.
void MakeSpecial(const std::string &path, Special special)
{
    // The result is not checked: a path with nothing at it is the expected start of the
    // missing-file case.
    std::remove(path.c_str());
    switch (special) {
    case Special::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case Special::directory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
    case Special::device:
        // The link resolves to a character device, so following it finds no regular file.
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        break;
    case Special::none:
        break;
    }
}

// Calls the plug-in's Reload directly on the test thread, without its worker, so each test sees
// one load's outcome in the log and in the plug-in's members as soon as the call returns.
class ConfigLoaderTest : public PluginHostTest
{
protected:
    // The text written here is what the following Reload reads, so the two calls must stay in this
    // order.
    void Load(const std::string &text)
    {
        WriteConf(text);
        plugin.Reload();
    }

    // Lists tags in the order plugin.indicators holds them. The tests expect that order to be by
    // priority and, for equal priority, by tag, whatever order the file gives.
    std::vector<std::string> Order() const
    {
        std::vector<std::string> tags;
        for (const auto &[tag, indicator] : plugin.indicators)
            tags.push_back(tag);
        return tags;
    }

    // at() throws std::out_of_range for a tag that was not loaded, and Google Test reports the
    // uncaught exception as a failure of the test.
    unsigned Priority(const std::string &tag) const { return plugin.indicators_by_tag.at(tag)->priority; }

    PluginProbe plugin{"proc-intel", Params()};
};

// Every case first restores good_config, then replaces the file and reloads. It checks the logged
// message and, through keeps, whether a and b stay as they were or every indicator and data feed
// is dropped with its offline lines.
TEST_F(ConfigLoaderTest, ReloadFailures)
{
    const std::string path = ConfPath();
    struct Case {
        const char *name;
        Content file;
        std::string message;
        bool keeps;  // the indicators in force survive
        Special special = Special::none;
    };
    const std::string deep = DeeplyNestedConfig();
    // The s suffix makes a std::string that holds the NUL; adding a plain string literal would
    // stop at the NUL and lose it along with the trailing text.
    const std::string with_nul = good_config + "\0 trailing"s;
    // 16 * 1024 * 1024 spaces are exactly the 16777216 bytes of the bound, so with good_config in
    // front the file exceeds the bound by good_config's length.
    const std::string too_large = std::string(good_config) + std::string(16 * 1024 * 1024, ' ');
    // The parser ends a line comment at a carriage return as well as at a
    // line feed: what follows the CR is read as JSON and held to the rules.
    const std::string unread_head =
        R"({"indicators": {"x": {"indicator_driver": "custom", "criteria": {"flow_expr": "ip_protocol == 6"}, )"
        R"("proc_targets": ["p"], "unread": //)" "\r";
    const std::string deep_behind_cr = unread_head + std::string(100000, '[') + std::string(100000, ']') + "\n}}}";
    const std::string repeat_behind_cr = unread_head + R"(1, "score": 1, "score": 2)" "\n}}}";
    // Every case whose message begins "error loading configuration" keeps the indicators in force,
    // and every "invalid configuration" case drops them. A file that cannot be read or parsed
    // leaves the set-up alone, while a parsed file that fails validation takes it down.
    const Case cases[] = {
        {"missing file", nullptr, "error loading configuration: " + path + ": No such file or directory", true},
        {"syntax error", R"({"indicators": )", "error loading configuration: " + path + ": [json.exception.parse_error",
         true},
        {"no indicators", "{}", "invalid configuration: " + path + ": no indicators defined", false},
        {"empty indicators", R"({"indicators": {}})", "invalid configuration: " + path + ": no indicators defined",
         false},
        {"indicators not an object", R"({"indicators": ["a"]})",
         "invalid configuration: " + path + ": indicators entry must be an object.", false},
        {"driver missing", R"({"indicators": {"x": {}}})",
         "invalid configuration: proc-intel: required string parameter not found: indicator_driver", false},
        {"driver not a string", R"({"indicators": {"x": {"indicator_driver": 6}}})",
         "invalid configuration: proc-intel: invalid string parameter type: indicator_driver", false},
        {"feeds required before the driver is checked", R"({"indicators": {"x": {"indicator_driver": "bogus"}}})",
         "invalid configuration: " + path + ": x: data_feeds array is required for this indicator driver.", false},
        {"unknown driver", R"({"indicators": {"x": {"indicator_driver": "bogus", "data_feeds": ["f"]}}})",
         "invalid configuration: " + path + ": invalid indicator driver type: bogus", false},
        {"feed named by a plain string", R"({"indicators": {"x": {"indicator_driver": "tor_exit",
           "data_feeds": "velbor_api"}}})",
         "invalid configuration: " + path + ": x: data feed not found: velbor_api", false},
        {"feed name not a string", R"({"indicators": {"x": {"indicator_driver": "tor_exit", "data_feeds": [5]}}})",
         "invalid configuration: " + path + ": x: data_feeds entries must be strings.", false},
        {"disabled feed", R"({"data_feeds": {"velbor_api": {"enabled": false}},
           "indicators": {"x": {"indicator_driver": "tor_exit", "data_feeds": ["velbor_api"]}}})",
         "invalid configuration: " + path + ": x: data feed not found: velbor_api", false},
        {"unsupported feed", R"({"data_feeds": {"geo_maxmind": {}}, "indicators": {"a": {}}})",
         "invalid configuration: " + path + ": invalid or unsupported data feed: geo_maxmind", false},
        {"an indicator's error after a signature feed loaded",
         R"({"data_feeds": {"velbor_api": {"data_path": "${path_state_persistent}/x"}},
           "indicators": {"a": {}}})",
         "invalid configuration: proc-intel: required string parameter not found: indicator_driver", false},
        {"signature feed data path", R"({"data_feeds": {"velbor_api": {"data_path": 1}}, "indicators": {"a": {}}})",
         "invalid configuration: proc-intel: invalid string parameter type: data_path", false},
        {"feeds not an object", R"({"data_feeds": "velbor_api", "indicators": {"a": {}}})",
         "invalid configuration: " + path + ": data_feeds entry must be an object.", false},
        {"sink targets not an object", R"({"sink_targets": [1], "indicators": {"a": {}}})",
         "invalid configuration: sink_loader: sinks entry must be an object.", false},
        {"indicator's own error", R"({"indicators": {"x": {"indicator_driver": "custom"}}})",
         "invalid configuration: x: criteria must include a flow expression (flow_expr)", false},
        {"100,000 nested objects", deep,
         "error loading configuration: " + path + ": line 1: nested deeper than 64 levels", true},
        {"nesting behind a comment ended by CR", deep_behind_cr,
         "error loading configuration: " + path + ": line 1: nested deeper than 64 levels", true},
        {"a key repeated behind a comment ended by CR", repeat_behind_cr,
         "error loading configuration: " + path + ": line 1: duplicate key \"score\"", true},
        {"NUL byte after the document", with_nul, "error loading configuration: " + path + ": line 7: NUL byte", true},
        {"indicator given twice", R"({"indicators": {
           "a": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 1"}},
           "a": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 2"}}}})",
         "error loading configuration: " + path + ": line 3: duplicate key \"a\"", true},
        {"score given twice", R"({"indicators": {"a": {"indicator_driver": "custom",
           "criteria": {"flow_expr": "other_port == 1"},
           "score": 10, "score": 90}}})",
         "error loading configuration: " + path + ": line 3: duplicate key \"score\"", true},
        {"file over the bound", too_large, "error loading configuration: " + path + ": larger than 16777216 bytes",
         true},
        {"FIFO", nullptr, "error loading configuration: " + path + ": not a regular file", true, Special::fifo},
        {"directory", nullptr, "error loading configuration: " + path + ": not a regular file", true,
         Special::directory},
        {"device", nullptr, "error loading configuration: " + path + ": not a regular file", true, Special::device},
        {"empty indicator tag", R"({"indicators": {"": {"indicator_driver": "custom",
           "criteria": {"flow_expr": "other_port == 1"}}}})",
         "invalid configuration: " + path + ": indicator tags must not be empty.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears a FIFO, directory or link left by the previous case, so that the good load below
        // writes a regular file.
        MakeSpecial(path, Special::none);
        // Reloading good_config each round also shows that a failed case leaves the plug-in able
        // to load again.
        Load(good_config);
        ASSERT_EQ(Order(), (std::vector<std::string>{"a", "b"}));
        // Copied before the failing reload, so the comparison below can tell whether the same
        // entries are still in force.
        auto kept = plugin.indicators;
        // Needed because reloading good_config over itself logs indicator offline for a, which
        // would otherwise fail the keeps checks below.
        log.Clear();

        if (c.file.present)
            WriteConf(c.file.text);
        else
            MakeSpecial(path, c.special);
        // Reload is called the same way for written text and for a special path; the missing-file
        // case arrives here with the path just removed.
        plugin.Reload();

        // Contains matches part of a line, so the syntax-error case can give only the start of the
        // parser's message; the whole log is printed when the check fails.
        EXPECT_TRUE(log.Contains("proc-intel: " + c.message)) << testing::PrintToString(log.Lines());
        if (c.keeps) {
            EXPECT_EQ(plugin.indicators, kept);
            EXPECT_FALSE(log.Contains("indicator offline"));
            EXPECT_FALSE(log.Contains("indicators disabled"));
        } else {
            // The three checks cover the ordered list, the by-tag map and the data feeds, all of
            // which a dropped set-up must empty.
            EXPECT_TRUE(plugin.indicators.empty());
            EXPECT_TRUE(plugin.indicators_by_tag.empty());
            EXPECT_TRUE(plugin.data_feeds.empty());
            EXPECT_TRUE(log.Contains("proc-intel: indicator offline: a"));
            EXPECT_TRUE(log.Contains("proc-intel: indicators disabled until the next reload."));
        }
        // Sink targets are never dropped.
        EXPECT_EQ(plugin.sinks.count("siem"), 1u);
    }
}

// The unknown driver fails the load after sink target late was read, yet that sink stays
// registered while no indicator is loaded.
TEST_F(ConfigLoaderTest, AFailedLoadKeepsTheSinkTargetsItAdded)
{
    Load(R"({"sink_targets": {"late": {"sink": "sink-log", "channels": {"c": {}}}},
             "indicators": {"x": {"indicator_driver": "bogus", "data_feeds": ["f"]}}})");
    EXPECT_TRUE(plugin.indicators.empty());
    EXPECT_EQ(plugin.sinks.count("late"), 1u);
}

// Indicators without a priority are numbered from 65536 upward in tag order, one number per
// enabled indicator: a gets 65536, b is disabled and takes none, c gets 65537 and d 65538. c stays
// enabled because its enabled is the string "no", not false. z's explicit 5 is below every
// default, so z sorts first.
TEST_F(ConfigLoaderTest, DefaultPrioritiesFollowTheEnabledIndicatorsInTagOrder)
{
    Load(R"({"indicators": {
        "a": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 1"}},
        "b": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 2"}, "enabled": false},
        "c": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 3"}, "enabled": "no"},
        "d": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 4"}},
        "z": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 5"}, "priority": 5}
      }})");
    EXPECT_EQ(Order(), (std::vector<std::string>{"z", "a", "c", "d"}));
    EXPECT_EQ(Priority("a"), 65536u);
    EXPECT_EQ(Priority("c"), 65537u);
    EXPECT_EQ(Priority("d"), 65538u);
    EXPECT_EQ(Priority("z"), 5u);
    EXPECT_TRUE(log.Contains("proc-intel: indicator disabled: b"));
    // b is left out of the count of four.
    EXPECT_TRUE(log.Contains("proc-intel: intel ready to process: 4 indicator(s)"));
}

// 64 tags spread over priorities 0, 1 and 2 by i % 3. The expected order is each priority group in
// tag order, which only a stable sort keeps.
TEST_F(ConfigLoaderTest, IndicatorsOfEqualPriorityKeepTheirTagOrder)
{
    // Enough indicators that an unstable sort would mix them up.
    json indicators = json::object();
    for (int i = 0; i < 64; i++) {
        char tag[16];
        // Zero padding makes tag order follow i: i03 sorts before i10, whereas an unpadded i3
        // would sort after i10.
        std::snprintf(tag, sizeof(tag), "i%02d", i);
        indicators[tag] = {{"indicator_driver", "custom"},
                           {"priority", i % 3},
                           {"criteria", {{"flow_expr", "other_port == " + std::to_string(i)}}}};
    }
    // The built object goes through the same file-and-reload path as the hand-written
    // configurations.
    Load(json{{"indicators", indicators}}.dump());

    auto order = Order();
    ASSERT_EQ(order.size(), 64u);
    // i % 3 == 0 holds for 0, 3, ... 63, giving 22 tags; each of the other two remainders gives
    // 21, for 64 in all.
    const std::vector<std::string> priority_0 = {"i00", "i03", "i06", "i09", "i12", "i15", "i18", "i21",
                                                 "i24", "i27", "i30", "i33", "i36", "i39", "i42", "i45",
                                                 "i48", "i51", "i54", "i57", "i60", "i63"};
    const std::vector<std::string> priority_1 = {"i01", "i04", "i07", "i10", "i13", "i16", "i19",
                                                 "i22", "i25", "i28", "i31", "i34", "i37", "i40",
                                                 "i43", "i46", "i49", "i52", "i55", "i58", "i61"};
    const std::vector<std::string> priority_2 = {"i02", "i05", "i08", "i11", "i14", "i17", "i20",
                                                 "i23", "i26", "i29", "i32", "i35", "i38", "i41",
                                                 "i44", "i47", "i50", "i53", "i56", "i59", "i62"};
    std::vector<std::string> expected = priority_0;
    expected.insert(expected.end(), priority_1.begin(), priority_1.end());
    expected.insert(expected.end(), priority_2.begin(), priority_2.end());
    EXPECT_EQ(order, expected);
    // One tag from each group confirms that an explicit priority, 0 included, is used as given
    // instead of a default.
    const std::pair<const char *, unsigned> priorities[] = {{"i00", 0}, {"i31", 1}, {"i62", 2}};
    for (const auto &[tag, priority] : priorities)
        EXPECT_EQ(Priority(tag), priority) << tag;
}

// Even identical text replaces a's object. indicator offline for a is logged once, because the
// first load had nothing to take offline.
TEST_F(ConfigLoaderTest, AReloadReplacesEveryIndicator)
{
    Load(good_config);
    auto old_a = plugin.indicators_by_tag.at("a");
    // Set between the two loads, so the state file can hold this value only if it was written at
    // the second reload.
    plugin.last_event_id = 1234567;
    Load(good_config);
    EXPECT_NE(plugin.indicators_by_tag.at("a"), old_a);
    EXPECT_EQ(log.Count("proc-intel: indicator offline: a"), 1u);
    // The event id is saved before every reload.
    EXPECT_EQ(dir.ReadFile("state/proc-intel.event-id"), "1234567\n");
}

// A flow expression that fails to parse does not fail the load. The indicator stays in force and
// one operational line names the fault. At evaluation the indicator filters every flow out, while
// its neighbour with a well-formed expression does not.
TEST_F(ConfigLoaderTest, ABadFlowExpressionIsReportedAtLoadAndNeverMatches)
{
    Load(R"({"indicators": {
        "bad": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == (23"}},
        "good": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23"}}
      }})");

    // Loaded all the same: the operator's file decides, the line tells why.
    EXPECT_EQ(Order(), (std::vector<std::string>{"bad", "good"}));
    // Only operational lines are searched, so debug lines that mention flow_expr do not count
    // towards the single report.
    std::vector<std::string> reports;
    for (const auto &line : log.Lines(vdLogLevel::operational))
        if (line.find("flow_expr") != std::string::npos)
            reports.push_back(line);
    ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(reports[0].starts_with("bad: criteria flow_expr: flows that reach this fault do not match: flow "
                                       "expression: "))
        << reports[0];
    EXPECT_NE(reports[0].find("expected ')'"), std::string::npos) << reports[0];

    // Each evaluation still fails with its own debug line.
    log.Clear();
    // A dpi_complete event on a flow whose other_port is 23, as good's result below bears out.
    vppEventQueue::Event event;
    event.event = vdPluginProcessor::dpi_complete;
    event.flow = Flow(1, 23);
    // Filtered returning true means the flow is not matched: bad fails to evaluate, while good,
    // seeing the same port, lets the flow through.
    EXPECT_TRUE(plugin.indicators_by_tag.at("bad")->Filtered(event, false));
    EXPECT_FALSE(plugin.indicators_by_tag.at("good")->Filtered(event, false));
    EXPECT_TRUE(log.Contains("bad: other_port == (23: flow expression: "));
}

// The plug-in passes no variables, so a name that is no flow field is a
// mistake wherever it stands, reported at load even where short-circuiting
// would skip it; only the flows that reach it fail.
TEST_F(ConfigLoaderTest, AFlowExpressionNamingNoFieldIsReportedAtLoadAndFailsTheFlowsReachingIt)
{
    // The file lists typo, skipped, good, but the order checked below is by tag (good, skipped,
    // typo), since all three take default priorities.
    Load(R"({"indicators": {
        "typo": {"indicator_driver": "custom", "criteria": {"flow_expr": "ip_protocl == 6"}},
        "skipped": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23 || ip_protocl == 6"}},
        "good": {"indicator_driver": "custom", "criteria": {"flow_expr": "ip_protocol == 6 && other_port == 23"}}
      }})");

    EXPECT_EQ(Order(), (std::vector<std::string>{"good", "skipped", "typo"}));
    // Both load reports and both evaluation lines share this text; only the offset that follows it
    // differs.
    const std::string unknown = "flow expression: unknown name 'ip_protocl' (neither a flow field nor a variable)";
    std::vector<std::string> reports;
    for (const auto &line : log.Lines(vdLogLevel::operational))
        if (line.find("flow_expr") != std::string::npos)
            reports.push_back(line);
    // Sorted because the check is only which reports appear, not the order in which they were
    // logged.
    std::sort(reports.begin(), reports.end());
    // Offset 20 is where ip_protocl starts in other_port == 23 || ip_protocl == 6: the ten
    // characters of other_port, then ten more in " == 23 || ".
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "skipped: criteria flow_expr: flows that reach this fault do not match: " + unknown +
                               " at offset 20\n",
                           "typo: criteria flow_expr: flows that reach this fault do not match: " + unknown +
                               " at offset 0\n",
                       }));

    // A flow that the rest of the expression decides matches; one that
    // reaches the name does not, and says why.
    log.Clear();
    vppEventQueue::Event event;
    event.event = vdPluginProcessor::dpi_complete;
    event.flow = Flow(1, 23);
    // With other_port 23, typo reaches the unknown name and filters the flow out, while skipped is
    // decided by its left side and matches. good matches as well, which shows this flow's
    // ip_protocol is 6.
    EXPECT_TRUE(plugin.indicators_by_tag.at("typo")->Filtered(event, false));
    EXPECT_FALSE(plugin.indicators_by_tag.at("skipped")->Filtered(event, false));
    EXPECT_FALSE(plugin.indicators_by_tag.at("good")->Filtered(event, false));
    // Port 80 makes skipped's left side false, so evaluation reaches the unknown name and the flow
    // is filtered out.
    event.flow = Flow(2, 80);
    EXPECT_TRUE(plugin.indicators_by_tag.at("skipped")->Filtered(event, false));
    EXPECT_TRUE(log.Contains("typo: ip_protocl == 6: " + unknown + " at offset 0\n"));
    EXPECT_TRUE(log.Contains("skipped: other_port == 23 || ip_protocl == 6: " + unknown + " at offset 20\n"));
}

// A key no reader takes is named once, by the tag its object's other lines
// carry, and the load goes on as it would without it; so is an indicator
// whose intel has nowhere to go. A misspelt key that a reader requires is
// named before the load fails for its lack.
TEST_F(ConfigLoaderTest, KeysNoReaderTakesAreNamed)
{
    // Expected lines for the top-level object and for indicator_defaults carry the file path as
    // their prefix.
    const std::string path = ConfPath();
    // A complete indicator with a processor target. Several cases add one extra key to it, so any
    // line logged comes from that key alone.
    const std::string telnet = R"("t": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23"},
                                        "proc_targets": ["audit"])";
    // Uses every key some reader takes, at each level the cases below reach: defaults, sink
    // targets and channels, data feeds, a custom indicator with a cache, and a doh_scanner
    // indicator. It must load without a single ignored-key line; the cache and csv paths lie in
    // the test's directory.
    const std::string every_key = R"({
      "indicator_defaults": {"criteria": {"min_bytes": 1}, "attrs": {"site": "a"}, "event_filter": ["dpi_complete"],
                             "sink": {"flow_metadata": "full"}},
      "sink_targets": {"siem": {"sink": "sink-log", "channels": {
        "main": {"enabled": true, "dispatch_flags": ["append_linefeed"], "flow_metadata": "none"}}}},
      "data_feeds": {"velbor_api": {"enabled": true, "data_path": "${path_legacy_intel}"},
                     "cloud_intel": {"enabled": true, "type": "cloud_intel", "instances": 1, "max_queue": 10}},
      "indicators": {
        "t": {"enabled": true, "indicator_driver": "custom", "data_feeds": ["velbor_api"], "priority": 1, "score": 5,
              "criteria": {"flow_expr": "other_port == 23"}, "attrs": {"note": "x"}, "event_filter": "flow_new",
              "proc_targets": ["audit"], "sink_targets": ["siem"],
              "cache": {"flow_keys": ["local_ip"], "max_size": 10, "max_age": 60, "filename": ")" +
                                  dir.Path("t.cache") + R"("}},
        "d": {"indicator_driver": "doh_scanner", "sink_targets": ["siem"], "query": "example.org",
              "routes": ["dns-query"], "timeout": 2, "max_queue": 5, "cache_size_positive": 10,
              "cache_size_negative": 10, "cache_path_positive": ")" +
                                  dir.Path("doh-positive.csv") + R"(", "cache_path_negative": ")" +
                                  dir.Path("doh-negative.csv") + R"("}}})";
    struct Case {
        const char *name;
        std::string file;
        std::vector<std::string> lines;  // the lines about ignored keys and targets, in order
        bool loads = true;
    };
    // Each line names its owner: the tag for an indicator's keys, the feed name for a feed's,
    // sink_loader for a target's, the sink for an enabled channel's, sink_defaults for
    // indicator_defaults.sink, and the path for top-level and indicator_defaults keys. A nested
    // key is written with dots, as in cache.max_sise. A disabled indicator and a disabled channel
    // are not read, so their keys go unnamed.
    const Case cases[] = {
        {"every key some reader takes", every_key, {}},
        {"a misspelt proc_targets", R"({"indicators": {"t": {"indicator_driver": "custom",
           "criteria": {"flow_expr": "other_port == 23"}, "proc_target": ["audit"]}}})",
         {"t: unknown key ignored: proc_target", "t: no proc_targets or sink_targets: its intel goes nowhere"}},
        {"keys are matched exactly", R"({"indicators": {)" + telnet + R"(, "Score": 5}}})",
         {"t: unknown key ignored: Score"}},
        {"empty target lists", R"({"indicators": {"t": {"indicator_driver": "custom",
           "criteria": {"flow_expr": "other_port == 23"}, "proc_targets": [], "sink_targets": []}}})",
         {"t: no proc_targets or sink_targets: its intel goes nowhere"}},
        {"a misspelt top-level key, named before the load fails", R"({"indicator": {)" + telnet + R"(}}})",
         {path + ": unknown key ignored: indicator"}, false},
        {"indicator_defaults, with a key only an indicator's own object takes",
         R"({"indicator_defaults": {"atrs": {}, "proc_targets": ["audit"], "sink": {"flow_metdata": "none"}},
            "indicators": {)" + telnet + R"(}}})",
         {path + ": unknown key ignored: indicator_defaults.atrs",
          path + ": unknown key ignored: indicator_defaults.proc_targets",
          "sink_defaults: unknown key ignored: indicator_defaults.sink.flow_metdata"}},
        {"a driver's own keys are its driver's alone", R"({"indicators": {)" + telnet + R"(, "timeout": 5}}})",
         {"t: unknown key ignored: timeout"}},
        {"a misspelt prober key", R"({"indicators": {"d": {"indicator_driver": "doh_scanner",
           "proc_targets": ["audit"], "time_out": 2, "cache_path_positive": ")" +
                                        dir.Path("p.csv") + R"(", "cache_path_negative": ")" + dir.Path("n.csv") +
                                        R"("}}})",
         {"d: unknown key ignored: time_out"}},
        {"a cache key, named before the cache fails", R"({"indicators": {)" + telnet +
                                                           R"(, "cache": {"flow_keys": ["local_ip"], "max_sise": 9}}}})",
         {"t: unknown key ignored: cache.max_sise"}, false},
        {"data feed keys", R"({"data_feeds": {"velbor_api": {"datapath": "x"},
           "cloud_intel": {"type": "cloud_intel", "instance": 2}}, "indicators": {)" + telnet + R"(}}})",
         {"cloud_intel: unknown key ignored: instance", "velbor_api: unknown key ignored: datapath"}},
        {"sink targets and enabled channels",
         R"({"sink_targets": {"a": {"sink": "sink-log", "chanels": {}},
             "b": {"sink": "sink-log", "channels": {"main": {"flow_metdata": "none"}, "off": {"enabled": false, "x": 1}}}},
            "indicators": {)" + telnet + R"(}}})",
         {"sink_loader: unknown key ignored: a.chanels", "sink-log: unknown key ignored: main.flow_metdata"}},
        {"criteria name their own keys, once",
         R"({"indicators": {"t": {"indicator_driver": "custom", "proc_targets": ["audit"],
           "criteria": {"flow_expr": "other_port == 23", "min_byte": 1}}}})",
         {"t: criteria: unknown or invalid key ignored: min_byte (user-defined keys belong in \"attrs\")"}},
        {"a disabled indicator is not read", R"({"indicators": {"off": {"enabled": false, "bogus": 1}, )" + telnet +
                                                 R"(}}})",
         {}},
        {"a driver's criteria key beside \"criteria\" fails as before, naming only the others",
         R"({"data_feeds": {"velbor_api": {}}, "indicators": {"c": {"indicator_driver": "category",
           "data_feeds": ["velbor_api"], "categories": [1], "scor": 5}}})",
         {"c: unknown key ignored: scor"}, false},
        // A required key misspelt: named before the load fails for its lack.
        {"a misspelt indicator_driver", R"({"indicators": {"t": {"indicator_drivr": "custom", "timeout": 2,
           "criteria": {"flow_expr": "other_port == 23"}, "proc_targets": ["audit"]}}})",
         {"t: unknown key ignored: indicator_drivr"}, false},
        {"an unknown driver", R"({"indicators": {"t": {"indicator_driver": "custm", "data_feeds": ["x"],
           "criteria": {"flow_expr": "other_port == 23"}, "proc_targetz": ["audit"]}}})",
         {"t: unknown key ignored: proc_targetz"}, false},
        {"a misspelt criteria", R"({"indicators": {"t": {"indicator_driver": "custom",
           "criterea": {"flow_expr": "other_port == 23"}, "proc_targets": ["audit"]}}})",
         {"t: unknown key ignored: criterea"}, false},
        {"a misspelt data_feeds", R"({"data_feeds": {"velbor_api": {}}, "indicators": {"g": {"indicator_driver": "geo",
           "data_feed": ["velbor_api"], "proc_targets": ["audit"]}}})",
         {"g: unknown key ignored: data_feed"}, false},
        {"criteria name an unknown key that sorts after a failing one",
         R"({"data_feeds": {"velbor_api": {}}, "indicators": {"g": {"indicator_driver": "geo",
           "data_feeds": ["velbor_api"], "proc_targets": ["audit"], "criteria": {"countries": 5, "zzz": 1}}}})",
         {"g: criteria: unknown or invalid key ignored: zzz (user-defined keys belong in \"attrs\")"}, false},
        {"a misspelt feed type", R"({"data_feeds": {"cloud_intel": {"typ": "cloud_intel"}},
           "indicators": {)" + telnet + R"(}}})",
         {"cloud_intel: unknown key ignored: typ"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the collected lines and the ready line come from this case's load alone.
        log.Clear();
        Load(c.file);

        std::vector<std::string> lines;
        // Each line is copied, so stripping its end leaves the log itself untouched.
        for (std::string line : log.Lines(vdLogLevel::operational)) {
            // Keeps the ignored-key lines and the no-target line, which the misspelt proc_targets
            // case expects right after its key line.
            if (line.find(" ignored") == std::string::npos && line.find("no proc_targets") == std::string::npos)
                continue;
            line.pop_back();  // the line feed
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        // Whether the load finished is read from the ready line, which must match loads in both
        // directions.
        EXPECT_EQ(log.Contains("proc-intel: intel ready to process"), c.loads) << testing::PrintToString(log.Lines());
    }
}

// An indicator without targets is told where its intel goes: nowhere when no
// enabled indicator has targets, else only with flows that one with targets
// also finds (targets are pooled per flow).
TEST_F(ConfigLoaderTest, IndicatorsWithoutTargetsAreToldWhereTheirIntelGoes)
{
    // The two texts an indicator without targets may receive; which one depends on whether some
    // other enabled indicator has targets.
    const std::string nowhere = ": no proc_targets or sink_targets: its intel goes nowhere";
    const std::string pooled =
        ": no proc_targets or sink_targets: its intel leaves only with flows that an indicator with targets also finds";
    // Builds one "tag": {...} member for a custom indicator matching other_port 23. extra, when
    // not empty, starts with a comma and adds keys inside the object.
    auto indicator = [](const char *tag, const char *extra) {
        return std::string("\"") + tag + R"(": {"indicator_driver": "custom",
            "criteria": {"flow_expr": "other_port == 23"})" + extra + "}";
    };
    struct Case {
        const char *name;
        std::string indicators;
        std::vector<std::string> lines;
    } cases[] = {
        {"no indicator has targets", indicator("a", "") + ", " + indicator("b", ""), {"a" + nowhere, "b" + nowhere}},
        {"one has a sink target", indicator("a", R"(, "sink_targets": ["siem"])") + ", " + indicator("b", ""),
         {"b" + pooled}},
        {"one has a processor target", indicator("a", "") + ", " + indicator("b", R"(, "proc_targets": ["audit"])"),
         {"a" + pooled}},
        {"only a disabled one has targets",
         indicator("a", "") + ", " + indicator("off", R"(, "enabled": false, "proc_targets": ["audit"])"),
         {"a" + nowhere}},
        {"every one has targets", indicator("a", R"(, "proc_targets": ["audit"])"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        // Only indicators are given, and every case is expected to load all the same.
        Load(R"({"indicators": {)" + c.indicators + "}}");
        std::vector<std::string> lines;
        for (std::string line : log.Lines(vdLogLevel::operational)) {
            if (line.find("no proc_targets") == std::string::npos)
                continue;
            line.pop_back();  // the line feed
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        // No case here fails the load; a missing target is only reported, never refused.
        EXPECT_TRUE(log.Contains("proc-intel: intel ready to process"));
    }
}

// The worker itself meets the files that cannot be loaded, at its first turn
// and at a reload, and still stops when asked.
class ConfigLoaderWorkerTest : public LoadedPluginTest
{
protected:
    // Deletes the plug-in on another thread; false when that did not finish
    // by the deadline (the thread is left behind rather than hang the test).
    bool StopsWithin(std::chrono::seconds deadline)
    {
        // The promise is shared with the detached thread, so it stays alive if this function
        // returns on a timeout while the thread still runs and later sets it.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> stopped = done->get_future();
        // release() hands the plug-in to the thread, so the fixture no longer owns or deletes it,
        // whether or not the stop finishes.
        std::thread([stopping = plugin.release(), done] {
            PluginStopper()(stopping);
            done->set_value();
        }).detach();
        // Waits at most the deadline; a stop still running at that point yields false.
        return stopped.wait_for(deadline) == std::future_status::ready;
    }

    // One telnet indicator with a processor target, so a matched flow leaves a record that out can
    // receive.
    static constexpr const char *audited = R"({"indicators": {"telnet": {"indicator_driver": "custom",
        "criteria": {"flow_expr": "other_port == 23"}, "proc_targets": ["audit"]}}})";

    // Hands in a port-23 flow with the given digest and expects exactly one record, from indicator
    // telnet, showing that the indicators in force still match.
    void ExpectMatched(uint64_t digest)
    {
        Hand(Flow(digest, 23));
        auto records = out.WaitForRecords(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].record["indicator"], "telnet");
    }
};

// At the first load, a deeply nested file and a FIFO are both refused with an error. The worker
// must still log its shutdown and finish within 20 seconds of the plug-in's deletion.
TEST_F(ConfigLoaderWorkerTest, AtStartTheWorkerRefusesAndStillStops)
{
    const std::string path = ConfPath();
    struct Case {
        const char *name;
        Special special;
        std::string message;
    } cases[] = {
        {"deeply nested", Special::none, path + ": line 1: nested deeper than 64 levels"},
        {"FIFO", Special::fifo, path + ": not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        // Removes the previous round's file or FIFO; the deep case then writes its text, and the
        // FIFO case leaves a FIFO that nobody writes to.
        MakeSpecial(path, c.special);
        if (c.special == Special::none)
            WriteConf(DeeplyNestedConfig());
        // The previous round's plug-in was handed off by StopsWithin, so each round loads a new
        // one.
        plugin = Load();
        ASSERT_TRUE(plugin);
        plugin->Create();
        // WaitFor is needed because the load happens on the worker thread after Create, not during
        // this call.
        EXPECT_TRUE(log.WaitFor("proc-intel: error loading configuration: " + c.message));
        // A worker still blocked on the FIFO would miss this bound; its thread is then left behind
        // instead of hanging the test.
        EXPECT_TRUE(StopsWithin(std::chrono::seconds(20)));
        EXPECT_TRUE(log.Contains("proc-intel: intel offline: shutting down"));
    }
}

// Two failed reloads in a row, one too deep and one a FIFO, leave telnet in force: it still
// matches afterwards, and no indicator offline line is logged.
TEST_F(ConfigLoaderWorkerTest, AtAReloadTheIndicatorsInForceStay)
{
    const std::string path = ConfPath();
    Start(audited);
    // The first load must finish before the file is replaced, or the deep file could be the first
    // one read.
    ASSERT_TRUE(log.WaitFor("intel ready to process: 1 indicator(s)"));

    // Written before the request, so the reload reads the deep file.
    WriteConf(DeeplyNestedConfig());
    RequestReload();
    EXPECT_TRUE(
        log.WaitFor("proc-intel: error loading configuration: " + path + ": line 1: nested deeper than 64 levels"));

    // Replaces the deep file with a FIFO for the second reload.
    MakeSpecial(path, Special::fifo);
    RequestReload();
    EXPECT_TRUE(log.WaitFor("proc-intel: error loading configuration: " + path + ": not a regular file"));
    // A port-23 flow still produces a telnet record after both failures.
    ExpectMatched(1);

    EXPECT_FALSE(log.Contains("indicator offline"));
    // The plug-in must still stop within 20 seconds after the failed reloads.
    EXPECT_TRUE(StopsWithin(std::chrono::seconds(20)));
}

}  // namespace
