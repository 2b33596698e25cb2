#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// again until one comes or a stop signal does. Writes block as before.
int OpenForWriting(const std::string &path, const std::function<void(const std::string &)> &report)
{
    for (bool reported = false;; reported = true) {
        int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
        if (descriptor >= 0) {
            const int flags = fcntl(descriptor, F_GETFL);
            if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                std::runtime_error error = CannotCreate(path, errno);
                close(descriptor);
                throw error;
            }
            return descriptor;
        }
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

}  // namespace

LineWriter::LineWriter(const std::string &path, int fallback_descriptor, const std::string &fallback_name,
                       const std::function<void(const std::string &)> &report)
    : name(fallback_name), descriptor(fallback_descriptor)
{
    if (path.empty() || path == "-")
        return;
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

bool LineWriter::WriteAll(const std::string &text)
{
    for (size_t written = 0; written < text.size();) {
        ssize_t put = write(descriptor, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            failure = name + ": " + std::strerror(errno);
            failed = true;
            if (on_failure)
                on_failure();
            return false;
        }
        written += static_cast<size_t>(put);
    }
    return true;
}
