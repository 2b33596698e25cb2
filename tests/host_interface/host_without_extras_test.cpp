// Built against host headers that declare none of the calls beyond the
// interface every host offers, and run with the full stand-in library: the
// plug-in's host layer takes the common path, whatever the library has.
#include <gtest/gtest.h>

#include "common/host_names.h"
#include "indicators/flow_expression.h"
#include "support/flow_builder.h"
#include "support/log_capture.h"

namespace {

using vppIndicator::FlowExpression;

TEST(HostWithoutExtras, FlowExpressionsAreParsedOnEveryFlow)
{
    ASSERT_EQ(FlowExpression::HostPath(), FlowExpression::Path::parsed);
    LogCapture log;
    vdFlowParser parser;
    FlowExpression telnet(parser, "t", "other_port == 23");
    EXPECT_TRUE(telnet.Matches(FlowBuilder().Lower("192.168.1.10", 40000).Upper("198.51.100.7", 23).Build()));
    EXPECT_FALSE(telnet.Matches(FlowBuilder().Lower("192.168.1.10", 51000).Upper("203.0.113.5", 443).Build()));
    // Without compiling, a misspelt name is found by the first flow that reaches it.
    FlowExpression misspelt(parser, "t", "ip_protocl == 6");
    EXPECT_TRUE(log.Lines(vdLogLevel::operational).empty());
    EXPECT_FALSE(misspelt.Matches(FlowBuilder().Lower("192.168.1.10", 40000).Upper("198.51.100.7", 23).Build()));
    EXPECT_TRUE(log.Contains("t: criteria flow_expr: flows that reach this fault do not match: "));
}

// The serializer is defined here against headers that give the key path no
// name of its own: it writes under the path it is given.
TEST(HostWithoutExtras, SerializerWritesUnderOneAndTwoKeyPaths)
{
    json out;
    vdSerializer serializer;
    serializer.serialize(out, {"ssl", "alpn"}, std::vector<std::string>{"h2", "http/1.1"}, "");
    serializer.serialize(out, {"other_port"}, uint16_t{23});
    EXPECT_EQ(out, json::parse(R"({"other_port": 23, "ssl": {"alpn": ["h2", "http/1.1"]}})"));
}

TEST(HostWithoutExtras, DebugLinesAreMadeEvenOutsideDebugMode)
{
    LogCapture log(false);
    EXPECT_TRUE(vppHost::DebugLinesWritten());
}

}  // namespace
