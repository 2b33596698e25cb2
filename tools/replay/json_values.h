// Strict readers for JSON values: each checks the type and the range and
// throws InputError naming the member otherwise.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_sax.h"

#include "build_cost.h"
#include "input_error.h"

using json = nlohmann::json;

// The reader's errors as the lines' errors.
[[noreturn]] void ThrowLineError(const vppJson::StructureError &error);
[[noreturn]] void ThrowLineError(const vppJson::SyntaxError &error);

// Parses a line through the plug-in's own reader, in linear time, handing
// its events to handler: a NUL byte (which would end the parse silently) and
// nesting deeper than vppJson::max_nesting_depth are refused in the same
// pass; a handler building a document refuses a member given twice (the JSON
// library would keep the last value only). Throws InputError.
template <class Handler> void ParseStrictEvents(vppJson::Input &input, Handler &handler)
{
    try {
        vppJson::Parse(input, handler, vppJson::Comments::refused);
    } catch (const vppJson::StructureError &error) {
        ThrowLineError(error);
    } catch (const vppJson::SyntaxError &error) {
        ThrowLineError(error);
    }
}

// Builds the document as the reader's own builder does, charging each part
// as it is placed: a value's slot in its array (whose storage grows by
// doubling) or its member node in its object, a string's own allocations,
// a container's.
class MeteredBuilder
{
public:
    MeteredBuilder(const vppJson::Input &input, BuildMeter &meter)
        : builder(vppJson::Keys::unique, input), meter(meter)
    {
    }

    void Value(json &&value)
    {
        Charge(Slot());
        builder.Value(std::move(value));
    }
    void String(std::string &text)
    {
        Charge(Slot() + AllocatedBytes(sizeof(std::string)) + HeapBytes(text));
        builder.String(text);
    }
    void StartObject()
    {
        Charge(Slot() + AllocatedBytes(sizeof(json::object_t)));
        builder.StartObject();
        in_array.push_back(false);
    }
    void Key(std::string &key)
    {
        Charge(TreeNodeBytes<json::object_t::value_type>() + HeapBytes(key));
        builder.Key(key);
    }
    void EndObject()
    {
        in_array.pop_back();
        builder.EndObject();
    }
    void StartArray()
    {
        Charge(Slot() + AllocatedBytes(sizeof(json::array_t)));
        builder.StartArray();
        in_array.push_back(true);
    }
    void EndArray()
    {
        in_array.pop_back();
        builder.EndArray();
    }

    bool Complete() const { return builder.Complete(); }
    size_t Charged() const { return charged; }
    json Take() { return builder.Take(); }

private:
    // An object's member node is charged with its key.
    size_t Slot() const { return !in_array.empty() && in_array.back() ? 2 * sizeof(json) : 0; }
    void Charge(size_t bytes)
    {
        meter.Charge(bytes);
        charged += bytes;
    }

    vppJson::ValueBuilder builder;
    BuildMeter &meter;
    std::vector<bool> in_array;
    size_t charged = 0;
};

// A value that its builder has finished, with what it was charged.
struct BuiltValue {
    json whole;
    size_t charged;
};
// Feeds one event to the value being built; once it is whole, takes it and
// ends the builder. Empty while the value is still open.
template <class Event> std::optional<BuiltValue> BuildStep(std::optional<MeteredBuilder> &value, Event event)
{
    event(*value);
    if (!value->Complete())
        return std::nullopt;
    BuiltValue built{value->Take(), value->Charged()};
    value.reset();
    return built;
}

// "parent.member", or "member" at the top.
std::string MemberPath(const std::string &parent, const std::string &member);
// "parent[index]".
std::string ElementPath(const std::string &parent, size_t index);

// A short form of the value for messages; long values are cut.
std::string DescribeValue(const json &value);

void RequireObject(const json &value, const std::string &path);
void RequireArray(const json &value, const std::string &path);

std::string ReadString(const json &value, const std::string &path);
bool ReadBool(const json &value, const std::string &path);
// A number within minimum..maximum (both finite).
double ReadNumber(const json &value, const std::string &path, double minimum, double maximum);
// 16 hexadecimal digits, or an unsigned integer.
uint64_t ReadDigest(const json &value, const std::string &path);

[[noreturn]] void ThrowOutOfRange(const json &value, const std::string &path, const std::string &minimum,
                                  const std::string &maximum);

// An integer that fits T. Integral floating-point values (2.0) are accepted;
// fractions, booleans and text are not.
template <typename T> T ReadInteger(const json &value, const std::string &path)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    using limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        if (std::in_range<T>(number))
            return static_cast<T>(number);
    } else if (value.is_number_integer()) {
        auto number = value.get<int64_t>();
        if (std::in_range<T>(number))
            return static_cast<T>(number);
    } else if (value.is_number_float()) {
        double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number)
            throw InputError(path, "expected an integer, got " + DescribeValue(value));
        // Both bounds are powers of two, so exact as doubles.
        const double upper = std::ldexp(1.0, limits::digits);
        const double lower = limits::is_signed ? -upper : 0.0;
        if (number >= lower && number < upper)
            return static_cast<T>(number);
    } else {
        throw InputError(path, std::string("expected an integer, got ") + value.type_name());
    }
    ThrowOutOfRange(value, path, std::to_string(+limits::min()), std::to_string(+limits::max()));
}

// An integer within minimum..maximum.
template <typename T> T ReadInteger(const json &value, const std::string &path, T minimum, T maximum)
{
    T number = ReadInteger<T>(value, path);
    if (number < minimum || number > maximum)
        ThrowOutOfRange(value, path, std::to_string(+minimum), std::to_string(+maximum));
    return number;
}
