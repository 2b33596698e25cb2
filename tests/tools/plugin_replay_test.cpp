// The intel plug-in run by the replay host end to end: recorded flows in,
// intel records and sink payloads out, ids continuing across runs; with the
// full host library and with the one offering only the common interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/replay_runner.h"
#include "support/temp_dir.h"

namespace {

constexpr const char *conf = R"({
  "indicator_defaults": {"criteria": {"min_bytes": 0}},
  "sink_targets": {
    "siem": {"sink": "sink-log", "channels": {
      "brief": {"flow_metadata": "none", "dispatch_flags": ["append_linefeed"]},
      "full": {"flow_metadata": "full"}}}
  },
  "indicators": {
    "telnet": {"indicator_driver": "custom", "score": 80,
               "criteria": {"flow_expr": "other_port == 23"},
               "proc_targets": ["audit"], "sink_targets": ["siem"]}
  }
})";

std::string FlowLine(const std::string &digest, unsigned upper_port)
{
    json line = json::parse(R"({"event": "dpi_complete", "flow": {"ip_version": 4, "ip_protocol": 6,
        "lower_addr": "192.168.1.5", "upper_addr": "203.0.113.9", "lower_port": 40000,
        "lower_map": 1, "origin": 1, "other_type": 5, "iface": {"ifname": "eth1", "role": 2},
        "stats": {"total_bytes": 2048, "total_packets": 12}}})");
    line["flow"]["digest"] = digest;
    line["flow"]["upper_port"] = upper_port;
    return line.dump() + "\n";
}

class PluginReplayTest : public ::testing::TestWithParam<HostLibrary>
{
protected:
    std::vector<json> Replay(const std::string &events)
    {
        auto result = RunReplay(
            GetParam(),
            {"--plugin", PLUGIN_LIBRARY, "--conf", conf_path, "--state", dir.Path("state"), "--linger", "0"}, events);
        EXPECT_EQ(result.exit_status, 0) << result.Describe();
        return result.OutputLines();
    }

    TempDir dir;
    std::string conf_path = dir.WriteFile("intel.json", conf);
};

INSTANTIATE_TEST_SUITE_P(Hosts, PluginReplayTest, ::testing::Values(HostLibrary::full, HostLibrary::minimal),
                         [](const auto &info) { return HostLibraryName(info.param); });

TEST_P(PluginReplayTest, IntelReachesTheProcessorAndBothChannelsWithTheirMetadata)
{
    auto lines =
        Replay(FlowLine("00000000000000a1", 443) + FlowLine("00000000000000a2", 23) + FlowLine("00000000000000a3", 80));

    auto records = LinesWith(lines, "processor");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["processor"], "audit");
    EXPECT_EQ(records[0]["event"], 5);
    EXPECT_EQ(records[0]["digest"], "00000000000000a2");
    EXPECT_EQ(records[0]["record"]["indicator"], "telnet");
    EXPECT_EQ(records[0]["record"]["score"], 80);

    std::map<std::string, json> by_channel;
    for (const auto &line : LinesWith(lines, "sink")) {
        EXPECT_EQ(line["sink"], "sink-log");
        ASSERT_EQ(line["channels"].size(), 1u);
        by_channel[line["channels"][0].get<std::string>()] = line;
    }
    ASSERT_EQ(by_channel.size(), 2u);
    const json &brief = by_channel["brief"];
    const json &full = by_channel["full"];
    EXPECT_EQ(brief["flags"], 9);
    EXPECT_EQ(full["flags"], 1);
    for (const json *line : {&brief, &full}) {
        const json &payload = (*line)["payload"];
        EXPECT_EQ(payload["type"], "flow_intel");
        EXPECT_EQ(payload["interface"], "eth1");
        EXPECT_EQ(payload["internal"], false);
        // The payload's intel is the record the processor got.
        EXPECT_EQ(payload["flow"]["intel"], json::array({records[0]["record"]}));
    }
    // "none" sends only what the encoder always writes; "full" the metadata
    // and the counters as well.
    EXPECT_FALSE(brief["payload"]["flow"].contains("other_port"));
    EXPECT_FALSE(brief["payload"]["flow"].contains("total_bytes"));
    EXPECT_EQ(full["payload"]["flow"]["other_port"], 23);
    EXPECT_EQ(full["payload"]["flow"]["total_bytes"], 2048);
}

TEST_P(PluginReplayTest, EventIdsContinueInTheNextRun)
{
    auto first = LinesWith(Replay(FlowLine("00000000000000b1", 23) + FlowLine("00000000000000b2", 23)), "processor");
    auto second = LinesWith(Replay(FlowLine("00000000000000b3", 23)), "processor");
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 1u);
    uint64_t last = first[1]["record"]["id"].get<uint64_t>();
    EXPECT_EQ(last, first[0]["record"]["id"].get<uint64_t>() + 1);
    EXPECT_GT(second[0]["record"]["id"].get<uint64_t>(), last);
    EXPECT_EQ(dir.ReadFile("state/proc-intel.event-id"),
              std::to_string(second[0]["record"]["id"].get<uint64_t>()) + "\n");
}

// A misspelt "proc_targets" as a user meets it, without --debug: the load
// names the key and says the indicator's intel leaves only with flows that
// an indicator with targets finds. A second indicator, spelt right, matches
// the flow after it: its intel shows the worker went past the first flow,
// whose intel no indicator with targets found.
TEST_P(PluginReplayTest, AMisspeltTargetKeyIsNamedAtLoad)
{
    dir.WriteFile("intel.json", R"({"indicators": {
      "telnet": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23"},
                 "proc_target": ["audit"]},
      "http": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 80"},
               "proc_targets": ["audit"]}
    }})");
    auto result = RunReplay(
        GetParam(), {"--plugin", PLUGIN_LIBRARY, "--conf", conf_path, "--state", dir.Path("state"), "--linger", "0"},
        FlowLine("00000000000000c1", 23) + FlowLine("00000000000000c2", 80));
    ASSERT_EQ(result.exit_status, 0) << result.Describe();

    auto records = LinesWith(result.OutputLines(), "processor");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record"]["indicator"], "http");
    EXPECT_NE(result.err.find("telnet: unknown key ignored: proc_target\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("telnet: no proc_targets or sink_targets: its intel leaves only with flows that an "
                              "indicator with targets also finds\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("http: no proc_targets"), std::string::npos) << result.err;
}

// Targets are pooled per flow: the entry of an indicator without targets
// leaves with the payload of one with targets that finds the same flow, and
// the load says so; only where no indicator has targets does its intel go
// nowhere.
TEST_P(PluginReplayTest, IndicatorsWithoutTargetsAreToldWhereTheirIntelGoes)
{
    struct Case {
        const char *name;
        const char *a_targets;  // members of indicator "a"; "b" has none
        std::vector<std::string> sent;     // indicators of the entries the sink gets
        const char *line;
    } cases[] = {
        {"another indicator has targets", R"("sink_targets": ["siem"])", {"a", "b"},
         "b: no proc_targets or sink_targets: its intel leaves only with flows that an indicator with targets also "
         "finds\n"},
        {"no indicator has targets", R"("attrs": {})", {},
         "b: no proc_targets or sink_targets: its intel goes nowhere\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        const std::string path = case_dir.WriteFile("intel.json", std::string(R"({
          "sink_targets": {"siem": {"sink": "sink-log", "channels": {"main": {"flow_metadata": "none"}}}},
          "indicators": {
            "a": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23"}, )") +
                                                                          c.a_targets + R"(},
            "b": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23"}}}})");
        auto result = RunReplay(
            GetParam(), {"--plugin", PLUGIN_LIBRARY, "--conf", path, "--state", case_dir.Path("state"), "--linger", "0"},
            FlowLine("00000000000000d1", 23));
        ASSERT_EQ(result.exit_status, 0) << result.Describe();

        std::vector<std::string> out;
        for (const json &line : LinesWith(result.OutputLines(), "sink"))
            for (const json &entry : line["payload"]["flow"]["intel"])
                out.push_back(entry["indicator"].get<std::string>());
        std::sort(out.begin(), out.end());
        EXPECT_EQ(out, c.sent);
        EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("goes nowhere") != std::string::npos, c.sent.empty()) << result.err;
    }
}

}  // namespace
