/*
 * lstat picks the kind without following a link, and only a link's target or a regular file's
 * bytes are read into the answer.
 */
#include "support/file_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

std::string FileState(const std::string &path)
{
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0)
        return "missing";
    if (S_ISLNK(info.st_mode)) {
        std::vector<char> target(static_cast<size_t>(info.st_size) + 1);
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        // readlink adds no terminator, so the returned length bounds the text; a failed read
        // returns a negative length and gives an empty target.
        return "link to " + std::string(target.data(), length < 0 ? 0 : static_cast<size_t>(length));
    }
    if (S_ISFIFO(info.st_mode))
        return "fifo";
    if (S_ISDIR(info.st_mode))
        return "directory";
    if (!S_ISREG(info.st_mode))
        return "other";
    std::ifstream in(path, std::ios::binary);
    return "file: " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
