#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "stop_signals.h"

namespace {

// How often a FIFO is tried again for a reader: a reader's open waits
// until then.
constexpr std::chrono::milliseconds reader_retry{20};

std::runtime_error CannotCreate(const std::string &path, int error_number)
{
    return std::runtime_error(path + ": cannot create: " + std::strerror(error_number));
}

bool IsFifo(const std::string &path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// A blocking open of a FIFO waits for a reader where no stop can end it:
// the open does not block, and a FIFO without a reader (ENXIO) is tried
// again until one comes or a stop signal does. The descriptor stays
// non-blocking: a write that finds no room waits where a stop can end it.
int OpenForWriting(const std::string &path, const std::function<void(const std::string &)> &report)
{
    for (bool reported = false;; reported = true) {
        int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
        if (descriptor >= 0)
            return descriptor;
        // A socket gives ENXIO too, and never gets a reader.
        const int error_number = errno;
        if (error_number != ENXIO || !IsFifo(path))
            throw CannotCreate(path, error_number);
        if (!reported && report)
            report(path + ": a FIFO without a reader: waiting for one");
        if (!StopSignals::WaitUnlessStopped(reader_retry))
            throw StoppedWaitingForReader("stopped while waiting for a reader of " + path +
                                          "; the plug-in was not loaded");
    }
}

// A pipe or FIFO inherited as standard output or error, opened anew through
// /proc: a description of this process's own, non-blocking, while the one
// shared with the rest of a pipeline stays as it is. -1 for any other kind
// of file, or when the pipe cannot be opened so (no reader, no /proc).
int OpenOwnDescription(int shared)
{
    struct stat status {};
    if (fstat(shared, &status) != 0 || !S_ISFIFO(status.st_mode))
        return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(shared);
    return open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

// Whether descriptor can take more within timeout (or has an error for the
// next write to report).
bool PollWritable(int descriptor, std::chrono::milliseconds timeout)
{
    pollfd wait{descriptor, POLLOUT, 0};
    return poll(&wait, 1, static_cast<int>(timeout.count())) > 0 && wait.revents != 0;
}

}  // namespace

LineWriter::LineWriter(const std::string &path, int fallback_descriptor, const std::string &fallback_name,
                       const std::function<void(const std::string &)> &report)
    : name(fallback_name), descriptor(fallback_descriptor)
{
    if (path.empty() || path == "-") {
        if (int own = OpenOwnDescription(fallback_descriptor); own >= 0) {
            descriptor = own;
            owns_descriptor = true;
        }
        return;
    }
    descriptor = OpenForWriting(path, report);
    owns_descriptor = true;
    name = path;
}

LineWriter::~LineWriter()
{
    if (owns_descriptor)
        close(descriptor);
}

void LineWriter::WriteLine(const std::string &line)
{
    std::lock_guard<std::mutex> guard(lock);
    if (failed)
        return;
    if (gave_up) {
        dropped++;
        return;
    }
    if (line.empty() || line.back() != '\n')
        WriteAll(line + '\n');
    else
        WriteAll(line);
}

void LineWriter::WriteJson(const json &document)
{
    std::string text;
    vd_json_to_string(document, text);
    WriteLine(text);
}

std::string LineWriter::Failure()
{
    std::lock_guard<std::mutex> guard(lock);
    return failure;
}

size_t LineWriter::Dropped()
{
    std::lock_guard<std::mutex> guard(lock);
    return dropped;
}

bool LineWriter::WriteAll(const std::string &text)
{
    // Since the first write that found no room after the last progress: the
    // clock is read only when a write has to wait.
    std::optional<Clock::time_point> stalled_since;
    for (size_t written = 0; written < text.size();) {
        ssize_t put = write(descriptor, text.data() + written, text.size() - written);
        if (put >= 0) {
            written += static_cast<size_t>(put);
            stalled_since.reset();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!stalled_since)
                stalled_since = Clock::now();
            if (!WaitForRoom(*stalled_since)) {
                gave_up = true;
                dropped++;
                return false;
            }
        } else if (errno != EINTR) {
            Fail(errno);
            return false;
        }
    }
    return true;
}

bool LineWriter::WaitForRoom(Clock::time_point stalled_since)
{
    for (;;) {
        if (!StopSignals::Received()) {
            if (StopSignals::WaitWritableUnlessStopped(descriptor))
                return true;
            continue;
        }
        // Counted from the stop when the write was already waiting for it.
        if (!stop_seen)
            stop_seen = Clock::now();
        const Clock::time_point give_up_at = std::max(stalled_since, *stop_seen) + stalled_write_bound;
        const Clock::time_point now = Clock::now();
        if (now >= give_up_at)
            return false;
        if (PollWritable(descriptor, std::chrono::ceil<std::chrono::milliseconds>(give_up_at - now)))
            return true;
    }
}

void LineWriter::Fail(int error_number)
{
    failure = name + ": " + std::strerror(error_number);
    failed = true;
    if (on_failure)
        on_failure();
}
