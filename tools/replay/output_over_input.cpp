/*
 * Finds an --output or --log file that is one of the replay's inputs. The inputs are the events
 * file (or a file redirected to standard input), the configuration, and the plug-in when it is
 * given as a file path. Each file is paired with its stat result. Every output is compared with
 * every input by device and inode, and the first match is described. Missing paths, and paths that
 * are not regular files, drop out of both lists, so pipes and terminals are never reported.
 */
#include "output_over_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "plugin_loader.h"

namespace {

// One side of the comparison: the label and path used in the message, and the stat result that
// identifies the file.
struct NamedFile {
    std::string what;  // "--output", "the events file"
    std::string path;  // as given; "on standard input" for it
    struct stat status {};
};

std::optional<NamedFile> RegularFile(const std::string &what, const std::string &path)
{
    NamedFile file{what, path};
    // An output not yet created fails stat and is skipped, since it cannot be an input.
    if (stat(path.c_str(), &file.status) != 0 || !S_ISREG(file.status.st_mode))
        return std::nullopt;
    return file;
}

// Events read from standard input are the file it was redirected from.
std::optional<NamedFile> EventsFile(const std::string &path)
{
    if (!path.empty() && path != "-")
        return RegularFile("the events file", path);
    NamedFile file{"the events file", "on standard input"};
    // With no path given, fstat of standard input catches a "< file" redirection.
    if (fstat(STDIN_FILENO, &file.status) != 0 || !S_ISREG(file.status.st_mode))
        return std::nullopt;
    return file;
}

std::vector<NamedFile> Inputs(const ReplayOptions &options)
{
    std::vector<NamedFile> inputs;
    for (auto input : {EventsFile(options.events_path), RegularFile("the configuration", options.conf_path)})
        if (input)
            inputs.push_back(*input);
    // A bare name is looked up in the library path, not here.
    if (IsLibraryFilePath(options.plugin_path))
        if (auto plugin = RegularFile("the plug-in", options.plugin_path))
            inputs.push_back(*plugin);
    return inputs;
}

std::vector<NamedFile> Outputs(const ReplayOptions &options)
{
    std::vector<NamedFile> outputs;
    // A path of "-" means a standard stream and is not compared.
    for (const auto &[option, path] : {std::pair{"--output", options.output_path}, {"--log", options.log_path}})
        if (path != "-")
            if (auto output = RegularFile(option, path))
                outputs.push_back(*output);
    return outputs;
}

bool SameFile(const struct stat &a, const struct stat &b)
{
    // Equal device and inode mean the same file, whichever name or link reached it.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<std::string> OutputOverInput(const ReplayOptions &options)
{
    const std::vector<NamedFile> inputs = Inputs(options);
    // --output is checked before --log, and only the first conflict found is reported.
    for (const NamedFile &output : Outputs(options))
        for (const NamedFile &input : inputs)
            if (SameFile(output.status, input.status))
                return output.what + " " + output.path + " is " + input.what + " " + input.path +
                       ": refused, so that it is not overwritten; nothing was written";
    return std::nullopt;
}
