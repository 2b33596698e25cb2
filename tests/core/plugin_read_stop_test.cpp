// A stop that comes while the worker reads a large file ends the read: a data
// set built at its first lookup and an intel cache file loaded with its
// indicator are cut short, nothing half-read is kept, and the cache file is
// not saved over. Every read gives way at one deadline a grace after the
// stop, however many the stop meets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/thread_toolkit.h"
#include "core/plugin_fixture.h"
#include "support/thread_stop.h"

namespace {

using namespace std::chrono_literals;

class PluginReadStopTest : public LoadedPluginTest
{
protected:
    PluginReadStopTest() { instance.api_manager = std::make_shared<vdVelborApiManager>(); }

    // Whether this process holds path open, waiting up to 20 s: the worker
    // is reading it.
    static bool WaitUntilOpen(const std::string &path)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
                std::error_code unreadable;
                if (std::filesystem::read_symlink(fd.path(), unreadable) == path)
                    return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    static off_t SizeOf(const std::string &path)
    {
        struct stat info{};
        return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
    }

    // A cache file of the flow-key set of "local_ip", then 16 GiB of empty
    // records: a sparse file that takes no room and a long time to read.
    static void WriteLongCacheFile(const std::string &path)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &local_ip, sizeof(local_ip)), ssize_t(sizeof(local_ip)));
        ASSERT_EQ(ftruncate(fd, long_cache_size), 0);
        close(fd);
    }

    // A custom indicator that matches nothing, with a cache file at path.
    static std::string CachedIndicator(const std::string &path)
    {
        return R"({"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23"},
                   "proc_targets": ["audit"], "cache": {"flow_keys": ["local_ip"], "max_size": 10,
                   "filename": ")" + path + R"("}})";
    }

    static constexpr uint32_t local_ip = 0x4;
    static constexpr off_t long_cache_size = off_t(16) << 30;
};

TEST_F(PluginReadStopTest, AStopCutsADataSetLoadShort)
{
    // Millions of networks: seconds to load, however fast the machine.
    std::string text = R"({"data_type": "ip_list", "data": [)";
    for (uint32_t i = 0; i < 5000000; i++)
        text += (i ? ",\"10." : "\"10.") + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                std::to_string(i & 255) + "\"";
    vdVelborApiData::Signature signature;
    signature.tag = "tor_exit";
    signature.format = "velbor-dat";
    signature.version = 1;
    signature.encryption = "none";
    signature.path = dir.WriteFile("tor_exit.dat", text + "]}");
    signature.stamp = 1;
    instance.api_manager->SetIntelSignatures({{signature.tag, signature}});

    Start(R"({"data_feeds": {"velbor_api": {}}, "indicators": {"exit": {"indicator_driver": "tor_exit",
              "data_feeds": ["velbor_api"], "proc_targets": ["audit"]}}})");
    ASSERT_TRUE(log.WaitFor("intel ready to process"));
    Hand(Flow(0x1, 443));
    ASSERT_TRUE(WaitUntilOpen(signature.path));

    ExpectStopsWithin([&] { plugin.reset(); }, 10s, "stopping during a data set load");
    EXPECT_TRUE(log.Contains("velbor_api: tor_exit: loading intelligence cut short by the stop: " + signature.path))
        << testing::PrintToString(log.Lines());
    EXPECT_TRUE(out.Records().empty());
}

TEST_F(PluginReadStopTest, AStopCutsACacheFileLoadShortAndKeepsTheFile)
{
    const std::string path = dir.Path("state/exit.cache");
    WriteLongCacheFile(path);
    Start(R"({"indicators": {"exit": )" + CachedIndicator(path) + "}}");
    ASSERT_TRUE(WaitUntilOpen(path));

    ExpectStopsWithin([&] { plugin.reset(); }, 10s, "stopping during a cache file load");
    EXPECT_TRUE(log.Contains("exit: Loading flow intel cache cut short by the stop: " + path +
                             "; the file is kept as it is"))
        << testing::PrintToString(log.Lines());
    EXPECT_EQ(SizeOf(path), long_cache_size);
}

TEST_F(PluginReadStopTest, EveryLoadAStopMeetsEndsAtOneDeadlineAGraceAfterIt)
{
    // Twelve long loads in one reload: the first runs when the stop comes,
    // the others begin after it.
    constexpr int loads = 12;
    std::string indicators;
    std::vector<std::string> paths;
    for (int i = 0; i < loads; i++) {
        paths.push_back(dir.Path("state/c" + std::to_string(10 + i) + ".cache"));
        WriteLongCacheFile(paths.back());
        indicators += (i ? ", \"c" : "\"c") + std::to_string(10 + i) + "\": " + CachedIndicator(paths.back());
    }
    Start(R"({"indicators": {)" + indicators + "}}");
    ASSERT_TRUE(WaitUntilOpen(paths.front()));

    const auto stopped = std::chrono::steady_clock::now();
    ExpectStopsWithin([&] { plugin.reset(); }, 60s, "stopping during cache file loads");
    const auto took = std::chrono::steady_clock::now() - stopped;
    // The load in hand still gets its grace; none after it gets one of its
    // own, which would take a grace per load.
    EXPECT_GE(took, vppThread::StopDeadline::grace);
    EXPECT_LT(took, vppThread::StopDeadline::grace * loads / 2);
    EXPECT_EQ(log.Count("Loading flow intel cache cut short by the stop"), size_t(loads))
        << testing::PrintToString(log.Lines());
    for (const auto &path : paths)
        EXPECT_EQ(SizeOf(path), long_cache_size) << path;
}

TEST_F(PluginReadStopTest, AReadBegunAfterTheStopsDeadlineGivesWayAtOnce)
{
    // The worker is held in the output of a finding (no read running) when
    // the plug-in is told to stop, and stays there past the stop's deadline.
    // The drain then reloads, with a long cache file to load: every read
    // begun now is past the deadline that counts from the stop, so the stop
    // ends at once instead of a grace later.
    constexpr auto hook_limit = 20s;
    const std::string hit = R"("hit": {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23"},
                                "proc_targets": ["audit"]})";
    Start("{\"indicators\": {" + hit + "}}");
    ASSERT_TRUE(log.WaitFor("intel ready to process"));

    // Shared with the worker, which may outlive a failed assertion here.
    struct Hold {
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> held{false}, let_go{false};
        void LetGo()
        {
            if (!let_go.exchange(true))
                release.set_value();
        }
    };
    auto hold = std::make_shared<Hold>();
    out.BeforeRecord([hold, hook_limit](const ProcessorRecord &) {
        if (hold->held.exchange(true))
            return;
        hold->entered.set_value();
        hold->released.wait_for(hook_limit);
    });
    // However the test ends, the worker goes on.
    struct LetGoAtEnd {
        Hold &hold;
        ~LetGoAtEnd() { hold.LetGo(); }
    } let_go_at_end{*hold};
    auto entered = hold->entered.get_future();
    Hand(Flow(0x1, 23));
    ASSERT_EQ(entered.wait_for(hook_limit), std::future_status::ready);

    const std::string path = dir.Path("state/exit.cache");
    WriteLongCacheFile(path);
    WriteConf("{\"indicators\": {" + hit + ", \"exit\": " + CachedIndicator(path) + "}}");
    RequestReload();
    // Queued for the drain, which reloads before it evaluates.
    Hand(Flow(0x2, 80));
    plugin->Terminate();
    // The stop's deadline passes with the worker held: the wait is for that
    // moment itself, a grace after Terminate returned.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + vppThread::StopDeadline::grace);

    const auto released = std::chrono::steady_clock::now();
    hold->LetGo();
    ExpectStopsWithin([&] { plugin.reset(); }, 60s, "stopping after the deadline");
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    // A read begun after the deadline must not count a grace of its own.
    EXPECT_LT(took, vppThread::StopDeadline::grace)
        << "the stop ended " << took.count() << " ms after the worker went on";
    EXPECT_EQ(log.Count("Loading configuration"), 2u) << testing::PrintToString(log.Lines());
    EXPECT_EQ(out.Records().size(), 1u) << "the finding held at the stop is output";
    EXPECT_EQ(SizeOf(path), long_cache_size);
}

}  // namespace
