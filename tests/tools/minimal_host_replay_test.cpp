// Custom indicators replayed in a host that offers only the common host
// interface: the plug-in parses its expressions on every flow there, and
// gives the intel and the messages it gives with the full host library,
// where it compiles them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/replay_runner.h"
#include "support/temp_dir.h"

namespace {

constexpr const char *conf = R"({
  "indicator_defaults": {"criteria": {"min_bytes": 0}},
  "indicators": {
    "web": {"indicator_driver": "custom", "proc_targets": ["audit"], "criteria": {"flow_expr":
        "ip_protocol == 6 && other_ip == 203.0.113.0/24 && host_server_name == 'www.example.com' && !ip_nat"}},
    "telnet": {"indicator_driver": "custom", "proc_targets": ["audit"],
               "criteria": {"flow_expr": "other_port == 23 || other_port == 2323"}},
    "outside_dns": {"indicator_driver": "custom", "proc_targets": ["audit"],
                    "criteria": {"flow_expr": "!(other_ip == 192.168.0.0/16) && other_port == 53"}},
    "bad": {"indicator_driver": "custom", "proc_targets": ["audit"],
            "criteria": {"flow_expr": "other_port == (23"}},
    "typo": {"indicator_driver": "custom", "proc_targets": ["audit"],
             "criteria": {"flow_expr": "ip_protocl == 6"}}
  }
})";

std::string FlowLine(const std::string &digest, const std::string &upper_addr, unsigned upper_port,
                     const std::string &server_name = "", bool nat = false)
{
    json line = json::parse(R"({"event": "dpi_complete", "flow": {"ip_version": 4, "ip_protocol": 6,
        "lower_addr": "192.168.1.5", "lower_port": 40000, "lower_map": 1, "origin": 1,
        "iface": {"ifname": "eth1", "role": 1}, "stats": {"total_bytes": 2048, "total_packets": 12}}})");
    line["flow"]["digest"] = digest;
    line["flow"]["upper_addr"] = upper_addr;
    line["flow"]["upper_port"] = upper_port;
    line["flow"]["host_server_name"] = server_name;
    line["flow"]["ip_nat"] = nat;
    return line.dump() + "\n";
}

const std::string flows =
    FlowLine("00000000000000c1", "203.0.113.9", 443, "www.example.com") +
    FlowLine("00000000000000c2", "203.0.113.9", 443, "www.example.com", true) +
    FlowLine("00000000000000c3", "198.51.100.7", 23) + FlowLine("00000000000000c4", "198.51.100.7", 2323) +
    FlowLine("00000000000000c5", "192.168.1.1", 53) + FlowLine("00000000000000c6", "198.51.100.53", 53);

struct ReplayRun {
    std::set<std::pair<std::string, std::string>> intel;  // indicator, digest
    std::vector<std::string> never_matches;               // the log's lines saying so
};

ReplayRun Replay(HostLibrary host)
{
    TempDir dir;
    auto result = RunReplay(host,
                            {"--plugin", PLUGIN_LIBRARY, "--conf", dir.WriteFile("intel.json", conf), "--state",
                             dir.Path("state"), "--linger", "0"},
                            flows);
    EXPECT_EQ(result.exit_status, 0) << result.Describe();
    ReplayRun run;
    for (const auto &record : LinesWith(result.OutputLines(), "processor"))
        run.intel.emplace(record["record"]["indicator"], record["digest"]);
    for (size_t start = 0, end; start < result.err.size(); start = end + 1) {
        end = result.err.find('\n', start);
        if (end == std::string::npos)
            end = result.err.size();
        std::string line = result.err.substr(start, end - start);
        if (line.find("criteria flow_expr never matches") != std::string::npos)
            run.never_matches.push_back(line);
    }
    std::sort(run.never_matches.begin(), run.never_matches.end());
    return run;
}

TEST(MinimalHostReplay, CustomIndicatorsGiveTheSameIntelAndReportsAsWithTheFullHost)
{
    const ReplayRun full = Replay(HostLibrary::full);
    const ReplayRun minimal = Replay(HostLibrary::minimal);

    const std::set<std::pair<std::string, std::string>> expected = {
        {"web", "00000000000000c1"},
        {"telnet", "00000000000000c3"},
        {"telnet", "00000000000000c4"},
        {"outside_dns", "00000000000000c6"},
    };
    EXPECT_EQ(full.intel, expected);
    EXPECT_EQ(minimal.intel, expected);

    ASSERT_EQ(full.never_matches.size(), 2u) << testing::PrintToString(full.never_matches);
    EXPECT_TRUE(full.never_matches[0].starts_with("bad: criteria flow_expr never matches: flow expression: "));
    EXPECT_TRUE(full.never_matches[1].starts_with("typo: criteria flow_expr never matches: flow expression: unknown "
                                                  "name 'ip_protocl'"));
    EXPECT_EQ(minimal.never_matches, full.never_matches);
}

// Only parsing meets a name where evaluating it leads: this tells that the
// run had the minimal host library, and the rule that then applies.
TEST(MinimalHostReplay, AnUnknownNameIsFoundAtItsFirstEvaluationThere)
{
    constexpr const char *hidden = R"({
      "indicator_defaults": {"criteria": {"min_bytes": 0}},
      "indicators": {"hidden": {"indicator_driver": "custom", "proc_targets": ["audit"],
                                "criteria": {"flow_expr": "other_port == 23 || ip_protocl == 6"}}}
    })";
    TempDir dir;
    const std::string input = FlowLine("00000000000000d1", "198.51.100.7", 23) +
                              FlowLine("00000000000000d2", "198.51.100.7", 80) +
                              FlowLine("00000000000000d3", "198.51.100.7", 23);
    auto result = RunReplay(HostLibrary::minimal,
                            {"--plugin", PLUGIN_LIBRARY, "--conf", dir.WriteFile("intel.json", hidden), "--state",
                             dir.Path("state"), "--linger", "0"},
                            input);
    ASSERT_EQ(result.exit_status, 0) << result.Describe();

    auto records = LinesWith(result.OutputLines(), "processor");
    ASSERT_EQ(records.size(), 1u) << result.out;
    EXPECT_EQ(records[0]["digest"], "00000000000000d1");
    const std::string report = "hidden: criteria flow_expr never matches: flow expression: unknown name 'ip_protocl'";
    size_t at = result.err.find(report);
    ASSERT_NE(at, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(report, at + 1), std::string::npos) << "reported once: " << result.err;
}

}  // namespace
