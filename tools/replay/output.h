// A line writer shared by threads: each line is written whole, straight to
// its descriptor, and the first failure is kept with the writer's name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "vd_common.h"

// A stop signal came while the writer waited for a FIFO's reader.
class StoppedWaitingForReader : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Writes wait as long as the reader takes, until a stop signal comes: from
// then on a write that makes no progress for stalled_write_bound gives up,
// and the rest of the output is dropped and counted, so that a reader that
// stopped reading cannot hold the stop (and the state the plug-in saves at
// its end). The line a writer gives up in may be left cut.
class LineWriter
{
public:
    static constexpr std::chrono::seconds stalled_write_bound{2};

    // Writes to path, or to fallback_descriptor (named fallback_name in
    // messages) when path is empty or "-". Throws std::runtime_error when
    // the file cannot be created. A FIFO without a reader is waited for,
    // said once through report, until a reader opens it or a stop signal
    // comes (StoppedWaitingForReader). A fallback descriptor that is a pipe
    // or a FIFO is written through a description of its own, which the
    // writer may make non-blocking without touching the one it shares with
    // other processes; any other is written as it is, and its writes are
    // not bounded.
    LineWriter(const std::string &path, int fallback_descriptor, const std::string &fallback_name,
               const std::function<void(const std::string &)> &report = {});
    ~LineWriter();

    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    // Appends a line feed unless line ends with one. Nothing more is written
    // once a write failed.
    void WriteLine(const std::string &line);
    // Compact JSON; invalid UTF-8 is replaced rather than thrown.
    void WriteJson(const json &document);

    // Called once, on the writing thread, when a write first fails. Set it
    // before the writer is shared.
    void OnFirstFailure(std::function<void()> handler) { on_failure = std::move(handler); }

    // True once any write failed.
    bool Failed() const { return failed.load(); }
    // "NAME: the system's reason" for the first failed write; empty while
    // none failed.
    std::string Failure();

    // The lines not written since a write gave up after a stop signal: the
    // one it gave up in and every one after; 0 while none gave up.
    size_t Dropped();
    const std::string &Name() const { return name; }

private:
    using Clock = std::chrono::steady_clock;

    bool WriteAll(const std::string &text);
    // Until the descriptor takes more: false when it took nothing for
    // stalled_write_bound since stalled_since and a stop signal came.
    bool WaitForRoom(Clock::time_point stalled_since);
    void Fail(int error_number);

    std::string name;
    int descriptor;
    bool owns_descriptor = false;
    std::mutex lock;
    std::atomic<bool> failed{false};
    std::string failure;
    std::function<void()> on_failure;
    bool gave_up = false;
    size_t dropped = 0;
    std::optional<Clock::time_point> stop_seen;  // by a write that waited
};
