/*
 * Implements the strict value readers declared in the header, plus the conversion of the JSON
 * reader's structure and syntax errors into InputError. Each reader first checks the value's JSON
 * type, then its range where one is given, and throws InputError carrying the member's path and
 * what was expected. MemberPath and ElementPath build those paths as a document is walked.
 * DescribeValue gives a shortened text of an offending value. ReadDigest accepts text through
 * vd_string_to_xxh64, or a number through ReadInteger<uint64_t> from the header.
 */
#include "json_values.h"

#include "common/json_sax.h"

#include "vd_common.h"

namespace {

// Messages show at most this many bytes of a value's text before it is cut.
constexpr size_t described_value_limit = 64;

}  // namespace

// A repeated member keeps its message of old, "<member>: member given twice".
void ThrowLineError(const vppJson::StructureError &error)
{
    if (error.DuplicateKey())
        throw InputError(*error.DuplicateKey(), "member given twice");
    // Other structure errors name no member, so the path is empty and the broken rule is the whole
    // message.
    throw InputError("", error.Rule());
}

// Parse errors, and numbers too large for a double.
void ThrowLineError(const vppJson::SyntaxError &error)
{
    throw InputError("", "not valid JSON: " + error.Problem());
}

std::string MemberPath(const std::string &parent, const std::string &member)
{
    // MemberPath("", "a") gives "a"; MemberPath("a", "b") gives "a.b".
    return parent.empty() ? member : parent + "." + member;
}

std::string ElementPath(const std::string &parent, size_t index)
{
    // ElementPath("a.b", 2) gives "a.b[2]".
    return parent + "[" + std::to_string(index) + "]";
}

std::string DescribeValue(const json &value)
{
    std::string text;
    vd_json_to_string(value, text);
    if (text.size() > described_value_limit)
        text = text.substr(0, described_value_limit) + "...";
    return text;
}

void RequireObject(const json &value, const std::string &path)
{
    if (!value.is_object())
        throw InputError(path, std::string("expected an object, got ") + value.type_name());
}

void RequireArray(const json &value, const std::string &path)
{
    if (!value.is_array())
        throw InputError(path, std::string("expected a list, got ") + value.type_name());
}

std::string ReadString(const json &value, const std::string &path)
{
    if (!value.is_string())
        throw InputError(path, std::string("expected a string, got ") + value.type_name());
    return value.get<std::string>();
}

bool ReadBool(const json &value, const std::string &path)
{
    if (!value.is_boolean())
        throw InputError(path, std::string("expected true or false, got ") + value.type_name());
    return value.get<bool>();
}

double ReadNumber(const json &value, const std::string &path, double minimum, double maximum)
{
    if (!value.is_number())
        throw InputError(path, std::string("expected a number, got ") + value.type_name());
    double number = value.get<double>();
    // Written as a negated test because every comparison with NaN is false, so NaN also counts as
    // out of range.
    if (!(number >= minimum && number <= maximum)) {
        std::string text_minimum, text_maximum;
        // The bounds go through the same serializer as the value, so both appear in the same form
        // in the message.
        vd_json_to_string(json(minimum), text_minimum);
        vd_json_to_string(json(maximum), text_maximum);
        ThrowOutOfRange(value, path, text_minimum, text_maximum);
    }
    return number;
}

uint64_t ReadDigest(const json &value, const std::string &path)
{
    if (value.is_string()) {
        uint64_t digest = 0;
        if (!vd_string_to_xxh64(value.get<std::string>(), digest))
            throw InputError(path, "expected 16 hexadecimal digits, got " + DescribeValue(value));
        return digest;
    }
    if (!value.is_number())
        throw InputError(path,
                         std::string("expected a digest (hexadecimal text or a number), got ") + value.type_name());
    // Negative numbers, fractions and values of 2^64 or more are refused by ReadInteger.
    return ReadInteger<uint64_t>(value, path);
}

void ThrowOutOfRange(const json &value, const std::string &path, const std::string &minimum, const std::string &maximum)
{
    // For example, at path "a" a value of 300 with bounds 0 and 255 gives "a" with "300 is out of
    // range 0..255".
    throw InputError(path, DescribeValue(value) + " is out of range " + minimum + ".." + maximum);
}
