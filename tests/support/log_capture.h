// Captures the host's log lines for a test, with waits on a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vd_common.h"

class LogCapture
{
public:
    // Installs itself as the log sink; debug lines are captured when asked.
    explicit LogCapture(bool debug = true);
    ~LogCapture();

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> Lines() const;
    std::vector<std::string> Lines(vdLogLevel level) const;
    // True when some captured line contains the text.
    bool Contains(const std::string &text) const;
    size_t Count(const std::string &text) const;
    // Waits until a line containing the text arrives, or the deadline passes.
    bool WaitFor(const std::string &text, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    void Clear();
    // Runs act with each line on the thread that logs it, before the line
    // is kept, until replaced (nullptr: none): a test acts at a given moment
    // of the code it runs. The host's log is held meanwhile: act must not log.
    void OnLine(std::function<void(const std::string &)> act);

private:
    struct Line {
        vdLogLevel level;
        std::string text;
    };
    mutable std::mutex lock;
    mutable std::condition_variable cond;
    std::vector<Line> lines;
    std::function<void(const std::string &)> on_line;
    bool previous_debug;
};
