// An --output or --log path that names one of the replay's inputs (the
// events, the configuration, the plug-in) would truncate it before it is
// read: such a slip is refused before anything is opened for writing.
#pragma once

#include <optional>
#include <string>

#include "options.h"

// Why the options are refused ("--output PATH is the events file PATH:
// ..."), or nothing. Files are compared by device and inode, so a symbolic
// or hard link to an input counts; only regular files are compared, which
// an open for writing truncates.
std::optional<std::string> OutputOverInput(const ReplayOptions &options);
