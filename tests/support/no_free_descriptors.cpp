/*
 * Finds the lowest free descriptor by opening and closing one, then lowers the soft open-file
 * limit to it until destruction.
 */
#include "support/no_free_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

NoFreeDescriptors::NoFreeDescriptors()
{
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
        throw std::runtime_error(std::string("getrlimit: ") + std::strerror(errno));
    // An open takes the lowest free descriptor: none below this one is.
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0)
        throw std::runtime_error(std::string("/dev/null: ") + std::strerror(errno));
    close(lowest);
    rlimit lowered = saved;
    // Only the soft limit drops, so raising it back needs no privilege; with lowest 7, any new
    // descriptor is 7 or above and over the limit.
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        throw std::runtime_error(std::string("setrlimit: ") + std::strerror(errno));
}

NoFreeDescriptors::~NoFreeDescriptors()
{
    setrlimit(RLIMIT_NOFILE, &saved);
}
