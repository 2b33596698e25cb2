// The cloud-intel feed itself: its configuration, its request queue and
// the stop of its request threads.
#include <set>

#include "feeds/cloud/cloud_fixture.h"
#include "feeds/feed_registry.h"
#include "support/error_text.h"
#include "support/thread_stop.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using vppDataFeed::DataSource;
using vppDataFeed::DataType;

std::set<std::string> Names(const std::string &tag, unsigned count)
{
    std::set<std::string> names;
    for (unsigned i = 0; i < count; i++)
        names.insert(tag + std::to_string(i));
    return names;
}

using CloudIntelFeedTest = CloudFeedTest;

// Builds the names a feed gives its request threads: the tag followed by each index from 0 to
// count - 1, so Names("cloud_intel", 3) is {"cloud_intel0", "cloud_intel1", "cloud_intel2"}, and a
// count of 0 gives an empty set.
TEST_F(CloudIntelFeedTest, ConfigurationTable)
{
    // Each row is a configuration and the exact error it must raise; an empty error means the feed
    // starts, with the given thread count and queue limit. True counts as 1 and 2.9 as 2, while
    // 0.5 becomes 0 and is refused, and 4294967297 is refused whole rather than read as its low 32
    // bits, 1.
    struct Case {
        const char *conf;
        std::string error;
        // Rows that must fail leave both figures at 0, since nothing after the error check reads
        // them.
        unsigned threads = 0;
        size_t max_queue = 0;
    } cases[] = {
        {R"({"type": "cloud_intel"})", "", 1, 0},
        {R"({"type": "cloud_intel", "instances": 3, "max_queue": 2})", "", 3, 2},
        {R"({"type": "cloud_intel", "instances": true, "max_queue": true})", "", 1, 1},
        {R"({"type": "cloud_intel", "instances": 2.9})", "", 2, 0},
        {R"({"type": "cloud_intel", "instances": 64, "max_queue": 4294967295})", "", 64, 4294967295},
        {R"({"type": "cloud_intel", "instances": 0})", "cloud_intel: invalid instances; must be greater than zero"},
        {R"({"type": "cloud_intel", "instances": false})", "cloud_intel: invalid instances; must be greater than zero"},
        {R"({"type": "cloud_intel", "instances": 0.5})", "cloud_intel: invalid instances; must be greater than zero"},
        {R"({"type": "cloud_intel", "instances": "x"})", "cloud_intel: invalid unsigned parameter type: instances"},
        {R"({"type": "cloud_intel", "instances": null})", "cloud_intel: invalid unsigned parameter type: instances"},
        {R"({"type": "cloud_intel", "instances": 65})", "cloud_intel: invalid instances: 65; must be from 1 to 64"},
        {R"({"type": "cloud_intel", "instances": -1})", "cloud_intel: invalid instances: -1; must be from 1 to 64"},
        // Not wrapped into range by its low 32 bits.
        {R"({"type": "cloud_intel", "instances": 4294967297})",
         "cloud_intel: invalid instances: 4294967297; must be from 1 to 64"},
        {R"({"type": "cloud_intel", "instances": 1e30})",
         "cloud_intel: invalid instances: 1e+30; must be from 1 to 64"},
        {R"({"type": "cloud_intel", "max_queue": "x"})", "cloud_intel: invalid unsigned parameter type: max_queue"},
        {R"({"type": "cloud_intel", "max_queue": -1})",
         "cloud_intel: invalid max_queue: -1; must be from 0 to 4294967295"},
        {R"({"type": "cloud_intel", "max_queue": 4294967296})",
         "cloud_intel: invalid max_queue: 4294967296; must be from 0 to 4294967295"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        // Dropping the previous row's feed first lets a refused row show a null feed, and clearing
        // the log keeps an earlier row's thread lines from matching.
        feed.reset();
        log.Clear();
        // ErrorText turns a throw from StartFeed into its message; the row's error is empty when
        // the start must succeed.
        ASSERT_EQ(ErrorText([&] { StartFeed(c.conf); }), c.error);
        if (!c.error.empty()) {
            // A refused configuration leaves no feed behind and starts no request thread.
            EXPECT_EQ(feed, nullptr);
            EXPECT_FALSE(log.Contains("Request thread created"));
            continue;
        }
        EXPECT_EQ(cloud->data_source, DataSource::cloud_intel);
        EXPECT_EQ(cloud->data_type, DataType::invalid);
        EXPECT_EQ(cloud->default_score, 0u);
        EXPECT_EQ(cloud->display_name, "");
        EXPECT_EQ(cloud->event_queue, event_queue);
        // The instance count read from the row decides how many request threads run; max_queue
        // passes to the request queue as its maximum size.
        EXPECT_EQ(cloud->instances, c.threads);
        EXPECT_EQ(cloud->request_queue->GetName(), "cloud_intel");
        EXPECT_EQ(cloud->request_queue->GetMaxSize(), c.max_queue);

        std::set<std::string> names;
        // Every request thread is keyed by its own tag and shares the feed's one request queue and
        // the plug-in's event queue.
        for (const auto &[name, thread] : cloud->request_threads) {
            names.insert(name);
            EXPECT_EQ(thread->tag, name);
            EXPECT_EQ(thread->data_source, DataSource::cloud_intel);
            EXPECT_EQ(thread->request_queue, cloud->request_queue);
            EXPECT_EQ(thread->event_queue, event_queue);
        }
        EXPECT_EQ(names, Names("cloud_intel", c.threads));
        // The threads log their start on their own, so the test waits for each line rather than
        // only looking for it.
        for (const std::string &name : names)
            EXPECT_TRUE(log.WaitFor(name + ": Request thread created.")) << name;
    }
}

TEST_F(CloudIntelFeedTest, AMemberOfTheConfigurationBuildsTheFeedThroughTheTable)
{
    // With a null event queue as the third argument, creation fails before any thread is made.
    EXPECT_EQ(ErrorText([] {
                  vppDataFeed::Base::Create("cloud_intel", {{"type", "cloud_intel"}}, nullptr);
              }),
              "cloud_intel: error loading data feed; no event queue for the answers");

    // Going through BuildMember with this context is the path a member of the configuration takes;
    // the context carries the event queue the feed answers on.
    vppDataFeed::BuildContext context{"proc-intel", "intel.json", event_queue, nullptr};
    feed = vppDataFeed::BuildMember("cloud_intel", json::parse(R"({"type": "cloud_intel", "instances": 2})"), context);
    // The table must build the cloud feed's own type for this member, not some other feed.
    auto *built = dynamic_cast<vdfCloudIntel *>(feed.get());
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->tag, "cloud_intel");
    EXPECT_EQ(built->request_threads.size(), 2u);
    EXPECT_EQ(built->event_queue, event_queue);
}

// With room for two and the one thread busy, 0xa2 and 0xa3 fill the queue; 0xa4 then pushes out
// the oldest, 0xa2, so 0xa1, 0xa3 and 0xa4 are answered in that order and 0xa2 never reaches the
// server.
TEST_F(CloudIntelFeedTest, ABoundedQueueDropsItsOldestLookupWhileTheThreadIsBusy)
{
    StartFeed(R"({"type": "cloud_intel", "max_queue": 2})");
    service.Script({CloudAnswer{.hold = true}});
    Lookup(Flow(0xa1));
    // Waiting until the server holds 0xa1 takes it off the queue, so it does not count against the
    // limit of two.
    ASSERT_TRUE(service.WaitForRequests(1));  // The one thread holds the first lookup.

    for (uint64_t digest : {0xa2, 0xa3, 0xa4})
        Lookup(Flow(digest));
    EXPECT_TRUE(log.Contains("cloud_intel: " + Text(0xa2) + ": lookup dropped: queue full (2).\n"));
    EXPECT_EQ(cloud->request_queue->Size(), 2u);
    // Freeing the held exchange lets the thread drain the two queued lookups.
    service.Release();

    std::vector<std::string> answered;
    for (int i = 0; i < 3; i++) {
        std::optional<vppEventQueue::Event> answer = NextAnswer();
        ASSERT_TRUE(answer) << "answer " << i;
        answered.push_back(Text(answer->flow->digest));
    }
    const std::vector<std::string> expected = {Text(0xa1), Text(0xa3), Text(0xa4)};
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(PostedDigests(), expected);
}

// Once the plug-in's queue is stopped its threads take no more lookups,
// not even those that were waiting for one when the stop came: what is
// queued after the stop stays queued, for the feed to discard, and nothing
// is sent. A second and a half outlasts every thread's wait for a lookup.
TEST_F(CloudIntelFeedTest, LookupsQueuedAfterThePluginsQueueStoppedStayQueued)
{
    StartFeed(R"({"type": "cloud_intel", "instances": 3})");
    // Every thread must already be blocked on the empty request queue, so that the stop reaches
    // each one in the middle of its wait.
    ASSERT_TRUE(WaitUntil([&] { return cloud->request_queue->Waiting() == 3; }));
    event_queue->StopWaits();
    std::set<uint64_t> queued;
    for (uint64_t digest = 0xc1; digest <= 0xc5; digest++) {
        Lookup(Flow(digest));
        queued.insert(digest);
    }

    // No request may reach the service during the wait: a thread that took a lookup would post it
    // at once.
    EXPECT_FALSE(service.WaitForRequests(1, 1500ms));
    std::vector<vppEventQueue::Event> left;
    // A wait of 0 takes whatever is queued without blocking.
    cloud->request_queue->Pop(left, 0);
    std::set<uint64_t> digests;
    for (const vppEventQueue::Event &lookup : left)
        digests.insert(lookup.flow->digest);
    EXPECT_EQ(left.size(), 5u);
    EXPECT_EQ(digests, queued);
    EXPECT_EQ(event_queue->Size(), 0u);
}

// Whatever its threads are doing, a feed's destruction (the worker's, at a
// reload) ends promptly: idle, in an exchange the server holds, or backing
// off for a day at the server's word.
TEST_F(CloudIntelFeedTest, DestructionStopsEveryThreadPromptly)
{
    // A 429 whose Retry-After asks for a wait far longer than the three seconds the stop is
    // allowed.
    const CloudAnswer refused_for_ages{.status = 429, .headers = {{"Retry-After", "2147483647"}}};
    struct Case {
        const char *what;
        const char *conf;
        std::vector<CloudAnswer> script;
        // Lines that show the threads are where the case wants them.
        std::vector<std::string> ready;
        // A line the case expects after the destruction, or empty for none.
        std::string after;
    } cases[] = {
        {"idle", R"({"type": "cloud_intel", "instances": 3})", {}, {"cloud_intel2: Request thread created."}, ""},
        {"in an exchange",
         R"({"type": "cloud_intel"})",
         {CloudAnswer{.hold = true}},
         {},
         "cloud_intel0: API request error: cloud_intel0: POST " + service.Url() + ": aborted, thread terminating"},
        {"backing off for a day after a refusal",
         R"({"type": "cloud_intel", "instances": 2})",
         {refused_for_ages, refused_for_ages},
         {"cloud_intel0: Retry-After: 2147483647 seconds", "cloud_intel1: Retry-After: 2147483647 seconds"},
         ""},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        StartFeed(c.conf);
        service.Script(c.script);
        // Counting the requests that came before lets the wait below see only this case's
        // exchanges.
        const size_t before = service.Requests().size();
        if (!c.script.empty())
            Lookup(Flow(0xb1));
        // Without log lines to wait for, the case is ready once the server has received each of
        // its scripted requests, which for the held exchange means it is held.
        if (c.ready.empty()) {
            ASSERT_TRUE(service.WaitForRequests(before + c.script.size()));
        }
        for (const std::string &line : c.ready) {
            ASSERT_TRUE(log.WaitFor(line)) << line;
        }

        // The names are copied first because destroying the feed also destroys its map of threads.
        std::vector<std::string> names;
        for (const auto &[name, thread] : cloud->request_threads)
            names.push_back(name);
        ExpectStopsWithin([&] { feed.reset(); }, 3s, std::string("destroying the feed ") + c.what);
        // The held exchange is freed only after the destruction, so its abort line shows that the
        // stop ended it, not the server.
        service.Release();
        for (const std::string &name : names)
            EXPECT_TRUE(log.Contains(name + ": Exit.")) << name;
        if (!c.after.empty()) {
            EXPECT_TRUE(log.Contains(c.after)) << testing::PrintToString(log.Lines());
        }
    }
}

}  // namespace
