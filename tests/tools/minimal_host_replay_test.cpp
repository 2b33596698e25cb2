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

// Five custom indicators: three valid, plus "bad" with an unclosed parenthesis and "typo" with the
// misspelt name ip_protocl; only these two should give fault lines.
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

// A set, so the order in which intel is emitted does not affect comparisons between hosts.
struct ReplayRun {
    std::set<std::pair<std::string, std::string>> intel;  // indicator, digest
    std::vector<std::string> faults;                      // the log's lines reporting them
};

// A fresh TempDir per call keeps each run's state directory separate, so one run's saved state
// cannot affect the next.
ReplayRun Replay(HostLibrary host, const std::string &configuration = conf, const std::string &input = flows)
{
    TempDir dir;
    auto result = RunReplay(host,
                            {"--plugin", PLUGIN_LIBRARY, "--conf", dir.WriteFile("intel.json", configuration),
                             "--state", dir.Path("state"), "--linger", "0"},
                            input);
    EXPECT_EQ(result.exit_status, 0) << result.Describe();
    ReplayRun run;
    // Each processor line becomes an (indicator, digest) pair.
    for (const auto &record : LinesWith(result.OutputLines(), "processor"))
        run.intel.emplace(record["record"]["indicator"], record["digest"]);
    // Splits stderr on newlines, taking a final unterminated line up to the end. For "a\nb", start
    // 0 finds end 1 ("a"), then start 2 finds npos, set to 3 ("b"), then start 4 stops.
    for (size_t start = 0, end; start < result.err.size(); start = end + 1) {
        end = result.err.find('\n', start);
        if (end == std::string::npos)
            end = result.err.size();
        std::string line = result.err.substr(start, end - start);
        if (line.find("criteria flow_expr: flows that reach this fault do not match") != std::string::npos)
            run.faults.push_back(line);
    }
    // Sorted, so the order in which the host logs faults does not matter.
    std::sort(run.faults.begin(), run.faults.end());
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

    // Only the prefix of bad's message is pinned, while typo's must name the unknown identifier.
    ASSERT_EQ(full.faults.size(), 2u) << testing::PrintToString(full.faults);
    EXPECT_TRUE(full.faults[0].starts_with("bad: criteria flow_expr: flows that reach this fault do not match: flow "
                                           "expression: "));
    EXPECT_TRUE(full.faults[1].starts_with("typo: criteria flow_expr: flows that reach this fault do not match: flow "
                                           "expression: unknown name 'ip_protocl'"));
    // The minimal host must report the same faults, line for line.
    EXPECT_EQ(minimal.faults, full.faults);
}

// A misspelt name behind `||` fails only the flows that reach it: the same
// intel from both hosts, whichever flows come first. Compiling reports it at
// load; parsing when the first flow reaches it.
TEST(MinimalHostReplay, AMisspeltNameBehindAShortCircuitGivesTheSameIntelInEitherOrder)
{
    // The misspelt name sits behind ||, so it is evaluated only when other_port is not 23. Its
    // offset in the expression is 20: "other_port == 23 || " is 20 characters.
    constexpr const char *hidden = R"({
      "indicator_defaults": {"criteria": {"min_bytes": 0}},
      "indicators": {"hidden": {"indicator_driver": "custom", "proc_targets": ["audit"],
                                "criteria": {"flow_expr": "other_port == 23 || ip_protocl == 6"}}}
    })";
    const std::string telnet = FlowLine("00000000000000d1", "198.51.100.7", 23) +
                               FlowLine("00000000000000d3", "198.51.100.8", 23);
    // Port 80 fails the first operand, so only this flow reaches the misspelt name. The two telnet
    // flows short-circuit past it.
    const std::string web = FlowLine("00000000000000d2", "198.51.100.7", 80);
    const std::set<std::pair<std::string, std::string>> expected = {{"hidden", "00000000000000d1"},
                                                                    {"hidden", "00000000000000d3"}};
    const std::string report = "hidden: criteria flow_expr: flows that reach this fault do not match: flow "
                               "expression: unknown name 'ip_protocl' (neither a flow field nor a variable) at offset 20";

    // Both orders on both hosts make four runs. Each must give both telnet flows as intel and
    // exactly one report, whether the web flow comes first or last.
    for (const std::string &input : {telnet + web, web + telnet}) {
        for (HostLibrary host : {HostLibrary::full, HostLibrary::minimal}) {
            const ReplayRun run = Replay(host, hidden, input);
            EXPECT_EQ(run.intel, expected) << input;
            EXPECT_EQ(run.faults, std::vector<std::string>{report}) << input;
        }
    }
}

}  // namespace
