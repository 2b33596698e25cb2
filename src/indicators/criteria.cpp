/*
 * Reads an indicator's criteria from the "criteria" objects of the defaults and of the indicator,
 * then gathers them into the attribute map that is copied into intel entries. Load runs once per
 * object and hands each known key to LoadMember. LoadMember either sets one of the standard fields
 * or, for a key the driver defines in types, checks the value and stores it in custom. A key set
 * by both loads keeps the value of the later one. Update then writes the standard numbers and
 * flags and every custom value into values.
 */
#include "indicators/criteria.h"

#include <limits>

#include "common/json_reader.h"
#include "common/text_match.h"

namespace {

using vppTextMatch::EqualsIgnoreCase;

// Criteria values are copied into intel entries as attributes; a number
// beyond the attribute's int stays a JSON number rather than wrapping.
vppIntel::AttrValue IntegerAttr(uint32_t number)
{
    // Example: 3000000000 exceeds 2147483647, so it is stored as a JSON number, while 42 becomes
    // an int32 attribute.
    if (number > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return json(number);
    return static_cast<int32_t>(number);
}

constexpr const char *standard_keys[] = {"flow_expr", "min_bytes", "min_score", "trigger_on_east_west",
                                         "trigger_on_wan"};

void LogIgnoredKey(const std::string &tag, const char *name, const std::string &key)
{
    vd_printf("%s: %s: unknown or invalid key ignored: %s (user-defined keys belong in \"attrs\")\n", tag.c_str(), name,
              key.c_str());
}

}  // namespace

vppCriteria::MisplacedKey::MisplacedKey(const std::string &tag, const std::string &key)
    : vdException("%s: %s belongs in \"criteria\".", tag.c_str(), key.c_str()), key(key)
{
}

vppCriteria::vppCriteria(const std::map<std::string, Type> &types) : types(types)
{
    // Every driver key starts as an empty array, so Update and Get find a value even when no
    // criteria object sets that key.
    for (const auto &entry : types)
        custom[entry.first] = json::array();
}

void vppCriteria::Load(const std::string &tag, const json &j, bool defaults)
{
    const char *name = defaults ? "default criteria" : "criteria";

    // Only the indicator's own object is checked. A driver key at its top level throws
    // MisplacedKey, which fails the indicator instead of being ignored.
    if (!defaults) {
        for (const auto &entry : types)
            if (vppJson::FindMember(j, entry.first.c_str()) != nullptr)
                throw MisplacedKey(tag, entry.first);
    }

    const json *configured = vppJson::FindMemberOrLog(tag, j, config_key, name);
    // When the helpers find no usable "criteria" object, the fields stay as they were.
    if (configured == nullptr)
        return;
    auto members = vppJson::ConvertOrLog<std::map<std::string, json>>(tag, *configured, name);
    if (!members)
        return;

    // Named before any key can fail the load, as every object's are.
    for (const auto &entry : *members)
        if (!IsKnownKey(entry.first))
            LogIgnoredKey(tag, name, entry.first);
    for (const auto &[key, value] : *members) {
        vd_dprintf("%s: %s key: %s\n", tag.c_str(), name, key.c_str());
        // Keys are visited in map order. An invalid driver value throws from LoadMember and ends
        // the load, and the keys before it stay set.
        if (IsKnownKey(key))
            LoadMember(tag, name, key, value, defaults);
    }
}

bool vppCriteria::IsKnownKey(const std::string &key) const
{
    for (const char *standard : standard_keys)
        if (EqualsIgnoreCase(key, standard))
            return true;
    return types.count(key) != 0;
}

void vppCriteria::LoadMember(const std::string &tag, const char *name, const std::string &key, const json &value,
                             bool defaults)
{
    // Standard keys match in any letter case, so "Min_Bytes" sets min_bytes.
    if (EqualsIgnoreCase(key, "flow_expr")) {
        if (defaults)
            vd_printf("%s: %s: flow_expr is per-indicator only, ignored\n", tag.c_str(), name);
        else if (value.is_string())
            flow_expr = value.get<std::string>();
        else
            LogIgnoredKey(tag, name, key);
        return;
    }

    // A value of the wrong type falls through to the driver lookup below, and is logged as ignored
    // when the driver has no key of that exact name.
    if (EqualsIgnoreCase(key, "min_bytes")) {
        if (auto number = vppJson::Lenient::Unsigned32(value)) {
            min_bytes = *number;
            return;
        }
    } else if (EqualsIgnoreCase(key, "min_score")) {
        if (auto number = vppJson::Lenient::Unsigned32(value)) {
            min_score = *number;
            return;
        }
    } else if (EqualsIgnoreCase(key, "trigger_on_east_west")) {
        if (value.is_boolean()) {
            trigger_on_east_west = value.get<bool>();
            return;
        }
    } else if (EqualsIgnoreCase(key, "trigger_on_wan")) {
        if (value.is_boolean()) {
            trigger_on_wan = value.get<bool>();
            return;
        }
    }

    // Driver keys match case-sensitively, unlike the standard ones.
    auto type = types.find(key);
    if (type != types.end()) {
        // An invalid driver value throws and fails the indicator, whereas a bad standard value is
        // only logged.
        if (!IsValid(type->second, value))
            throw vdException("%s: %s: %s must be %s.", tag.c_str(), name, key.c_str(), GetTypeName(type->second));
        custom[key] = value;
        return;
    }

    LogIgnoredKey(tag, name, key);
}

void vppCriteria::Update()
{
    // Assignment overwrites, so entries already in values under other names stay. The fields are
    // written first, then every custom key.
    values["min_bytes"] = IntegerAttr(min_bytes);
    values["min_score"] = IntegerAttr(min_score);
    values["trigger_on_east_west"] = trigger_on_east_west;
    values["trigger_on_wan"] = trigger_on_wan;
    for (const auto &[key, value] : custom)
        values[key] = value;
}

bool vppCriteria::IsValid(Type type, const json &value)
{
    if (!value.is_array())
        return false;
    switch (type) {
    case int_array:
        // The drivers read these into sets of int: a wider number would wrap.
        for (const auto &element : value)
            if (!vppJson::Lenient::Int32(element))
                return false;
        return true;
    case string_array:
        for (const auto &element : value)
            if (!element.is_string())
                return false;
        return true;
    }
    // Reached only for a Type value outside the enum, and such a value is accepted.
    return true;
}

const char *vppCriteria::GetTypeName(Type type)
{
    switch (type) {
    case int_array:
        return "an array of integers";
    case string_array:
        return "an array of strings";
    }
    return "unknown";
}
