/*
 * Writes a whole text to a path through a temporary file that then replaces it, and reads a file
 * up to a size bound. Each call runs under vppThread::Guard, so a failure or an exception comes
 * back as a message rather than escaping.
 */
#include "common/state_file.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "common/host_names.h"
#include "common/thread_toolkit.h"
#include "vd_temp.h"

namespace vppStateFile {
namespace {

// The system's reason for the last failure, or fallback when it left none.
std::string Reason(const char *fallback)
{
    return errno ? strerror(errno) : fallback;
}

std::optional<std::string> WriteThroughTemporary(const std::string &path, const std::string &text)
{
    // Removes the temporary file unless it was committed.
    vdTemp::File file(path, false, 0);
    // errno is cleared before each step so that Reason names only that step's failure, not one
    // left by an earlier call.
    errno = 0;
    if (file.Open() < 0)
        return Reason("cannot create a temporary file");

    errno = 0;
    std::ostream &stream = vppHost::Stream(file);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
    // A failed write or flush leaves the stream failed; returning here leaves the temporary file
    // uncommitted.
    if (!stream)
        return Reason("write error");

    errno = 0;
    if (!file.Commit())
        return Reason("cannot replace the file");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Write(const std::string &path, const std::string &text)
{
    std::optional<std::string> error;
    vppThread::Guard([&] { error = WriteThroughTemporary(path, text); }, [&](const char *what) { error = what; });
    return error;
}

vppFile::ReadResult Read(const std::string &path, size_t max_size)
{
    vppFile::ReadResult result;
    vppThread::Guard([&] { result = vppFile::ReadBounded(path, max_size); },
                     [&](const char *what) {
                         // A fresh result drops whatever a partial read left before the error is
                         // set.
                         result = vppFile::ReadResult();
                         result.error = what;
                     });
    return result;
}

}  // namespace vppStateFile
