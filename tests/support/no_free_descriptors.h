// A process that may open no more files, for a scope: a way to make opening a
// file fail that holds for root too (no permission does not).
#pragma once

#include <sys/resource.h>

// While it lives, the open-file limit is the lowest descriptor free now, so
// that every open fails with EMFILE ("Too many open files"). Throws
// std::runtime_error when the limit cannot be set. Only while no other
// thread of the test opens files. A sanitized build opens a pipe the first
// time it checks an object's type: use within it only types already used
// the same way before.
class NoFreeDescriptors
{
public:
    NoFreeDescriptors();
    ~NoFreeDescriptors();

    NoFreeDescriptors(const NoFreeDescriptors &) = delete;
    NoFreeDescriptors &operator=(const NoFreeDescriptors &) = delete;

private:
    rlimit saved{};
};
