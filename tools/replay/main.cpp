// velbord-replay: the stand-in host for one plug-in, driven by recorded events.
#include <malloc.h>

#include <iostream>

#include "options.h"
#include "replay.h"

// Lines are read and parsed ahead in large blocks (texts, strings, lists)
// that live briefly on many threads. Blocks from this size on are mapped on
// their own, so that a freed one goes back to the system at once instead of
// staying in a thread's heap; the allocator would otherwise raise this size
// after the first such block is freed.
constexpr int own_mapping_size = 256 * 1024;

int main(int argc, char *argv[])
{
    mallopt(M_MMAP_THRESHOLD, own_mapping_size);
    ReplayOptions options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const UsageError &error) {
        std::cerr << "velbord-replay: " << error.what() << "\nTry 'velbord-replay --help'.\n";
        return exit_bad_input;
    }
    if (options.help) {
        std::cout << UsageText();
        return exit_success;
    }
    return RunReplay(options);
}
