// What reading a line builds in memory, charged as it is built, so that the
// lines read ahead of their turn stay within a bound whatever they hold.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

class BuildMeter
{
public:
    virtual ~BuildMeter() = default;

    // Bytes just allocated; the meter may make the reading wait for room,
    // or end it by throwing.
    virtual void Charge(size_t bytes) = 0;
    // Bytes let go again.
    virtual void Refund(size_t bytes) = 0;
    // Called every so many of the parser's events, whatever they build: the
    // meter may end the reading by throwing (the replay stops).
    virtual void CheckStop() {}
};

// Charges nothing: for a line read in its turn.
class FreeMeter : public BuildMeter
{
public:
    void Charge(size_t) override {}
    void Refund(size_t) override {}
};

// The memory one allocation of size bytes takes with the allocator's own
// header and alignment (glibc's malloc: 8 bytes, 16-byte steps, 32 at the least).
constexpr size_t AllocatedBytes(size_t size)
{
    constexpr size_t header = sizeof(size_t), step = 16, smallest = 32;
    size_t chunk = (size + header + step - 1) / step * step;
    return chunk < smallest ? smallest : chunk;
}

// A node of a std::map or std::set holding value: the tree's colour and three
// links, then the value.
template <typename Value> constexpr size_t TreeNodeBytes()
{
    return AllocatedBytes(4 * sizeof(void *) + sizeof(Value));
}

// What a container or text holds on the heap, beyond its own size.
inline size_t HeapBytes(const std::string &text)
{
    // Short texts are held inside the string.
    return text.capacity() > std::string().capacity() ? AllocatedBytes(text.capacity() + 1) : 0;
}

template <typename T> size_t HeapBytes(const T &)
    requires std::is_trivially_copyable_v<T>
{
    return 0;
}

template <typename T> size_t HeapBytes(const std::vector<T> &values)
{
    size_t bytes = values.capacity() ? AllocatedBytes(values.capacity() * sizeof(T)) : 0;
    if constexpr (!std::is_trivially_copyable_v<T>) {
        for (const auto &value : values)
            bytes += HeapBytes(value);
    }
    return bytes;
}

template <typename T> size_t HeapBytes(const std::set<T> &values)
{
    size_t bytes = values.size() * TreeNodeBytes<T>();
    if constexpr (!std::is_trivially_copyable_v<T>) {
        for (const auto &value : values)
            bytes += HeapBytes(value);
    }
    return bytes;
}
