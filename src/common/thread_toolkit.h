// What every thread of the plug-in shares: the barrier that keeps exceptions
// inside the thread, the two-step stop of a group of threads, and a wait that
// a stop cuts short.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>

namespace vppThread {

namespace detail {

// A report that throws is silenced: the barrier holds whatever happens.
template <class Report> void ReportQuietly(Report &report, const char *what) noexcept
{
    try {
        report(what);
    } catch (...) {
    }
}

}  // namespace detail

// Runs fn. A std::exception's what() or "unknown exception" goes to report;
// nothing escapes, not even from report: an exception leaving a thread of
// the plug-in would end the host process.
template <class Fn, class Report> void Guard(Fn &&fn, Report &&report) noexcept
{
    try {
        fn();
    } catch (const std::exception &e) {
        detail::ReportQuietly(report, e.what());
    } catch (...) {
        detail::ReportQuietly(report, "unknown exception");
    }
}

// Stops a group of threads in two steps: every thread is told to end before
// any is joined, so they wind down together instead of one after another.
// Takes the threads themselves or pointers to them (null ones are passed
// over); Terminate and Join must not throw, as the host's do not.
template <class Threads> void StopAll(Threads &threads)
{
    auto each = [&threads](auto &&step) {
        for (auto &item : threads) {
            if constexpr (requires { *item; }) {
                if (item != nullptr)
                    step(*item);
            } else {
                step(item);
            }
        }
    };
    each([](auto &thread) { thread.Terminate(); });
    each([](auto &thread) { thread.Join(); });
}

// A sleep between rounds of work that a stop ends at once, rather than at its
// next timeout. Stop may come from any thread, e.g. from the Terminate
// override of a vdThread subclass whose Entry sleeps in WaitFor.
class StopSignal
{
public:
    // Waits up to timeout: true when the time ran out, false (at once when
    // already stopped) once Stop was called. Any duration is accepted; a
    // very long one waits for the stop alone.
    template <class Rep, class Period> bool WaitFor(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (stopped)
            return false;
        if (Unbounded(timeout)) {
            cond.wait(guard, [this] { return stopped; });
            return false;
        }
        return !cond.wait_for(guard, timeout, [this] { return stopped; });
    }

    // Wakes every waiter; later waits return false at once.
    void Stop();
    bool Stopped() const;

private:
    // Beyond this the clock arithmetic of a timed wait could overflow.
    static constexpr std::chrono::hours longest_timed_wait{24 * 365 * 100};

    template <class Rep, class Period> static bool Unbounded(std::chrono::duration<Rep, Period> timeout)
    {
        // Compared as floating seconds: converting hours::max() to the
        // clock's nanoseconds would overflow.
        using Seconds = std::chrono::duration<double>;
        return Seconds(timeout) >= Seconds(longest_timed_wait);
    }

    mutable std::mutex lock;
    std::condition_variable cond;
    bool stopped = false;
};

// The moment a thread was told to stop, as the long reads far below its loop
// see it (a data set built at its first lookup, a cache file loaded with its
// indicator). Every read gives way at one deadline, a grace period after
// that moment: a read running when the stop comes still gets its grace to
// complete (the configuration, a small data set the last flows need), and
// one started later gives way at the same deadline, so a stop that meets
// many reads is held up by about the grace at most.
class StopDeadline
{
public:
    static constexpr std::chrono::milliseconds grace{1000};

    // flag: the stop flag of the thread's loop.
    explicit StopDeadline(const std::atomic<bool> &flag) : flag(flag) {}
    StopDeadline(const StopDeadline &) = delete;
    StopDeadline &operator=(const StopDeadline &) = delete;

    // Any thread: notes now as the moment of the stop, before the flag is
    // set; a later call keeps the first moment. Should the flag be set
    // without it, the first read that sees the flag notes the moment.
    void Start() { Mark(); }
    // Whether reads must give way: the flag is set and the grace since the
    // stop has run out.
    bool Passed() const;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::rep not_stopped = std::numeric_limits<Clock::rep>::min();

    // Notes now as the moment of the stop unless one was noted; returns the
    // moment noted.
    Clock::rep Mark() const;

    const std::atomic<bool> &flag;
    // The moment of the stop, in the clock's ticks; not_stopped before it.
    mutable std::atomic<Clock::rep> stopped_at{not_stopped};
};

// The stop of the thread running here, for the reads far below its loop:
// the thread names its deadline for a scope, and the readers ask
// ReadMustStop as they go.
class StopScope
{
public:
    explicit StopScope(const StopDeadline &deadline);
    ~StopScope();
    StopScope(const StopScope &) = delete;
    StopScope &operator=(const StopScope &) = delete;

private:
    const StopDeadline *previous;
};

// Whether the deadline of this thread's innermost StopScope has passed; false
// on a thread that named none.
bool ReadMustStop();

}  // namespace vppThread
