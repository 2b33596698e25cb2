// An indicator's flow expression on both of the host's paths: compiled once
// (where the host offers it) and parsed on every flow (where it offers only
// parsing) give the same answers and messages, whatever the order of flows.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "indicators/flow_expression.h"
#include "support/flow_builder.h"
#include "support/log_capture.h"

namespace vppIndicator {

void PrintTo(FlowExpression::Path path, std::ostream *out)
{
    *out << (path == FlowExpression::Path::compiled ? "compiled" : "parsed");
}

}  // namespace vppIndicator

namespace {

using vppIndicator::FlowExpression;
using Path = FlowExpression::Path;

std::string PathName(const ::testing::TestParamInfo<Path> &info)
{
    return info.param == Path::compiled ? "Compiled" : "Parsed";
}

// A TLS flow from the LAN to 203.0.113.5:443 and one to 198.51.100.7:23.
vdFlow::Ptr TlsFlow()
{
    return FlowBuilder()
        .Lower("192.168.1.10", 51000)
        .Upper("203.0.113.5", 443)
        .Set([](vdFlow &f) {
            f.ip_protocol = 6;
            f.host_server_name = "www.example.com";
        })
        .Build();
}

vdFlow::Ptr TelnetFlow()
{
    return FlowBuilder()
        .Lower("192.168.1.10", 40000)
        .Upper("198.51.100.7", 23)
        .Set([](vdFlow &f) {
            f.ip_protocol = 6;
            f.ip_nat = true;
        })
        .Build();
}

class FlowExpressionTest : public ::testing::TestWithParam<Path>
{
protected:
    FlowExpression Make(const std::string &text) { return FlowExpression(parser, "t", text, GetParam()); }

    std::vector<std::string> FaultReports() const
    {
        std::vector<std::string> found;
        for (const auto &line : log.Lines(vdLogLevel::operational))
            if (line.starts_with(report_prefix))
                found.push_back(line);
        return found;
    }

    static constexpr const char *report_prefix = "t: criteria flow_expr: flows that reach this fault do not match: ";
    LogCapture log;
    vdFlowParser parser;
};

INSTANTIATE_TEST_SUITE_P(BothPaths, FlowExpressionTest, ::testing::Values(Path::compiled, Path::parsed), PathName);

TEST_P(FlowExpressionTest, AnswersAsTheLanguageSays)
{
    struct Case {
        const char *text;
        bool tls;
        bool telnet;
    };
    const Case cases[] = {
        {"ip_protocol == 6", true, true},
        {"ip_protocol == 6 && other_ip == 203.0.113.0/24 && host_server_name == 'www.example.com' && !ip_nat", true,
         false},
        {"other_port == 23 || other_port == 22", false, true},
        {"host_server_name", true, false},
        {"!(local_ip == 10.0.0.0/8) && ip_nat", false, true},
        {"other_port >= 100 && other_port < 1000", true, false},
    };
    for (const Case &c : cases) {
        FlowExpression expression = Make(c.text);
        // Twice each: the second answer comes from what the first kept.
        for (int round = 0; round < 2; round++) {
            EXPECT_EQ(expression.Matches(TlsFlow()), c.tls) << c.text;
            EXPECT_EQ(expression.Matches(TelnetFlow()), c.telnet) << c.text;
        }
    }
    EXPECT_TRUE(log.Lines().empty()) << testing::PrintToString(log.Lines());
}

// A fault every evaluation reaches: reported once with the host's message,
// each flow turned away at debug level; whatever the flow, never a match.
TEST_P(FlowExpressionTest, AFaultEveryFlowReachesIsReportedOnceAndNeverMatches)
{
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"other_port == (23", "flow expression: expected ')'"},
        {"ip_protocl == 6", "flow expression: unknown name 'ip_protocl' (neither a flow field nor a variable) at "
                            "offset 0"},
        {"dns_host_name == 5", "flow expression: cannot compare string with number"},
    };
    for (const Case &c : cases) {
        log.Clear();
        FlowExpression expression = Make(c.text);
        for (int round = 0; round < 3; round++) {
            EXPECT_FALSE(expression.Matches(TlsFlow())) << c.text;
            EXPECT_FALSE(expression.Matches(TelnetFlow())) << c.text;
        }
        auto reports = FaultReports();
        ASSERT_EQ(reports.size(), 1u) << c.text << ": " << testing::PrintToString(log.Lines());
        EXPECT_NE(reports[0].find(c.message), std::string::npos) << reports[0];
        EXPECT_EQ(log.Count("t: " + std::string(c.text) + ": " + c.message), 6u) << testing::PrintToString(log.Lines());
    }
}

// Compiling finds every name before any flow, parsing only the names it
// reaches; either way a flow that does not reach the unknown name is
// decided by the rest of the expression, in whatever order flows come.
TEST_P(FlowExpressionTest, AnUnknownNameFailsOnlyTheFlowsThatReachIt)
{
    const bool compiled = GetParam() == Path::compiled;
    for (bool telnet_first : {true, false}) {
        log.Clear();
        FlowExpression expression = Make("other_port == 23 || ip_protocl == 6");
        EXPECT_EQ(FaultReports().size(), compiled ? 1u : 0u);
        if (telnet_first) {
            EXPECT_TRUE(expression.Matches(TelnetFlow()));
        }
        EXPECT_FALSE(expression.Matches(TlsFlow()));
        EXPECT_TRUE(expression.Matches(TelnetFlow()));
        EXPECT_FALSE(expression.Matches(TlsFlow()));

        auto reports = FaultReports();
        ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(log.Lines());
        EXPECT_EQ(reports[0], report_prefix + std::string("flow expression: unknown name 'ip_protocl' (neither a flow "
                                                          "field nor a variable) at offset 20\n"));
        EXPECT_EQ(log.Count("t: other_port == 23 || ip_protocl == 6: flow expression: unknown name"), 2u);
    }
}

// Threads meeting the fault at the same moment still report it once. Each
// round releases its threads together into a fresh expression, so a report
// that is not once-only shows in nearly every round, not now and then.
TEST_P(FlowExpressionTest, ThreadsFindingTheFaultTogetherReportItOnce)
{
    if (GetParam() == Path::compiled)
        GTEST_SKIP() << "compiling meets the fault at load, on one thread";
    constexpr int rounds = 40, thread_count = 4;
    for (int round = 0; round < rounds; round++) {
        log.Clear();
        auto expression = std::make_unique<FlowExpression>(parser, "t", "other_port == 443 && ip_protocl == 6",
                                                           Path::parsed);
        const vdFlow::Ptr flow = TlsFlow();
        std::atomic<int> waiting{thread_count};
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; t++)
            threads.emplace_back([&] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                EXPECT_FALSE(expression->Matches(flow));
            });
        for (auto &thread : threads)
            thread.join();
        ASSERT_EQ(FaultReports().size(), 1u) << "round " << round << ": " << testing::PrintToString(log.Lines());
        EXPECT_EQ(log.Count("t: other_port == 443 && ip_protocl == 6: flow expression: unknown name"),
                  size_t{thread_count});
    }
}

TEST(FlowExpressionHostPath, TheFullStandInHostCompiles)
{
    EXPECT_EQ(FlowExpression::HostPath(), Path::compiled);
}

}  // namespace
