// Members of the JSON reader: lookups, the "not found or is invalid" debug
// line, required strings, the "enabled" switch and unknown keys.
#include "common/json_reader.h"

#include "common/host_names.h"

namespace vppJson {
namespace {

// The JSON library's own words for a member at() cannot give, which the
// debug lines have always quoted.
std::string MissingMemberText(const json &document, const char *key)
{
    try {
        static_cast<void>(document.at(key));
    } catch (const json::exception &e) {
        return e.what();
    }
    return {};
}

bool IsKnownKey(const std::string &key, std::span<const KeyNames> known)
{
    for (KeyNames names : known)
        for (const char *name : names)
            if (key == name)
                return true;
    return false;
}

}  // namespace

const json *FindMember(const json &document, const char *key)
{
    if (!document.is_object())
        return nullptr;
    auto member = document.find(key);
    return member == document.end() ? nullptr : &*member;
}

const json *FindMemberOrLog(const std::string &tag, const json &document, const char *key, const char *label)
{
    if (const json *member = FindMember(document, key))
        return member;
    // The library's words for a missing member cost an exception (about 1 us,
    // against a few ns for the look-up), and answers without a member come
    // per flow: they are made only for a line that is written.
    if (vppHost::DebugLinesWritten())
        LogNotFoundOrInvalid(tag, label, MissingMemberText(document, key).c_str());
    return nullptr;
}

void LogNotFoundOrInvalid(const std::string &tag, const char *label, const char *message)
{
    vd_dprintf("%s: %s not found or is invalid: %s\n", tag.c_str(), label, message);
}

const std::string &RequiredString(const std::string &tag, const json &conf, const char *key)
{
    const json *value = FindMember(conf, key);
    if (value == nullptr)
        throw vdException("%s: required %s parameter not found: %s", tag.c_str(), "string", key);
    if (!value->is_string())
        throw vdException("%s: invalid %s parameter type: %s", tag.c_str(), "string", key);
    return value->get_ref<const std::string &>();
}

bool IsDisabled(const json &conf)
{
    const json *enabled = FindMember(conf, enabled_key);
    return enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>();
}

void ReportUnknownKeys(const std::string &tag, const json &object, std::span<const KeyNames> known,
                       std::string_view path)
{
    if (!object.is_object())
        return;
    for (const auto &member : object.items()) {
        if (!IsKnownKey(member.key(), known))
            vd_printf("%s: unknown key ignored: %.*s%s\n", tag.c_str(), static_cast<int>(path.size()), path.data(),
                      member.key().c_str());
    }
}

void ReportUnknownKeys(const std::string &tag, const json &object, std::initializer_list<KeyNames> known,
                       std::string_view path)
{
    ReportUnknownKeys(tag, object, std::span<const KeyNames>(known.begin(), known.size()), path);
}

}  // namespace vppJson
