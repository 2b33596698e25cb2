// The prober without a DoH server: its configuration, the TLS gate, one
// request per server, the queue bound and its report, servers that refuse
// or stall, a stop during a probe, and failures kept inside its thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "indicators/drivers/doh/doh_fixture.h"
#include "support/thread_stop.h"

namespace {

using namespace std::chrono_literals;
using Settings = vpiDOHScanner::Settings;

// Each case reads one JSON object through Settings::Read and checks every parsed field and the
// operational log. The case "{}" fixes the defaults: routes {"dns-query"}, timeout 5, positive
// 1000, negative 10000, max_queue 1000. Values of the wrong JSON type, such as a string timeout, a
// fractional max_queue or a boolean size, fall back to the default without any line.
TEST_F(DohProberTest, ConfigurationKeysAndTheirDefaults)
{
    struct Case {
        const char *conf;
        std::vector<std::string> routes;
        long timeout;
        uint32_t positive, negative, max_queue;
        const char *line;  // an operational line the value gives, or ""
    };
    // Worked wrap: cache_size_negative 4294967297 is 2^32 + 1, so it becomes 1, and -1 becomes
    // 4294967295. An empty route string is kept as given, while an empty routes array gives the
    // default route. A timeout of 2147483 passes unchanged, and one more is clamped to it with a
    // line.
    const Case cases[] = {
        {"{}", {"dns-query"}, 5, 1000, 10000, 1000, ""},
        {R"({"routes": "q", "timeout": 9, "cache_size_positive": 2, "cache_size_negative": 3, "max_queue": 4})",
         {"q"},
         9,
         2,
         3,
         4,
         ""},
        {R"({"routes": ["a", "/b", ""]})", {"a", "/b", ""}, 5, 1000, 10000, 1000, ""},
        {R"({"routes": []})", {"dns-query"}, 5, 1000, 10000, 1000, ""},
        {R"({"routes": 5, "timeout": "7", "max_queue": 2.5, "cache_size_positive": true})",
         {"dns-query"},
         5,
         1000,
         10000,
         1000,
         ""},
        // A timeout a probe cannot take is brought into range, and said.
        {R"({"timeout": 0})", {"dns-query"}, 5, 1000, 10000, 1000, "t: timeout 0 is not a positive number of seconds: using 5"},
        {R"({"timeout": -1})", {"dns-query"}, 5, 1000, 10000, 1000, "t: timeout -1 is not a positive number of seconds: using 5"},
        {R"({"timeout": 2147483})", {"dns-query"}, 2147483, 1000, 10000, 1000, ""},
        {R"({"timeout": 2147484})", {"dns-query"}, 2147483, 1000, 10000, 1000, "t: timeout 2147484 is over 2147483 seconds: using 2147483"},
        {R"({"timeout": 18446744073709551615})", {"dns-query"}, 2147483, 1000, 10000, 1000, "t: timeout 18446744073709551615 is over"},
        // Sizes wrap modulo 2^32; max_queue outside 1..2^32-1 is the default.
        {R"({"cache_size_positive": -1, "cache_size_negative": 4294967297})", {"dns-query"}, 5, 4294967295u, 1, 1000, ""},
        {R"({"max_queue": 0})", {"dns-query"}, 5, 1000, 10000, 1000, ""},
        {R"({"max_queue": -3})", {"dns-query"}, 5, 1000, 10000, 1000, ""},
        {R"({"max_queue": 4294967296})", {"dns-query"}, 5, 1000, 10000, 1000, ""},
        {R"({"max_queue": 4294967295})", {"dns-query"}, 5, 1000, 10000, 4294967295u, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        // Without the clear, a clamping line left by an earlier case would make a later silent
        // case fail its empty-log check.
        log.Clear();
        Settings settings = Settings::Read("t", json::parse(c.conf));
        EXPECT_EQ(settings.routes, c.routes);
        EXPECT_EQ(settings.timeout, c.timeout);
        EXPECT_EQ(settings.cache_size_positive, c.positive);
        EXPECT_EQ(settings.cache_size_negative, c.negative);
        EXPECT_EQ(settings.max_queue, c.max_queue);
        auto lines = log.Lines(vdLogLevel::operational);
        // An empty expected line means the case must log nothing at the operational level. The
        // 2^64-1 timeout case gives only the start of its message, so the check relies on Contains
        // matching part of a line.
        if (std::string(c.line).empty())
            EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        else
            EXPECT_TRUE(log.Contains(c.line)) << testing::PrintToString(lines);
    }
}

TEST_F(DohProberTest, PathsExpandTheHostsVariables)
{
    // With no paths configured, both list files sit in the fixture's directory under fixed names.
    Settings defaults = Settings::Read("t", json::object());
    EXPECT_EQ(defaults.cache_path_positive, dir.Path() + "/doh-positive.csv");
    EXPECT_EQ(defaults.cache_path_negative, dir.Path() + "/doh-negative.csv");
    // "${path_state_persistent}" is replaced by the fixture's directory, and a path without a
    // variable is kept verbatim.
    Settings chosen = Settings::Read(
        "t", json::parse(R"({"cache_path_positive": "${path_state_persistent}/p.csv", "cache_path_negative": "/n"})"));
    EXPECT_EQ(chosen.cache_path_positive, dir.Path() + "/p.csv");
    EXPECT_EQ(chosen.cache_path_negative, "/n");
}

TEST(DohProberSettings, NeedTheHostConfiguration)
{
    // This is a plain TEST without the fixture, so no host configuration exists. Settings::Read
    // throws, and ErrorText returns the exception text, which need only contain the phrase.
    EXPECT_NE(ErrorText([] { Settings::Read("t", json::object()); }).find("instance not found"), std::string::npos);
}

TEST_F(DohProberTest, ConfigurationErrorsFailTheIndicator)
{
    struct Case {
        std::string conf;
        std::string message;
    };
    // Each message must match exactly. The query case uses a 64-byte label, one over the DNS label
    // limit of 63, so res_mkquery returns -1. cache_size_negative 4294967296 wraps to 0 and so
    // gives the same zero-size error as an explicit 0.
    const Case cases[] = {
        {R"({"routes": ["a", 1]})", "t: routes: element 1 is not a string"},
        {R"({"routes": ["dns query"]})", "t: routes: element 0 holds a space or a control character"},
        {R"({"routes": ["a", "b\nc"]})", "t: routes: element 1 holds a space or a control character"},
        {R"({"routes": ")" + std::string(1025, 'r') + R"("})", "t: routes: element 0 is longer than 1024 bytes"},
        {R"({"query": ")" + std::string(64, 'a') + R"(.localhost"})",
         "t: res_mkquery: " + std::string(64, 'a') + ".localhost: -1"},
        {R"({"cache_size_positive": 0})", "maxiumum LRU cache size cannot be zero"},
        {R"({"cache_size_negative": 4294967296})", "maxiumum LRU cache size cannot be zero"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        EXPECT_EQ(MakeError(Driver::doh_scanner, c.conf), c.message);
    }
}

// A TLS flow toward the stalled server leaves exactly one pending server, because its probe hangs
// rather than finishing before the check. Every other protocol is neither queued, counted as a
// hit, nor dropped.
TEST_F(DohProberTest, OnlyTLSFlowsAreProbed)
{
    StalledServer server;
    struct Case {
        const char *name;
        vdProto::Id master;
        vdProto::Id detected;
        size_t pending;
    };
    const Case cases[] = {
        {"TLS as master protocol", vdProto::TLS, 0, 1},
        {"TLS detected without a master", 0, vdProto::TLS, 1},
        {"QUIC", 0, vdProto::QUIC, 0},
        {"DNS over QUIC", 0, vdProto::DOQ, 0},
        {"HTTP", 0, 7, 0},
        {"nothing detected", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto scanner = MakeScanner(R"({"timeout": 60})");
        auto flow = TlsFlow(server.port, "", c.master);
        flow->detected_protocol = c.detected;
        Offer(*scanner, flow);
        EXPECT_EQ(scanner->PendingServers(), c.pending);
        EXPECT_EQ(scanner->stats.cache_hit.Get(), 0u);
        EXPECT_EQ(scanner->Dropped(), 0u);
        // Each scanner is destroyed inside the loop, and it must stop in time even with a probe
        // hanging on the stalled server.
        ExpectStopsWithin([&] { scanner.reset(); });
    }
}

// A server without an IP address (the flow's IP version says 4 or 6, its
// server side holds none) has nothing a probe could be pinned to: it is
// neither queued nor counted, and a debug line says why.
TEST_F(DohProberTest, AServerWithoutAnIPAddressIsNeverQueued)
{
    StalledServer server;
    struct Case {
        const char *name;
        uint8_t ip_version;
        uint8_t origin;  // 1: the upper side serves, 2: the lower side
        const char *client;
    } cases[] = {
        {"IPv4, no upper address", 4, 1, "127.0.0.1"},
        {"IPv6, no upper address", 6, 1, "::1"},
        {"IPv4, no lower address", 4, 2, "127.0.0.1"},
        {"a MAC where the address should be", 4, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        auto scanner = MakeScanner(R"({"timeout": 60})");
        vdFlow::Ptr flow = TlsFlow(server.port, "localhost");
        // The origin picks which side serves: with origin 1 the upper address is the server's,
        // with origin 2 the lower one.
        vdAddr &served = c.origin == 1 ? flow->upper_addr : flow->lower_addr;
        vdAddr &client = c.origin == 1 ? flow->lower_addr : flow->upper_addr;
        // The served side is cleared. It then either stays empty while only the client side gets
        // an IP, or it is given a MAC, so it never holds an IP address.
        served = vdAddr();
        if (c.client != nullptr) {
            ASSERT_TRUE(vdAddr::Create(client, c.client, 50000));
        } else {
            ASSERT_TRUE(vdAddr::Create(served, "02:00:00:00:00:01"));
        }
        // The port is still set, so the only thing missing is the address.
        served.SetPort(htons(server.port));
        flow->ip_version = c.ip_version;
        flow->origin = c.origin;
        // A fixed digest of 0xa0 makes the log line predictable: it is printed as 16 hex digits,
        // "00000000000000a0".
        flow->digest = 0xa0;

        Offer(*scanner, flow);
        EXPECT_EQ(scanner->PendingServers(), 0u);
        EXPECT_EQ(scanner->stats.cache_hit.Get(), 0u);
        EXPECT_EQ(scanner->Dropped(), 0u);
        EXPECT_TRUE(log.Contains("t: 00000000000000a0: server without an IP address: not probed\n"))
            << testing::PrintToString(log.Lines());
        ExpectStopsWithin([&] { scanner.reset(); });
        // A zero wait that finds no connection proves that no probe ever reached the server.
        EXPECT_FALSE(server.WaitForConnection(0ms));
    }
}

TEST_F(DohProberTest, OneRequestPerServerByAddressAndPort)
{
    StalledServer server;
    auto scanner = MakeScanner(R"({"timeout": 60})");
    auto first = TlsFlow(server.port);
    auto ev = FlowEvent(first);
    // ProcessFlow takes the flow out of the event and keeps no owning copy, so first stays the
    // sole owner with a use count of 1.
    scanner->ProcessFlow(ev);
    // The request holds no strong reference to the flow.
    EXPECT_EQ(ev->flow, nullptr);
    EXPECT_EQ(first.use_count(), 1);

    // The same address and port under another host name is the same server, because the key
    // ignores the name. It is neither queued again nor counted.
    Offer(*scanner, TlsFlow(server.port, "other.localhost"));
    EXPECT_EQ(scanner->PendingServers(), 1u);
    EXPECT_EQ(scanner->stats.cache_hit.Get(), 0u);
    EXPECT_EQ(scanner->Dropped(), 0u);

    // The same address on another port, and another address on the port.
    Offer(*scanner, TlsFlow(server.port + 1));
    // Changing either the port or the address makes a new server, so the count reaches 3 pending.
    // No listener is needed on server.port + 1 for it to be queued.
    Offer(*scanner, TlsFlow(server.port, "", vdProto::TLS, "127.0.0.2"));
    EXPECT_EQ(scanner->PendingServers(), 3u);
    ExpectStopsWithin([&] { scanner.reset(); });
}

TEST_F(DohProberTest, ARefusingServerIsListedNegativeAndThenAHit)
{
    // A refused connection fails the probe quickly. Idle then waits for the queue to empty, after
    // which the server sits in the negative list only.
    const uint16_t port = RefusedPort();
    auto scanner = MakeScanner();
    auto flow = TlsFlow(port);
    Offer(*scanner, flow);
    ASSERT_TRUE(Idle(*scanner));
    EXPECT_TRUE(InNegative(*scanner, flow));
    EXPECT_FALSE(InPositive(*scanner, flow));
    EXPECT_TRUE(log.Contains("t: https://127.0.0.1:" + std::to_string(port) + "/dns-query: "));

    // The second flow to the same port is answered from the negative list: one cache hit and no
    // new probe.
    Offer(*scanner, TlsFlow(port));
    EXPECT_EQ(scanner->stats.cache_hit.Get(), 1u);
    EXPECT_EQ(scanner->PendingServers(), 0u);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(DohProberTest, AFullQueueCountsFlowsAndReportsOnceAMinute)
{
    StalledServer first, second;
    // With max_queue 1 the stalled probe holds the only slot. With timeout 1 that probe ends after
    // about a second, which is when the report is written.
    auto scanner = MakeScanner(R"({"max_queue": 1, "timeout": 1})");
    Offer(*scanner, TlsFlow(first.port));
    ASSERT_TRUE(first.WaitForConnection());
    // Two new servers while the first is probed: not queued, counted.
    Offer(*scanner, TlsFlow(RefusedPort()));
    Offer(*scanner, TlsFlow(RefusedPort()));
    EXPECT_EQ(scanner->Dropped(), 2u);
    EXPECT_EQ(scanner->PendingServers(), 1u);

    // Reported when the stalled probe ends at its timeout.
    ASSERT_TRUE(Idle(*scanner));
    EXPECT_EQ(log.Count("t: queue full (1 servers): 2 flow(s) not queued."), 1u);
    // A probe that ends at its timeout judges the server negative, unlike a stop, which leaves it
    // unjudged.
    EXPECT_TRUE(InNegative(*scanner, TlsFlow(first.port)));

    // Within the minute, later drops are counted but not reported.
    Offer(*scanner, TlsFlow(second.port));
    ASSERT_TRUE(second.WaitForConnection());
    Offer(*scanner, TlsFlow(RefusedPort()));
    ASSERT_TRUE(Idle(*scanner));
    EXPECT_EQ(log.Count("t: queue full"), 1u);
    // The single drop since the last report is still counted, waiting for the interval to pass.
    EXPECT_EQ(scanner->Dropped(), 1u);

    // A minute on, the next probe reports them.
    vd_time_monotonic_advance(vpiDOHScanner::drop_report_interval);
    Offer(*scanner, TlsFlow(RefusedPort()));
    ASSERT_TRUE(Idle(*scanner));
    EXPECT_EQ(log.Count("t: queue full (1 servers): 1 flow(s) not queued."), 1u);
    EXPECT_EQ(scanner->Dropped(), 0u);
}

TEST_F(DohProberTest, AStopDuringAStalledProbeEndsAtOnceAndLeavesTheServerUnjudged)
{
    StalledServer server;
    // A 600-second timeout means only the stop can end the probe within the 10 seconds allowed.
    auto scanner = MakeScanner(R"({"timeout": 600})");
    Offer(*scanner, TlsFlow(server.port));
    ASSERT_TRUE(server.WaitForConnection());
    // Well within the timeout: the stop aborts the transfer.
    ExpectStopsWithin([&] { scanner.reset(); }, 10s, "a stop during a stalled probe");
    // Both files are saved holding their header alone, which shows the stalled server reached
    // neither list.
    EXPECT_EQ(dir.ReadFile("doh-negative.csv"), "\"digest\"\n");
    EXPECT_EQ(dir.ReadFile("doh-positive.csv"), "\"digest\",\"address\",\"port\",\"url\"\n");
    EXPECT_TRUE(log.Contains("t: Exit."));
}

TEST_F(DohProberTest, ListsAreSavedAtTheEndAndLoadedAtTheStart)
{
    const uint16_t port = RefusedPort();
    auto scanner = MakeScanner();
    Offer(*scanner, TlsFlow(port));
    ASSERT_TRUE(Idle(*scanner));
    // Destroying the scanner saves its lists to the fixture's directory, and the next scanner
    // loads them from there at creation.
    scanner.reset();
    EXPECT_TRUE(log.Contains("Saved 1 doh-negative cache entries."));

    scanner = MakeScanner();
    EXPECT_TRUE(log.Contains("Loaded 1 doh-negative cache entries."));
    Offer(*scanner, TlsFlow(port));
    // The reloaded negative entry answers the flow with no probe.
    EXPECT_EQ(scanner->stats.cache_hit.Get(), 1u);
    EXPECT_EQ(scanner->PendingServers(), 0u);
}

TEST_F(DohProberTest, AFlowWithoutAnIPVersionIsRefusedOnTheWorker)
{
    auto scanner = MakeScanner();
    auto flow = TlsFlow(443);
    flow->ip_version = 0;
    auto ev = FlowEvent(flow);
    // The digest cannot be computed for IP version 0, so ProcessFlow itself throws and ErrorText
    // catches the text. Nothing is queued.
    EXPECT_NE(ErrorText([&] { scanner->ProcessFlow(ev); }).find("invalid IP version: 0"), std::string::npos);
    EXPECT_EQ(scanner->PendingServers(), 0u);
}

// A list file larger than the old whole-file bound, loaded with a lowered
// capacity: the last rows stay, are hits, and are what the stop saves.
TEST_F(DohProberTest, ALoweredCapacityKeepsTheLastServersOfALargeList)
{
    std::string text = "\"digest\",\"address\",\"port\",\"url\"\n";
    const std::string route(1900, 'r');
    std::vector<std::string> rows;
    // Each row carries a 1900-byte route, so 9000 rows come to over 16 MiB, which the ASSERT_GT
    // below confirms.
    for (uint16_t port = 1; port <= 9000; port++) {
        vpiDOHScannerFlowCacheEntry entry(TlsFlow(port));
        entry.url = "https://127.0.0.1:" + std::to_string(port) + "/" + route;
        std::ostringstream row;
        row << entry;
        rows.push_back(row.str());
        text += rows.back() + "\n";
    }
    ASSERT_GT(text.size(), 16u * 1024 * 1024);
    dir.WriteFile("doh-positive.csv", text);
    {
        auto scanner = MakeScanner(R"({"cache_size_positive": 3})");
        // With capacity 3, all 9000 rows are read but only the last three stay, for ports 8998 to
        // 9000. Offering 9000 and 8998 gives two hits.
        EXPECT_EQ(scanner->Positive()->CacheSize(), 3u);
        EXPECT_TRUE(log.Contains("Loaded 9000 doh-positive cache entries."));
        Offer(*scanner, TlsFlow(9000));
        Offer(*scanner, TlsFlow(8998));
        EXPECT_EQ(scanner->stats.cache_hit.Get(), 2u);
        EXPECT_EQ(scanner->PendingServers(), 0u);
    }
    const std::string saved = dir.ReadFile("doh-positive.csv");
    EXPECT_NE(saved.find(rows[8997] + "\n"), std::string::npos);
    EXPECT_NE(saved.find(rows[8999] + "\n"), std::string::npos);
    // Four newlines means the header plus the three kept rows. rows[8997] and rows[8999] are ports
    // 8998 and 9000.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 4);
}

// Of a list file over its bound the indicator reads only the last bound
// bytes when it starts: its newest rows are hits, its older ones are gone,
// and the list is saved as usual when it goes. The file's middle is zeros
// (sparse), the cut falls in them.
TEST_F(DohProberTest, AListFileOverItsBoundKeepsItsNewestRows)
{
    const auto row = [](uint16_t port) {
        std::ostringstream text;
        // The entry is printed with its URL empty, and the URL is then appended as the row's last
        // field.
        text << vpiDOHScannerFlowCacheEntry(TlsFlow(port)) << "https://127.0.0.1:" << port << "/dns-query";
        return text.str();
    };
    const uint16_t old_port = RefusedPort();
    // The port wraps from 65535 to 1 so that the new port always differs from the old one.
    const uint16_t new_port = old_port == 65535 ? 1 : old_port + 1;
    const std::string header = "\"digest\",\"address\",\"port\",\"url\"\n";
    const std::string path = dir.WriteFile("doh-positive.csv", header + row(old_port) + "\n");
    const uint64_t bound = vppDohLists::FileBound(Settings().cache_size_positive);
    // Padding with zeros to bound + 4096 puts the short old row near the start, more than bound
    // bytes before the end once the new row is appended.
    ASSERT_EQ(truncate(path.c_str(), off_t(bound) + 4096), 0);
    {
        std::ofstream out(path, std::ios::app);
        // The leading newline ends the run of zeros, so the new row starts on a line of its own.
        out << "\n" << row(new_port) << "\n";
    }
    {
        auto scanner = MakeScanner();
        EXPECT_TRUE(log.Contains("doh-positive: DoH server cache: " + path + ": larger than " + std::to_string(bound) +
                                 " bytes; only its last " + std::to_string(bound) +
                                 " bytes are read, their lines numbered from there\n"));
        EXPECT_TRUE(log.Contains("Loaded 1 doh-positive cache entries."));
        EXPECT_TRUE(InPositive(*scanner, TlsFlow(new_port)));
        EXPECT_FALSE(InPositive(*scanner, TlsFlow(old_port)));
        Offer(*scanner, TlsFlow(new_port));
        EXPECT_EQ(scanner->stats.cache_hit.Get(), 1u);
        EXPECT_EQ(scanner->PendingServers(), 0u);
    }
    EXPECT_TRUE(log.Contains("Saved 1 doh-positive cache entries."));
    // The save keeps only the row that was loaded, so the old row is gone from the file.
    EXPECT_EQ(dir.ReadFile("doh-positive.csv"), header + row(new_port) + "\n");
}

// Without a host configuration the probe cannot start: the server is left
// unjudged and the thread goes on with the next one.
TEST(DohProberFailure, AFailedProbeLeavesTheServerUnjudgedAndTheThreadRunning)
{
    LogCapture log;
    TempDir dir;
    // This test builds its own log, directory and configuration, so that it can destroy the
    // configuration between probes.
    auto config = std::make_unique<vdGlobalConfig>();
    config->variables["path_state_persistent"] = dir.Path();
    auto queue = vppEventQueue::Queue::Create("event_queue");
    auto scanner = vpiDOHScanner::Create(queue, "t", 0, json::object(), json::object());

    const uint16_t port = RefusedPort();
    auto flow = FlowBuilder().Lower("127.0.0.1", 50000).Upper("127.0.0.1", port).Build();
    flow->origin = 1;
    flow->master_protocol = vdProto::TLS;
    // The configuration is destroyed before the flow is offered, so the probe thread finds no host
    // configuration when it starts the probe.
    config.reset();
    auto ev = std::make_shared<vppEventQueue::Event>();
    ev->flow = flow;
    scanner->ProcessFlow(ev);
    ASSERT_TRUE(log.WaitFor("t: 127.0.0.1:" + std::to_string(port) + ": probe failed, server left unjudged: "));
    ASSERT_TRUE(WaitUntil([&] { return scanner->PendingServers() == 0; }));
    // The failed probe adds the server to neither list.
    EXPECT_EQ(scanner->Positive()->CacheSize() + scanner->Negative()->CacheSize(), 0u);

    // The thread still serves: with the configuration back, the next probe runs.
    config = std::make_unique<vdGlobalConfig>();
    config->variables["path_state_persistent"] = dir.Path();
    auto again = std::make_shared<vppEventQueue::Event>();
    again->flow = flow;
    scanner->ProcessFlow(again);
    // The same refused port now ends in the negative list, which shows the thread survived the
    // earlier failure.
    ASSERT_TRUE(WaitUntil([&] { return scanner->Negative()->CacheSize() == 1; }));
    ExpectStopsWithin([&] { scanner.reset(); });
}

}  // namespace
