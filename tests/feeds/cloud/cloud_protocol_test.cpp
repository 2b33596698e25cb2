// The cloud lookup protocol as a request thread speaks it to a real HTTP
// server: what is posted, which answers are delivered, and how every other
// answer or failure drops the one lookup while the thread goes on.
#include <functional>

#include "flow/flow_encoder.h"
#include "feeds/cloud/cloud_answer.h"
#include "feeds/cloud/cloud_fixture.h"
#include "support/thread_stop.h"

namespace {

using namespace std::chrono_literals;
using vppEventQueue::Event;

using CloudProtocolTest = CloudFeedTest;

// Encodes every group of the flow with its own statistics, the form the test expects as the only
// element of the posted array.
json EncodedForLookup(const vdFlow::Ptr &flow)
{
    json encoded;
    flow->Encode(encoded, flow->stats, vdFlow::EncodeFlags::encode_all);
    return encoded;
}

// Each row posts one flow. A flow with a digest history is keyed by the last digest in it:
// Flow(0x2222, {0xa, 0xb, 0xc}) must be answered under Text(0xc), not under 0x2222.
TEST_F(CloudProtocolTest, AFlowIsPostedAloneInAnArrayAndItsAnswerIsKeyedByItsLastDigest)
{
    struct Case {
        const char *what;
        vdFlow::Ptr flow;
        // The digest text the answer is keyed by.
        std::string key;
        bool pretty;
    } cases[] = {
        {"no history: the flow's digest", Flow(0x1111), Text(0x1111), false},
        {"a history: its last digest", Flow(0x2222, {0xa, 0xb, 0xc}), Text(0xc), false},
        {"pretty JSON asked for", Flow(0x3333), Text(0x3333), true},
    };
    StartFeed();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the row that asks for pretty JSON sets the flag, and the body check below expects
        // line breaks in the body only then.
        config->flags = c.pretty ? vdFlags<vdGlobalFlags>(vdGlobalFlags::pretty_json) : vdFlags<vdGlobalFlags>();
        // The request count taken here lets the test pick out exactly this row's one post.
        const size_t before = service.Requests().size();
        Lookup(c.flow);

        std::optional<Event> answer = NextAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, Event::LOOKUP);
        EXPECT_EQ(answer->flow, c.flow);
        EXPECT_EQ(answer->event, vdPluginProcessor::dpi_complete);
        EXPECT_EQ(answer->Read().data_source, vppDataFeed::DataSource::cloud_intel);
        // The thread that asked, not the feed.
        EXPECT_EQ(answer->Read().data_feed, "cloud_intel0");
        ASSERT_TRUE(answer->Read().answer);
        EXPECT_EQ(answer->Read().answer->key, c.key);
        // The carried value is the service's member for that key alone, and the answer holds no
        // entries of its own.
        EXPECT_EQ(answer->Read().answer->value, CloudService::Intel(c.key));
        EXPECT_EQ(answer->Read().cached_indicators, std::unordered_set<std::string>{"cached"});
        EXPECT_TRUE(answer->Read().entries.empty());

        std::vector<HttpRequest> requests = service.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        const HttpRequest &request = requests.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/v1/flow");
        EXPECT_EQ(request.Header("Content-Type"), "application/json");
        EXPECT_EQ(request.Header("Authorization"), "Bearer token-1");
        const json body = json::parse(request.body);
        // The body is an array holding exactly this flow's encoding, and nothing else.
        EXPECT_EQ(body, json::array({EncodedForLookup(c.flow)}));
        EXPECT_EQ(body.at(0).at("digest"), c.key);
        // What drivers read: the member under the digest the flow was sent with.
        EXPECT_EQ(vdfCloudAnswer::Key(*c.flow), c.key);
        // Find must return the address of the value the event already carries, not of some copy of
        // it.
        EXPECT_EQ(vdfCloudAnswer::Find(*answer), &*answer->Read().answer->value);
        // Metadata, tunnel and statistics groups: addresses and counters.
        EXPECT_EQ(body.at(0).at("other_ip"), "198.51.100.20");
        EXPECT_TRUE(body.at(0).contains("local_bytes"));
        EXPECT_EQ(request.body.find('\n') != std::string::npos, c.pretty);
    }
    EXPECT_TRUE(log.Contains("cloud_intel0: content:\n"));
}

TEST_F(CloudProtocolTest, EveryAnswerThatIsNotDeliveredDropsItsLookupWithTheReason)
{
    // 100 nested arrays, well beyond the 64 levels the parse error names.
    const std::string too_deep = std::string(100, '[') + std::string(100, ']');
    struct Case {
        const char *what;
        CloudAnswer answer;
        std::string reason;   // after "cloud_intel0: "
        std::string dropped;  // after "cloud_intel0: <digest>: lookup dropped: "
    } cases[] = {
        {"a character set after the type",
         {.content_type = "application/json; charset=utf-8"},
         service.Url() + ": invalid content type: application/json; charset=utf-8\n",
         "request failed.\n"},
        {"no content type",
         {.content_type = std::nullopt},
         service.Url() + ": invalid content type: (none)\n",
         "request failed.\n"},
        {"another type",
         {.content_type = "text/plain"},
         service.Url() + ": invalid content type: text/plain\n",
         "request failed.\n"},
        {"an empty body", {.body = ""}, service.Url() + ": empty payload.\n", "request failed.\n"},
        {"a body that is not JSON",
         {.body = R"({"a": )"},
         "error parsing API response; JSON exception: ",
         "request failed.\n"},
        {"a document that is not an object",
         {.body = "[1]"},
         "error parsing API response: not a JSON object: array\n",
         "request failed.\n"},
        {"a document nested too deep",
         {.body = too_deep},
         "error parsing API response: line 1: nested deeper than 64 levels\n",
         "request failed.\n"},
        // A line comment ends at a carriage return too: what follows is JSON.
        {"nesting behind a comment ended by CR",
         {.body = "{\"a\": //\r" + std::string(100000, '[') + std::string(100000, ']') + "\n}"},
         "error parsing API response: line 1: nested deeper than 64 levels\n",
         "request failed.\n"},
        {"a server error with a JSON body", {.status = 500, .body = "{}"}, "content:\n{}\n", "HTTP 500.\n"},
        {"a server error without a body",
         {.status = 500, .body = ""},
         service.Url() + ": empty payload.\n",
         "request failed.\n"},
        {"not found", {.status = 404, .body = R"({"error": "no such flow"})"}, "content:\n", "HTTP 404.\n"},
    };
    StartFeed();
    // Each row takes a new digest so that its drop line names this row's lookup alone.
    uint64_t digest = 0x100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        service.Script({c.answer});
        Lookup(Flow(++digest));
        // The thread logs on its own time, so the test waits for the drop line and only then looks
        // for the reason, which it expects to be logged by then.
        ASSERT_TRUE(log.WaitFor("cloud_intel0: " + Text(digest) + ": lookup dropped: " + c.dropped))
            << testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.Contains("cloud_intel0: " + c.reason)) << testing::PrintToString(log.Lines());
        // A wait of 0 checks at once that no answer event was queued for the dropped lookup.
        EXPECT_FALSE(NextAnswer(0).has_value());
    }

    // The thread goes on answering.
    Lookup(Flow(0x1ff));
    // The same single thread answers the next lookup after every kind of failure in the table.
    std::optional<Event> answer = NextAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->flow->digest, 0x1ffu);
}

// At verbosity 3 the content line shows the body as the service sent it,
// whatever of it is kept: members of other flows, spacing and comments, a
// body without the flow's member, one that is no object. Below 3, none.
TEST_F(CloudProtocolTest, TheContentLineShowsTheBodyAsItCame)
{
    struct Case {
        const char *what;
        int status;
        // A "<key>" in the body stands for the digest text of the row's flow and is replaced with
        // it before the body is sent.
        std::string body;  // <key>: the flow's digest text
        std::string after;  // what follows "cloud_intel0: <digest>: " or the answer
        uint8_t verbosity;
    } cases[] = {
        {"other members, spacing and a comment",
         200,
         "{ \"0000000000000abc\": {\"x\": 1},\n  /* ours */ \"<key>\": {\"category\": {\"domain\": 7}} }",
         "",
         3},
        {"a refusal without the flow's member", 401, R"({"error": "token expired"})", "lookup dropped: HTTP 401.\n",
         3},
        {"a document that is no object", 200, "[1, 2]", "lookup dropped: request failed.\n", 3},
        {"a server error", 500, R"({"a": 1, "a": 2})", "lookup dropped: HTTP 500.\n", 3},
        {"below verbosity 3", 200, R"({"<key>": {}})", "", 2},
    };
    StartFeed();
    uint64_t digest = 0x300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        // Bootstrap data is set again on every row: after the 401 row the thread reads its URL and
        // token anew, and this keeps them pointing at the service.
        Bootstrap(service.Url(), "token-1");
        config->verbosity = c.verbosity;
        std::string body = c.body;
        // The digest goes up on every row whether or not the body names it, so the first row uses
        // 0x301 and each row has a digest of its own.
        if (const size_t at = body.find("<key>"); at != std::string::npos)
            body.replace(at, 5, Text(++digest));
        else
            ++digest;
        service.Script({CloudAnswer{.status = c.status, .body = body}});
        Lookup(Flow(digest));
        // An empty "after" means the body is delivered as an answer; otherwise the row waits for
        // its drop line.
        if (c.after.empty()) {
            ASSERT_TRUE(NextAnswer()) << testing::PrintToString(log.Lines());
        } else {
            ASSERT_TRUE(log.WaitFor("cloud_intel0: " + Text(digest) + ": " + c.after))
                << testing::PrintToString(log.Lines());
        }
        // At verbosity 3 exactly one content line is logged, even for answers that are dropped; at
        // 2 there is none.
        EXPECT_EQ(log.Count("cloud_intel0: content:\n"), c.verbosity >= 3 ? 1u : 0u);
        if (c.verbosity >= 3) {
            EXPECT_TRUE(log.Contains("cloud_intel0: content:\n" + body + "\n")) << testing::PrintToString(log.Lines());
        }
    }
}

// Any 401 empties the URL, whatever came with it, so the next lookup reads
// URL and token anew: a token changed by the host is taken up at once. Other
// refusals leave both as they were.
TEST_F(CloudProtocolTest, AnAuthorizationFailureReadsUrlAndTokenAgainWhateverItsBody)
{
    struct Case {
        const char *what;
        CloudAnswer answer;
        std::vector<std::string> lines;
        // Whether the lookups after the failure go to /v2/flow with token-2, that is, whether URL
        // and token were read again.
        bool read_again;
    } cases[] = {
        {"a JSON body",
         {.status = 401, .body = R"({"error": "expired"})"},
         {"cloud_intel0: Authorization failure.\n", "lookup dropped: HTTP 401.\n"},
         true},
        {"an empty body",
         {.status = 401, .body = ""},
         {service.Url("/v1/flow") + ": empty payload.\n", "lookup dropped: request failed.\n"},
         true},
        {"a page that is not JSON",
         {.status = 401, .content_type = "text/html", .body = "<html>Unauthorized</html>"},
         {service.Url("/v1/flow") + ": invalid content type: text/html\n", "lookup dropped: request failed.\n"},
         true},
        {"a JSON type on text that is not JSON",
         {.status = 401, .body = "Unauthorized"},
         {"error parsing API response; JSON exception: ", "lookup dropped: request failed.\n"},
         true},
        {"a body cut short",
         {.status = 401, .headers = {{"Content-Length", "1000"}}, .body = "{}"},
         {"cloud_intel0: API request error: cloud_intel0: POST " + service.Url("/v1/flow") + ": ",
          "lookup dropped: request failed.\n"},
         true},
        {"another refusal without a body",
         {.status = 403, .body = ""},
         {service.Url("/v1/flow") + ": empty payload.\n", "lookup dropped: request failed.\n"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        // URL and token are set before StartFeed, so every row's new thread begins with /v1/flow
        // and token-1.
        Bootstrap(service.Url("/v1/flow"), "token-1");
        StartFeed();
        service.Script({c.answer});
        Lookup(Flow(0x401));
        for (const std::string &line : c.lines)
            ASSERT_TRUE(log.WaitFor(line)) << line << testing::PrintToString(log.Lines());

        // The host's token changes; lookups after it are answered with it.
        Bootstrap(service.Url("/v2/flow"), "token-2");
        // Both later lookups must agree, so a URL and token read once stay in use for the lookups
        // after them.
        for (const uint64_t digest : {0x402, 0x403}) {
            Lookup(Flow(digest));
            ASSERT_TRUE(NextAnswer()) << testing::PrintToString(log.Lines());
            const HttpRequest request = service.Requests().back();
            EXPECT_EQ(request.path, c.read_again ? "/v2/flow" : "/v1/flow");
            EXPECT_EQ(request.Header("Authorization"), c.read_again ? "Bearer token-2" : "Bearer token-1");
        }
        feed.reset();
    }
}

// Each failure costs one lookup, logged with the thread's name; the next
// lookup, with the cause gone, is answered by the same thread.
TEST_F(CloudProtocolTest, AFailingLookupIsDroppedAndTheThreadGoesOn)
{
    // A loopback port where nothing listens, so the connection itself fails.
    const std::string closed_url = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/v1/flow";
    // Puts back working bootstrap data once a row is done.
    auto restore_bootstrap = [this] { Bootstrap(service.Url(), "token-1"); };
    struct Case {
        const char *what;
        std::function<void()> cause;
        std::function<void()> cure;
        vdFlow::Ptr flow;
        std::vector<std::string> lines;
        // The URL in use stays until a 401: only a new thread sees the cure.
        bool url_kept = false;
    } cases[] = {
        {"no bootstrap data yet",
         [this] { instance->api_manager->SetBootstrapData(vdVelborApiData::intel, nullptr); },
         restore_bootstrap,
         Flow(0xc1),
         {"cloud_intel0: " + Text(0xc1) + ": lookup dropped: no bootstrap configuration yet.\n"}},
        {"bootstrap data without a flow URL",
         [this] {
             auto data = std::make_shared<vdVelborApiData>();
             data->urls["agent"] = service.Url("/agent");
             instance->api_manager->SetBootstrapData(vdVelborApiData::intel, data);
         },
         restore_bootstrap,
         Flow(0xc2),
         {"cloud_intel0: " + Text(0xc2) +
          ": lookup dropped: bootstrap configuration has no url_flow (MQTT is not supported).\n"}},
        {"no host configuration",
         [this] { config.reset(); },
         [this] {
             // Putting back the host configuration also restores verbosity 3.
             config.emplace();
             config->verbosity = 3;
         },
         Flow(0xc3),
         {"cloud_intel0: API request error: static vdGlobalConfig &vdGlobalConfig::GetInstance(): instance not "
          "found\n"}},
        {"no host instance",
         [this] { instance.reset(); },
         [this] {
             instance.emplace();
             // A new host instance needs its API manager and bootstrap data again before a lookup
             // can be sent.
             instance->api_manager = std::make_shared<vdVelborApiManager>();
             Bootstrap(service.Url(), "token-1");
         },
         Flow(0xc4),
         {"cloud_intel0: API request error: static vdInstance &vdInstance::GetInstance(): instance not found\n"}},
        {"a lookup without a flow",
         [] {},
         [] {},
         nullptr,
         {"cloud_intel0: API request error: lookup without a flow\n",
          "cloud_intel0: : lookup dropped: request failed.\n"}},
        {"nothing listening",
         [&] { Bootstrap(closed_url, "token-1"); },
         restore_bootstrap,
         Flow(0xc6),
         {"cloud_intel0: API request error: cloud_intel0: POST " + closed_url + ": ",
          "cloud_intel0: " + Text(0xc6) + ": lookup dropped: request failed.\n"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        // A new feed for each row, so the thread reads bootstrap data after the previous row's
        // cure.
        StartFeed();  // A new thread reads the bootstrap data afresh.
        const size_t before = service.Requests().size();
        c.cause();
        // The flow event is built here and pushed straight onto the feed, so the row without a
        // flow can queue a null flow.
        cloud->LookupEventPush(FlowEvent(c.flow));
        for (const std::string &line : c.lines)
            ASSERT_TRUE(log.WaitFor(line)) << line << testing::PrintToString(log.Lines());
        // No failure here reaches the service: they all stop before a post, or connect to the
        // closed port.
        EXPECT_EQ(service.Requests().size(), before);
        EXPECT_FALSE(NextAnswer(0).has_value());

        c.cure();
        // The thread keeps the URL it used until a 401, so only a new feed picks up the cure for
        // the closed port.
        if (c.url_kept)
            StartFeed();
        // For every other row the thread that failed is the same one that answers 0xcf.
        Lookup(Flow(0xcf));
        std::optional<Event> answer = NextAnswer();
        ASSERT_TRUE(answer) << testing::PrintToString(log.Lines());
        EXPECT_EQ(answer->flow->digest, 0xcfu);
    }
}

// An exchange ends at the thread's total timeout when the server does not
// answer, and the thread takes the next lookup.
TEST_F(CloudProtocolTest, AnExchangeIsBoundedByTheTotalTimeout)
{
    // A request thread built by hand with its own queue, so that its timeouts can be set before
    // Create starts it.
    auto request_queue = vppEventQueue::Queue::Create("cloud_intel");
    auto thread = std::make_unique<vdfVelborApiRequest>("cloud_intel0", vppDataFeed::DataSource::cloud_intel,
                                                        request_queue, event_queue);
    // One second for the connection and one for the whole exchange; the held answer outlasts both,
    // so curl's "Operation timed out" error ends the lookup.
    thread->timeout_connect = 1;
    thread->timeout_total = 1;
    service.Script({CloudAnswer{.hold = true}});
    thread->Create();

    request_queue->Push(FlowEvent(Flow(0xd1)));
    ASSERT_TRUE(log.WaitFor("cloud_intel0: " + Text(0xd1) + ": lookup dropped: request failed.\n"));
    EXPECT_TRUE(
        log.Contains("cloud_intel0: API request error: cloud_intel0: POST " + service.Url() + ": Operation timed out"))
        << testing::PrintToString(log.Lines());
    // Freeing the held exchange leaves the service free to answer the next lookup.
    service.Release();

    // The thread that timed out must still take and answer 0xd2.
    request_queue->Push(FlowEvent(Flow(0xd2)));
    std::optional<Event> answer = NextAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->flow->digest, 0xd2u);
    // Destroying the thread on its own must also end within three seconds.
    ExpectStopsWithin([&] { thread.reset(); }, 3s, "stopping the thread");
}

}  // namespace
