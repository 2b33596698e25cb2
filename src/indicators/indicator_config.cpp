// Reading an indicator's configuration: the indicator's own object and the
// "indicator_defaults" object.
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json_reader.h"
#include "common/text_match.h"
#include "indicators/cache/intel_cache.h"
#include "indicators/indicator.h"

namespace vppIndicator {

namespace {

// The highest priority a configuration may set; LoadPriority lets a larger value through only when
// it equals the ordinal the indicator would get anyway.
constexpr unsigned max_configured_priority = 65535;

// The keys the base reads; the readers below take their names from here.
namespace keys {
// Each reader looks its key up by these names, and LoadScore and LoadCache also use them as the
// name in their log lines and errors.
constexpr const char *attrs = "attrs";
constexpr const char *cache = "cache";
constexpr const char *event_filter = "event_filter";
constexpr const char *priority = "priority";
constexpr const char *proc_targets = "proc_targets";
constexpr const char *score = "score";
constexpr const char *sink_targets = "sink_targets";
}  // namespace keys

// Of an indicator's own object, and of "indicator_defaults".
constexpr const char *own_keys[] = {
    vppCriteria::config_key, keys::attrs, keys::cache,        keys::event_filter,
    keys::priority,          keys::score, keys::proc_targets, keys::sink_targets,
};
// The defaults object may carry only criteria, attrs and event_filter; score, cache, priority and
// both target lists come from the indicator's own object alone, and LoadConfig reads nothing else
// from defaults.
constexpr const char *defaults_keys[] = {vppCriteria::config_key, keys::attrs, keys::event_filter};

// Names an event-filter entry may abbreviate, tried in this order.
constexpr std::pair<std::string_view, vdPluginProcessor::Event> event_names[] = {
    {"flow_new", vdPluginProcessor::flow_new},
    {"flow_stats", vdPluginProcessor::flow_stats},
    {"flow_expiring", vdPluginProcessor::flow_expiring},
    {"flow_expired", vdPluginProcessor::flow_expired},
    {"dpi_new", vdPluginProcessor::dpi_new},
    {"dpi_update", vdPluginProcessor::dpi_update},
    {"dpi_complete", vdPluginProcessor::dpi_complete},
};

// Returns the code of the first entry of event_names that IsPrefixIgnoreCase accepts for text, so
// where a text fits several names the earlier one in the list wins; nullopt makes AddEventFilter
// reject the entry.
std::optional<vdPluginProcessor::Event> MatchEventName(std::string_view text)
{
    for (const auto &[name, code] : event_names)
        if (vppTextMatch::IsPrefixIgnoreCase(text, name))
            return code;
    return std::nullopt;
}

// An attribute by its JSON type; nullopt for null. Numbers that do not fit
// the attribute's float or int are kept as the JSON number itself.
std::optional<vppIntel::AttrValue> MakeAttr(const json &value)
{
    switch (value.type()) {
    case json::value_t::boolean:
        return vppIntel::AttrValue(value.get<bool>());
    // A double within float range is narrowed to float, rounding to the nearest float; one beyond
    // FLT_MAX, such as 1e39, or a NaN or infinity keeps its JSON value rather than overflowing the
    // float.
    case json::value_t::number_float: {
        double number = value.get<double>();
        if (std::isfinite(number) && std::fabs(number) <= FLT_MAX)
            return vppIntel::AttrValue(static_cast<float>(number));
        return vppIntel::AttrValue(value);
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        // When Lenient::Int32 gives no value the integer stays a JSON number, so it is kept
        // without truncation.
        if (auto number = vppJson::Lenient::Int32(value))
            return vppIntel::AttrValue(*number);
        return vppIntel::AttrValue(value);
    case json::value_t::string:
        return vppIntel::AttrValue(value.get<std::string>());
    case json::value_t::object:
    case json::value_t::array:
        return vppIntel::AttrValue(value);
    // Null and any type not listed above give nullopt, which LoadAttrs logs and skips.
    default:
        return std::nullopt;
    }
}

// Only lowercase ASCII letters, digits and underscores pass: "src_ip" does, "Src_IP" fails on its
// capitals and "dst-port" on its hyphen.
bool IsFlowExpressionName(const std::string &key)
{
    return key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

// One reader for "proc_targets" and "sink_targets"; what names them in its lines.
void LoadTargets(const std::string &tag, const json &conf, const char *key, const char *what, Base::Targets &out,
                 bool log_loaded)
{
    const json *value = vppJson::FindMemberOrLog(tag, conf, key, what);
    if (value == nullptr)
        return;
    // A value of the wrong type is fatal, while an array that ConvertOrLog cannot turn into names
    // only returns, leaving out as it was.
    if (!value->is_array())
        throw vdException("%s: %s entry must be an array.", tag.c_str(), what);
    auto names = vppJson::ConvertOrLog<Base::Targets>(tag, *value, what);
    if (!names)
        return;
    // Replaces whatever out held; as a set it keeps one copy of a repeated name, so ["a", "a"]
    // loads as one target.
    out = std::move(*names);
    if (log_loaded)
        vd_dprintf("%s: %s loaded: %lu\n", tag.c_str(), what, out.size());
}

}  // namespace

// constinit makes both KeyNames constant-initialised from the constexpr arrays, so they are ready
// before any dynamic initialiser could read them.
constinit const vppJson::KeyNames Base::config_keys = own_keys;
constinit const vppJson::KeyNames Base::default_keys = defaults_keys;

void Base::LoadConfig(const json &conf, const json &defaults)
{
    // Defaults first, then the indicator's own object, then Update once both are in; how the two
    // merge is up to vppCriteria.
    criteria.Load(tag, defaults, true);
    criteria.Load(tag, conf, false);
    criteria.Update();

    // Same order as criteria: assigning attrs[key] lets an own attribute replace a default of the
    // same key, e.g. defaults {"site": "a"} and own {"site": "b"} leave "b".
    LoadAttrs(defaults, true);
    LoadAttrs(conf, false);

    // Only a custom indicator must have an expression; for any other driver an empty one just
    // leaves flow_expression unset.
    if (driver == Driver::custom && criteria.flow_expr.empty())
        throw vdException("%s: criteria must include a flow expression (flow_expr)", tag.c_str());
    LoadFlowExpression();

    LoadScore(conf);

    // The defaults' filter applies only to an indicator without its own.
    AddEventFilter(conf, false);
    // The own filter wins outright: own ["flow_new"] with defaults ["dpi_new"] gives only
    // flow_new; with neither, dpi_complete alone.
    if (event_filter.Empty())
        AddEventFilter(defaults, true);
    if (event_filter.Empty())
        event_filter.Insert(vdPluginProcessor::dpi_complete);

    LoadProcessors(tag, conf, proc_targets);
    LoadSinks(tag, conf, sink_targets);

    LoadCache(conf);
}

// A bad expression leaves the indicator loaded and never matching.
void Base::LoadFlowExpression()
{
    // emplace builds the FlowExpression in place, as it cannot be copied; its constructor catches
    // a compile failure and reports it itself, so a bad expression does not throw here.
    if (!criteria.flow_expr.empty())
        flow_expression.emplace(*FlowExpr, tag, criteria.flow_expr);
}

void Base::LoadAttrs(const json &j, bool defaults)
{
    const char *name = defaults ? "default attrs" : "attrs";
    const json *object = vppJson::FindMember(j, keys::attrs);
    if (object == nullptr)
        return;
    // A non-object is fatal; a missing one leaves attrs as they are.
    if (!object->is_object())
        throw vdException("%s: %s entry must be an object.", tag.c_str(), name);

    for (const auto &[key, value] : object->items()) {
        vd_dprintf("%s: %s key: %s\n", tag.c_str(), name, key.c_str());
        // Only a warning: the attribute is still stored under that key.
        if (!IsFlowExpressionName(key))
            vd_printf("%s: %s: key can't be used in a flow expression (want [a-z0-9_]): %s\n", tag.c_str(), name,
                      key.c_str());
        // A null value is skipped, so a null in the own object leaves a default of the same key in
        // place.
        if (auto attr = MakeAttr(value))
            attrs[key] = std::move(*attr);
        else
            vd_printf("%s: %s: null value ignored: %s\n", tag.c_str(), name, key.c_str());
    }
}

void Base::LoadScore(const json &conf)
{
    const json *value = vppJson::FindMemberOrLog(tag, conf, keys::score, keys::score);
    if (value == nullptr)
        return;
    // Compared on the 64-bit value before narrowing: 4294967296 throws instead of wrapping to 0,
    // the value that means unset.
    auto number = vppJson::Lenient::Unsigned64(*value);
    if (!number)
        throw vdException("%s: %s entry must be an unsigned integer.", tag.c_str(), "score");
    if (*number > std::numeric_limits<uint32_t>::max())
        throw vdException("%s: %s entry out of range; > %u", tag.c_str(), "score",
                          std::numeric_limits<uint32_t>::max());
    // A configured 0 is stored as the same value as no score at all.
    score = static_cast<uint32_t>(*number);
}

void Base::LoadCache(const json &conf)
{
    const json *value = vppJson::FindMemberOrLog(tag, conf, keys::cache, keys::cache);
    if (value == nullptr)
        return;
    if (!value->is_object())
        throw vdException("%s: %s entry must be an object.", tag.c_str(), "cache");
    // Named first: a misspelt required key otherwise shows only as the
    // store's capacity error.
    vppJson::ReportUnknownKeys(tag, *value, {vppCache::Store::config_keys}, std::string(keys::cache) + ".");
    // The store reports a bad key itself; its errors fail the indicator.
    cache = vppCache::Store::Create(tag, *value);
    vd_dprintf("%s: cache enabled.\n", tag.c_str());
}

unsigned Base::LoadPriority(const std::string &tag, const json &conf, unsigned ordinal)
{
    const json *value = vppJson::FindMemberOrLog(tag, conf, keys::priority, keys::priority);
    // Without the key the ordinal is the priority, however large.
    if (value == nullptr)
        return ordinal;
    auto number = vppJson::Lenient::Unsigned64(*value);
    if (!number)
        throw vdException("%s: priority must be an unsigned integer.", tag.c_str());
    // Compared before narrowing, so a huge number cannot wrap onto the ordinal.
    if (*number <= max_configured_priority || *number == ordinal)
        return static_cast<unsigned>(*number);
    // Reached for 65536 and above when the value differs from the ordinal: with ordinal 70000, a
    // configured 70000 returns 70000 while 70001 throws.
    throw vdException("%s: %s invalid; > %u", tag.c_str(), "priority", max_configured_priority);
}

void Base::AddEventFilter(const json &j, bool defaults)
{
    const char *name = defaults ? "default event_filter" : "event_filter";
    const json *value = vppJson::FindMemberOrLog(tag, j, keys::event_filter, name);
    if (value == nullptr)
        return;

    // An array's elements, an object's member values, a lone string itself.
    for (const json &element : *value) {
        // Each element must be a string naming an event; one bad element fails the whole
        // indicator, not just that entry.
        if (!element.is_string())
            throw vdException("%s: %s entries must be strings.", tag.c_str(), name);
        const std::string &text = element.get_ref<const std::string &>();
        auto code = MatchEventName(text);
        if (!code)
            throw vdException("%s: invalid %s entry: %s", tag.c_str(), name, text.c_str());
        // Logs the code as a decimal of at least two digits.
        vd_dprintf("%s: adding %s: %s (%02hhu)\n", tag.c_str(), name, text.c_str(), static_cast<unsigned char>(*code));
        event_filter.Insert(*code);
    }
    // Size counts the whole filter after this call; for the own object, read first, that is its
    // entries alone.
    vd_dprintf("%s: %s %s: %lu\n", tag.c_str(), name, defaults ? "entries" : "total entries", event_filter.Size());
}

void Base::LoadProcessors(const std::string &tag, const json &conf, Targets &out)
{
    // Processors are loaded without a count line; LoadSinks passes true and logs how many sinks
    // loaded.
    LoadTargets(tag, conf, keys::proc_targets, "processors", out, false);
}

void Base::LoadSinks(const std::string &tag, const json &conf, Targets &out)
{
    LoadTargets(tag, conf, keys::sink_targets, "sinks", out, true);
}

}  // namespace vppIndicator
