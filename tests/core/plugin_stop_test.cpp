// Stopping the plug-in while flows keep coming: Terminate wakes the worker,
// the drain of what is queued is bounded, what is left is counted in the log,
// and the findings of evaluated flows and the event id are kept.
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "core/plugin_fixture.h"
#include "support/thread_stop.h"

namespace {

using namespace std::chrono_literals;

// Indicators that take long to rule a flow out (each a long chain of
// comparisons that never holds), and one that matches port 23.
std::string SlowIndicatorSet()
{
    constexpr int slow_indicators = 40, comparisons = 100;
    std::string chain = "other_port == 1000";
    for (int port = 1001; port < 1000 + comparisons; port++)
        chain += " || other_port == " + std::to_string(port);
    std::string conf = R"({"indicators": {"telnet": {"indicator_driver": "custom", "score": 50,
        "criteria": {"flow_expr": "other_port == 23"}, "proc_targets": ["audit"]})";
    for (int i = 0; i < slow_indicators; i++)
        conf += ", \"slow" + std::to_string(i) + R"(": {"indicator_driver": "custom", "criteria": {"flow_expr": ")" +
                chain + R"("}, "proc_targets": ["audit"]})";
    return conf + "}}";
}

// Indicators that each match every TCP flow and name the processor "audit".
std::string MatchingIndicators(int count)
{
    std::string conf = R"({"indicators": {)";
    for (int i = 0; i < count; i++) {
        conf += (i == 0 ? "" : ", ") + std::string("\"match") + std::to_string(i) +
                R"(": {"indicator_driver": "custom", "criteria": {"flow_expr": "ip_protocol == 6"},
                "proc_targets": ["audit"]})";
    }
    return conf + "}}";
}

class PluginStopTest : public LoadedPluginTest
{
protected:
    // Hands flows in without end (until stopped), keeping about backlog of
    // them ahead of the worker's evaluation, as the status reports it.
    void StartProducer(uint64_t backlog)
    {
        producer = std::thread([this, backlog] {
            std::vector<vdFlow::Ptr> flows;
            for (uint64_t digest = 1; digest <= 64; digest++)
                flows.push_back(Flow(digest, digest % 2 == 0 ? 23 : 443));
            uint64_t handed = 0;
            while (!stop_producer) {
                if (handed - Evaluated() >= backlog) {
                    std::this_thread::yield();
                    continue;
                }
                for (int i = 0; i < 1000; i++)
                    Hand(flows[handed++ % flows.size()]);
            }
        });
    }

    uint64_t Evaluated()
    {
        const json status = Status();
        return status["indicators"]["telnet"]["flows_evaluated"].get<uint64_t>();
    }

    bool WaitForEvaluated(uint64_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (Evaluated() < count) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    // The count of "proc-intel: stop: <count> queued flow(s) not evaluated";
    // nothing when no such line was logged. A line whose count is not a
    // number fails the test.
    std::optional<uint64_t> NotEvaluatedCount()
    {
        const std::string prefix = "proc-intel: stop: ", suffix = " queued flow(s) not evaluated\n";
        std::optional<uint64_t> found;
        for (const auto &line : log.Lines()) {
            if (line.rfind(prefix, 0) != 0 || line.size() <= prefix.size() + suffix.size() ||
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string count = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
            EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << line;
            found = std::strtoull(count.c_str(), nullptr, 10);
        }
        return found;
    }

    void StopProducer()
    {
        stop_producer = true;
        if (producer.joinable())
            producer.join();
    }

    ~PluginStopTest() override { StopProducer(); }

    std::atomic<bool> stop_producer{false};
    std::thread producer;
};

TEST_F(PluginStopTest, AStopUnderEndlessFlowsEndsCountsWhatIsLeftAndKeepsTheFindings)
{
    Start(SlowIndicatorSet());
    ASSERT_TRUE(log.WaitFor("intel ready to process"));
    StartProducer(200000);
    // Evaluating: findings are on their way when the stop comes.
    ASSERT_TRUE(WaitForEvaluated(1000));

    plugin->Terminate();
    // The producer goes on until the worker has ended; the deadline is far
    // beyond the drain's bound, so that only a drain without end fails.
    ASSERT_TRUE(log.WaitFor("proc-intel: intel offline: shutting down", 30s));
    StopProducer();
    ExpectStopsWithin([&] { plugin.reset(); }, 10s, "deleting the plug-in");

    const auto not_evaluated = NotEvaluatedCount();
    ASSERT_TRUE(not_evaluated);
    EXPECT_GT(*not_evaluated, 0u);

    // Every finding was output, and the last id handed out is saved.
    const auto records = out.Records();
    ASSERT_FALSE(records.empty());
    uint64_t last_id = 0;
    for (const auto &record : records)
        last_id = std::max(last_id, record.record["id"].get<uint64_t>());
    EXPECT_EQ(dir.ReadFile("state/proc-intel.event-id"), std::to_string(last_id) + "\n");
    EXPECT_EQ(log.Count("proc-intel: intel offline: shutting down"), 1u);
}

TEST_F(PluginStopTest, AStopWhoseFindingsAreSlowToDeliverEndsInItsBoundAndDeliversEachEvaluatedFlowWhole)
{
    // A receiver that takes a millisecond per record: the findings of the
    // whole backlog would take it 40 s, far beyond the drain's bound.
    constexpr int indicators = 2;
    constexpr uint64_t flows = 20000;
    out.BeforeRecord([](const ProcessorRecord &) { std::this_thread::sleep_for(1ms); });
    Start(MatchingIndicators(indicators));
    ASSERT_TRUE(log.WaitFor("intel ready to process"));
    for (uint64_t digest = 1; digest <= flows; digest++)
        Hand(Flow(digest, 443));

    // Bound, read deadline and the little found before the stop, with room
    // for slow builds; not the time of the whole backlog's findings.
    ExpectStopsWithin([&] { plugin.reset(); }, 25s, "stopping with a backlog");
    const auto not_evaluated = NotEvaluatedCount();
    ASSERT_TRUE(not_evaluated);

    // Each flow evaluated left whole, in one run of consecutive ids, and
    // only the flows not evaluated are missing.
    const auto records = out.Records();
    ASSERT_FALSE(records.empty());
    std::map<std::string, int> per_flow;
    std::string previous_digest;
    for (size_t i = 0; i < records.size(); i++) {
        if (i > 0) {
            EXPECT_EQ(records[i].record["id"].get<uint64_t>(), records[i - 1].record["id"].get<uint64_t>() + 1);
            EXPECT_TRUE(records[i].digest == previous_digest || per_flow.count(records[i].digest) == 0)
                << records[i].digest << " delivered in two parts";
        }
        per_flow[records[i].digest]++;
        previous_digest = records[i].digest;
    }
    for (const auto &[digest, count] : per_flow)
        EXPECT_EQ(count, indicators) << digest;
    EXPECT_EQ(per_flow.size() + *not_evaluated, flows);
    EXPECT_EQ(dir.ReadFile("state/proc-intel.event-id"), records.back().record["id"].dump() + "\n");
}

TEST_F(PluginStopTest, FlowsHandedInBeforeAStopAreAllEvaluatedWhenThereIsTime)
{
    Start(SlowIndicatorSet());
    ASSERT_TRUE(log.WaitFor("intel ready to process"));
    for (uint64_t digest = 1; digest <= 600; digest++)
        Hand(Flow(digest, digest % 3 == 0 ? 23 : 443));
    ExpectStopsWithin([&] { plugin.reset(); }, 30s, "stopping the plug-in");
    EXPECT_EQ(out.Records().size(), 200u);
    EXPECT_FALSE(log.Contains("not evaluated"));
}

// The plug-in object run directly, to see its queue's waits.
class WorkerWakeTest : public PluginHostTest
{
protected:
    // Waits, with a deadline, until count consumers are blocked on the queue.
    bool WaitForWaiting(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (plugin.queue->Waiting() != count) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    PluginProbe plugin{"proc-intel", Params()};
};

TEST_F(WorkerWakeTest, TerminateEndsTheWaitForFlowsAtOnce)
{
    WriteConf(R"({"indicators": {"telnet": {"indicator_driver": "custom",
        "criteria": {"flow_expr": "other_port == 23"}, "proc_targets": ["audit"]}}})");
    plugin.Create();
    ASSERT_TRUE(log.WaitFor("intel ready to process"));
    // A second waiter with a long deadline beside the worker: only the stop
    // can end its wait early, as it ends the worker's.
    size_t taken = 1;
    std::thread waiter([&] {
        std::vector<vppEventQueue::Event> batch;
        taken = plugin.queue->Pop(batch, 60);
    });
    ASSERT_TRUE(WaitForWaiting(2));
    plugin.Terminate();
    ExpectStopsWithin([&] { waiter.join(); }, 30s, "the queue's wait");
    EXPECT_EQ(taken, 0u);
    ExpectStopsWithin([&] { plugin.Join(); }, 30s, "the worker");
    EXPECT_TRUE(log.Contains("proc-intel: intel offline: shutting down"));
    EXPECT_EQ(plugin.queue->Waiting(), 0u);
}

}  // namespace
