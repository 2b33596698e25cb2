// What a path is, told in one string, for tests that check a file was left
// as it was: its kind and, for a file or a link, what it holds.
#pragma once

#include <string>

// "file: <bytes>", "link to <target>", "fifo", "directory", "missing", or
// "other". A symbolic link is not followed.
std::string FileState(const std::string &path);
