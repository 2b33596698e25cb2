// Every connection of a probe goes to the flow's own server, whatever the
// name in its URL resolves to or a redirect names: two loopback servers on
// one port, one per address family, or on two ports, tell which one the
// prober talked to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "indicators/drivers/doh/doh_fixture.h"
#include "support/doh_server.h"

namespace {

bool IPv6LoopbackAvailable()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

// What listens on the flow's own address and port besides the DoH server on
// the other family's loopback address.
enum class FlowSide { nothing, not_doh, doh };

// A server on 127.0.0.1:P and one on [::1]:P, either of them optional.
struct ServerPair {
    std::unique_ptr<DohTestServer> ipv4;
    std::unique_ptr<DohTestServer> ipv6;
    uint16_t port = 0;

    DohTestServer *On(const std::string &address) const { return address == "::1" ? ipv6.get() : ipv4.get(); }
};

// Starts the servers wanted on one port; a port the other family's loopback
// address already uses is given up for another.
ServerPair StartPair(bool want_ipv4, bool want_ipv6)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        ServerPair pair;
        auto placeholder = std::make_unique<DohTestServer>();
        placeholder->Start("::1", 0);
        pair.port = placeholder->Port();
        if (want_ipv6)
            pair.ipv6 = std::move(placeholder);
        else
            placeholder.reset();
        if (!want_ipv4)
            return pair;
        pair.ipv4 = std::make_unique<DohTestServer>();
        try {
            pair.ipv4->Start("127.0.0.1", pair.port);
            return pair;
        } catch (const std::runtime_error &) {
            continue;  // taken on 127.0.0.1
        }
    }
    throw std::runtime_error("no port free on both loopback addresses");
}

class DohPinningTest : public DohProberTest
{
protected:
    std::shared_ptr<vpiDOHScanner> ScannerFor(const std::string &route, const std::string &lists)
    {
        json conf = {{"routes", {route}},
                     {"timeout", 10},
                     {"cache_path_positive", dir.Path(lists + "-positive.csv")},
                     {"cache_path_negative", dir.Path(lists + "-negative.csv")}};
        return MakeScanner(conf.dump());
    }
};

TEST_F(DohPinningTest, AProbeTalksToTheFlowsServerWhereverItsNamePoints)
{
    if (!IPv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 loopback address";
    struct Case {
        const char *name;
        std::string flow_address;  // the DoH server listens on the other one, unless side is doh
        FlowSide side;
    };
    const Case cases[] = {
        {"IPv4 flow, nothing on its server", "127.0.0.1", FlowSide::nothing},
        {"IPv4 flow, its server no DoH server", "127.0.0.1", FlowSide::not_doh},
        {"IPv4 flow, its server the DoH server", "127.0.0.1", FlowSide::doh},
        {"IPv6 flow, nothing on its server", "::1", FlowSide::nothing},
        {"IPv6 flow, its server no DoH server", "::1", FlowSide::not_doh},
        {"IPv6 flow, its server the DoH server", "::1", FlowSide::doh},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool flow_ipv6 = c.flow_address == "::1";
        const std::string other_address = flow_ipv6 ? "127.0.0.1" : "::1";
        const bool flow_side_listens = c.side != FlowSide::nothing;
        ServerPair servers = StartPair(flow_ipv6 || flow_side_listens, !flow_ipv6 || flow_side_listens);
        DohTestServer *own = flow_side_listens ? servers.On(c.flow_address) : nullptr;
        DohTestServer *other = servers.On(other_address);
        if (own != nullptr)
            own->Route(doh_path, c.side == FlowSide::doh ? DohRoute::Answer() : DohRoute::Status(404));
        // Where "localhost" may lead a probe that follows the name.
        other->Route(doh_path, c.side == FlowSide::doh ? DohRoute::Status(404) : DohRoute::Answer());

        auto scanner = ScannerFor("dns-query", "case" + std::to_string(++index));
        auto flow = TlsFlow(servers.port, "localhost", vdProto::TLS, c.flow_address);
        Offer(*scanner, flow);
        ASSERT_TRUE(Idle(*scanner));

        const bool detected = c.side == FlowSide::doh;
        std::string url;
        EXPECT_EQ(InPositive(*scanner, flow, &url), detected) << testing::PrintToString(log.Lines());
        EXPECT_EQ(InNegative(*scanner, flow), !detected);
        if (detected) {
            EXPECT_EQ(url, "https://localhost:" + std::to_string(servers.port) + "/dns-query");
        }
        EXPECT_EQ(other->Handshakes(), 0u);
        if (own != nullptr) {
            // The name stays in the request.
            ASSERT_EQ(own->Requests().size(), 1u);
            EXPECT_EQ(own->Requests()[0].Header("host"),
                      std::optional<std::string>("localhost:" + std::to_string(servers.port)));
        }
        log.Clear();
    }
}

TEST_F(DohPinningTest, ARedirectToAnotherNameStaysOnTheFlowsServer)
{
    struct Case {
        const char *name;
        bool own_answers;  // the flow's server answers the redirect's target as a DoH server
    };
    const Case cases[] = {
        {"the flow's server is no DoH server, the named one is", false},
        {"the flow's server is the DoH server, the named one is not", true},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DohTestServer own;
        DohTestServer named;
        own.Start();
        named.Start();
        const std::string target = "localhost:" + std::to_string(named.Port());
        own.Route("/start", DohRoute::Redirect("https://" + target + "/final"));
        own.Route("/final", c.own_answers ? DohRoute::Answer() : DohRoute::Status(404));
        named.Route("/final", c.own_answers ? DohRoute::Status(404) : DohRoute::Answer());

        auto scanner = ScannerFor("start", "redirect" + std::to_string(++index));
        auto flow = TlsFlow(own.Port(), "doh.localhost");
        Offer(*scanner, flow);
        ASSERT_TRUE(Idle(*scanner));

        EXPECT_EQ(InPositive(*scanner, flow), c.own_answers) << testing::PrintToString(log.Lines());
        EXPECT_EQ(InNegative(*scanner, flow), !c.own_answers);
        EXPECT_EQ(named.Handshakes(), 0u);
        ASSERT_EQ(own.RequestCount("/final"), 1u);
        EXPECT_EQ(own.Requests().back().Header("host"), std::optional<std::string>(target));
    }
}

// An address no server can have counts as none: Linux would connect the
// unspecified address to the local host (here, the DoH servers on
// loopback), and multicast or broadcast reach no single server. Such a flow
// is never queued, with a line saying no server has its address. A flow to
// loopback really went there: it is probed.
TEST_F(DohPinningTest, AnAddressNoServerCanHaveIsNeverProbed)
{
    const bool ipv6 = IPv6LoopbackAvailable();
    DohTestServer local4;
    local4.Route(doh_path, DohRoute::Answer());
    local4.Start("127.0.0.1", 0);
    DohTestServer local6;
    local6.Route(doh_path, DohRoute::Answer());
    if (ipv6)
        local6.Start("::1", 0);
    struct Case {
        const char *server;
        bool probed;
        DohTestServer *local;  // where the flow's port leads on this host
    };
    const Case cases[] = {
        {"0.0.0.0", false, &local4},
        {"::ffff:0.0.0.0", false, &local4},
        {"::", false, &local6},
        {"224.0.0.1", false, &local4},
        {"239.255.255.250", false, &local4},
        {"::ffff:224.0.0.251", false, &local4},
        {"ff02::1", false, &local6},
        {"ff0e::101", false, &local6},
        {"255.255.255.255", false, &local4},
        {"::ffff:255.255.255.255", false, &local4},
        {"127.0.0.1", true, &local4},
        {"::ffff:127.0.0.1", true, &local4},
        {"::1", true, &local6},
    };
    auto scanner = ScannerFor("dns-query", "unspecified");
    vdDigest flow_digest = 0xb0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        const bool needs_ipv6 = c.local == &local6;
        if (needs_ipv6 && !ipv6)
            continue;
        log.Clear();
        const size_t handshakes = c.local->Handshakes();
        auto flow = TlsFlow(c.local->Port(), "localhost", vdProto::TLS, c.server);
        flow->digest = ++flow_digest;
        Offer(*scanner, flow);
        if (!c.probed) {
            EXPECT_EQ(scanner->PendingServers(), 0u);
            EXPECT_TRUE(log.Contains("t: " + vd_xxh64_to_string(flow_digest) +
                                     ": server at an address no server has: not probed\n"))
                << testing::PrintToString(log.Lines());
        }
        ASSERT_TRUE(Idle(*scanner));
        EXPECT_EQ(InPositive(*scanner, flow), c.probed) << testing::PrintToString(log.Lines());
        EXPECT_FALSE(InNegative(*scanner, flow));
        EXPECT_EQ(c.local->Handshakes() > handshakes, c.probed);
    }
    EXPECT_EQ(scanner->stats.cache_hit.Get(), 0u);
    EXPECT_EQ(scanner->Dropped(), 0u);
}

}  // namespace
