/*
 * Notes the first moment of a stop and checks reads against it, keeps a per-thread pointer to the
 * deadline that reads consult, and holds the stop signal's flag under its mutex.
 */
#include "common/thread_toolkit.h"

namespace vppThread {

namespace {
thread_local const StopDeadline *current_deadline = nullptr;
}  // namespace

StopDeadline::Clock::rep StopDeadline::Mark() const
{
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep noted = not_stopped;
    // Only the first caller's moment sticks: a failed exchange loads the moment already noted into
    // noted, which is returned instead.
    return stopped_at.compare_exchange_strong(noted, now) ? now : noted;
}

bool StopDeadline::Passed() const
{
    if (!flag.load(std::memory_order_relaxed))
        return false;
    Clock::rep noted = stopped_at.load();
    // The flag was set without Start, so this read notes the moment.
    if (noted == not_stopped)
        noted = Mark();
    return Clock::now() - Clock::time_point(Clock::duration(noted)) >= grace;
}

StopScope::StopScope(const StopDeadline &deadline) : previous(current_deadline)
{
    current_deadline = &deadline;
}

StopScope::~StopScope()
{
    // Restores the outer scope's deadline, so nested scopes unwind in order.
    current_deadline = previous;
}

bool ReadMustStop()
{
    return current_deadline != nullptr && current_deadline->Passed();
}

void StopSignal::Stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
    }
    cond.notify_all();
}

bool StopSignal::Stopped() const
{
    std::lock_guard<std::mutex> guard(lock);
    return stopped;
}

}  // namespace vppThread
