// Loading sink targets and channels, and handing intel to the host's sinks.
#include "core/sink.h"

#include <set>

#include "flow/flow_encoder.h"
#include "common/json_reader.h"
#include "common/host_names.h"
#include "common/text_match.h"
#include "vd_plugin.h"

namespace vppSink {
namespace {

// Tag that prefixes the log lines and exceptions raised while reading "sink_targets" and its
// targets.
constexpr const char *loader_tag = "sink_loader";
constexpr const char *sink_defaults_tag = "sink_defaults";
// Where the sink defaults are, for the lines that name their keys.
constexpr const char *sink_defaults_path = "indicator_defaults.sink.";

// The keys read here; the readers below take their names from here.
namespace keys {
constexpr const char *sink_targets = "sink_targets";
constexpr const char *sink = "sink";
constexpr const char *channels = "channels";
constexpr const char *dispatch_flags = "dispatch_flags";
constexpr const char *flow_metadata = "flow_metadata";
}  // namespace keys

// Of the configuration's top level, of "indicator_defaults", of a target, of
// a channel, and of the defaults' "sink" object.
constexpr const char *top_level_keys[] = {keys::sink_targets};
constexpr const char *indicator_defaults_keys[] = {keys::sink};
constexpr const char *target_keys[] = {keys::sink, keys::channels};
// These are the keys ReportUnknownKeys accepts in a channel; the enabled key is listed so that it
// is not reported as unknown.
constexpr const char *channel_keys[] = {vppJson::enabled_key, keys::dispatch_flags, keys::flow_metadata};
constexpr const char *sink_defaults_keys[] = {keys::flow_metadata};

// Dispatch flag bits, handed to the host as they are (vppHost::DispatchFlags).
constexpr uint8_t format_json = 0x01;
constexpr uint8_t format_json_object = 0x02;
constexpr uint8_t format_msgpack = 0x04;
// The three format bits together (0x07). LoadDispatchFlags uses it to reject a second format and
// to fall back to format_json when no format was named.
constexpr uint8_t format_mask = format_json | format_json_object | format_msgpack;

struct DispatchFlagName {
    const char *name;
    uint8_t bit;
};

// In matching order; the first three are the mutually exclusive formats.
constexpr DispatchFlagName dispatch_flag_names[] = {
    {"format_json", format_json},  // the default
    {"format_json_object", format_json_object},
    {"format_msgpack", format_msgpack},
    {"append_linefeed", 0x08},
    {"prepend_length_header", 0x10},
    {"compressor_gzip", 0x20},
};

struct FlowMetadataName {
    const char *name;
    FlowMetadataType type;
};

constexpr FlowMetadataName flow_metadata_names[] = {
    {"none", FlowMetadataType::none},
    {"default", FlowMetadataType::use_default},
    {"stats", FlowMetadataType::stats},
    {"full", FlowMetadataType::full},
};

// Walks the table in order and returns the first entry that IsPrefixIgnoreCase matches against the
// configured text. It returns null when none matches, which the caller turns into an exception.
const DispatchFlagName *FindDispatchFlag(const std::string &configured)
{
    for (const auto &entry : dispatch_flag_names) {
        if (vppTextMatch::IsPrefixIgnoreCase(configured, entry.name))
            return &entry;
    }
    return nullptr;
}

const FlowMetadataName *FindFlowMetadata(const std::string &configured, bool sink_wide)
{
    for (const auto &entry : flow_metadata_names) {
        // The sink-wide default may not point at itself, so "default" is not offered there and
        // fails as an unknown name.
        if (sink_wide && entry.type == FlowMetadataType::use_default)
            continue;
        if (vppTextMatch::IsPrefixIgnoreCase(configured, entry.name))
            return &entry;
    }
    return nullptr;
}

// The resulting flags also pick the FlowEnvelopes slot, so levels with equal flags share one
// envelope. Both full and use_default give metadata, tunnel and stats.
vdFlags<vdFlow::EncodeFlags> EncodeFlagsFor(FlowMetadataType metadata)
{
    switch (metadata) {
    case FlowMetadataType::none:
        return {};
    case FlowMetadataType::stats:
        return vdFlow::EncodeFlags::encode_stats;
    default:
        // "default" never survives loading; a hand-built channel gets it all.
        return vdFlags<vdFlow::EncodeFlags>(vdFlow::EncodeFlags::encode_metadata) | vdFlow::EncodeFlags::encode_tunnel |
               vdFlow::EncodeFlags::encode_stats;
    }
}

// Worked cases: no "sink" member, or one that is not an object, gives full. {"sink":{}} gives
// none, because LoadFlowMetadata returns none when the key is missing.
// {"sink":{"flow_metadata":"stats"}} gives stats.
FlowMetadataType SinkWideDefault(const json &defaults)
{
    const json *sink = vppJson::FindMember(defaults, keys::sink);
    if (sink == nullptr || !sink->is_object())
        return FlowMetadataType::full;
    vppJson::ReportUnknownKeys(sink_defaults_tag, *sink, {sink_defaults_keys}, sink_defaults_path);
    return Channel::LoadFlowMetadata(sink_defaults_tag, *sink, true);
}

// Finds the target's "sink" and "channels"; false, after a log line naming
// the target, when one of them is missing.
bool FindTargetMembers(const std::string &target, const json &value, std::string &sink, const json *&channels)
{
    // A wrong type throws and stops the whole load, while a missing member only skips this target;
    // targets added before the throw stay in the map.
    if (!value.is_object())
        throw vdException("%s: sink entries must be objects.", loader_tag);
    vppJson::ReportUnknownKeys(loader_tag, value, {target_keys}, target + ".");
    const json *sink_member = vppJson::FindMember(value, keys::sink);
    if (sink_member == nullptr) {
        vd_printf("%s: sink target %s skipped: \"sink\" not found.\n", loader_tag, target.c_str());
        return false;
    }
    if (!sink_member->is_string())
        throw vdException("%s: sink target must be a string.", loader_tag);
    const json *channels_member = vppJson::FindMember(value, keys::channels);
    if (channels_member == nullptr) {
        vd_printf("%s: sink target %s skipped: \"channels\" not found.\n", loader_tag, target.c_str());
        return false;
    }
    if (!channels_member->is_object())
        throw vdException("%s: channels entry must be an object.", loader_tag);
    // The outputs are written only here, after both members have passed their checks.
    sink = sink_member->get<std::string>();
    channels = channels_member;
    return true;
}

}  // namespace

constinit const vppJson::KeyNames config_keys = top_level_keys;
constinit const vppJson::KeyNames default_keys = indicator_defaults_keys;

// Worked cases: ["format_msgpack", "append_linefeed"] gives 0x04 | 0x08 = 0x0c.
// ["append_linefeed"] alone gives 0x08, then 0x09 once format_json is added. A missing key gives
// 0x01.
uint8_t Channel::LoadDispatchFlags(const std::string &tag, const json &channel)
{
    const char *label = keys::dispatch_flags;
    uint8_t flags = 0;
    const json *configured = vppJson::FindMemberOrLog(tag, channel, keys::dispatch_flags, label);
    if (configured != nullptr) {
        if (!configured->is_array())
            throw vdException("%s: %s entries must be an array.", tag.c_str(), label);
        for (const auto &element : *configured) {
            auto configured_name = vppJson::ConvertOrLog<std::string>(tag, element, label);
            // An element that is not a string ends the loop: later names are ignored and the bits
            // gathered so far are kept.
            if (!configured_name)
                break;
            const std::string &name = *configured_name;
            const DispatchFlagName *entry = FindDispatchFlag(name);
            if (entry == nullptr)
                throw vdException("%s: invalid %s dispatch_flag type: %s", tag.c_str(), label, name.c_str());
            // A second format bit is rejected whichever order the names came in; for example,
            // format_json followed by format_msgpack throws on the second name.
            if ((entry->bit & format_mask) && (flags & format_mask)) {
                throw vdException("%s: invalid %s dispatch_flag; multiple formats specified: %s", tag.c_str(), label,
                                  name.c_str());
            }
            flags |= entry->bit;
        }
    }

    // This also runs for an empty array, so the returned flags always hold exactly one format bit.
    if (!(flags & format_mask))
        flags |= format_json;
    vd_dprintf("%s: %s: dispatch_flags: %hhu\n", tag.c_str(), label, flags);
    return flags;
}

FlowMetadataType Channel::LoadFlowMetadata(const std::string &tag, const json &conf, bool sink_wide)
{
    const char *label = sink_wide ? "default flow_metadata" : "flow_metadata";
    const json *configured = vppJson::FindMemberOrLog(tag, conf, keys::flow_metadata, label);
    if (configured == nullptr)
        return sink_wide ? FlowMetadataType::none : FlowMetadataType::use_default;
    if (!configured->is_string())
        throw vdException("%s: %s entries must be strings.", tag.c_str(), label);

    const std::string &name = configured->get_ref<const std::string &>();
    const FlowMetadataName *entry = FindFlowMetadata(name, sink_wide);
    if (entry == nullptr)
        throw vdException("%s: invalid %s metadata type: %s", tag.c_str(), label, name.c_str());
    return entry->type;
}

FlowEnvelopes::FlowEnvelopes(json intel, vdFlow::Ptr flow) : intel(std::move(intel)), flow(std::move(flow)) {}

// Only levels whose envelope was built and still holds a "flow" object give their document back,
// each with the shape recorded when it was built.
FlowEnvelopes::~FlowEnvelopes()
{
    for (Level &level : levels) {
        if (!level.envelope || !level.envelope->is_object())
            continue;
        auto document = level.envelope->find("flow");
        if (document == level.envelope->end() || !document->is_object())
            continue;
        // Back as it was encoded: the intel is this envelope's own.
        document->erase("intel");
        vdFlowEncoding::Members::GiveBack(*document, level.shape);
    }
}

// A level counts in pending once: a second Expect of the same level, or one for a level already
// built, leaves the count alone.
void FlowEnvelopes::Expect(FlowMetadataType level)
{
    Level &at = levels[vppHost::Bits(EncodeFlagsFor(level))];
    if (!at.expected && !at.envelope)
        pending++;
    at.expected = true;
}

// Worked case: with channels of stats and full expected, pending is 2. For(stats) builds with a
// copy of the intel, leaving 1. For(full) is then last and moves the intel in. A later For(none)
// copies the intel from there through Intel().
const json &FlowEnvelopes::For(FlowMetadataType level)
{
    const vdFlags<vdFlow::EncodeFlags> flags = EncodeFlagsFor(level);
    Level &at = levels[vppHost::Bits(flags)];
    if (at.envelope)
        return *at.envelope;
    const bool last = at.expected && pending == 1 && taken_intel == nullptr;
    at.envelope = Build(flags, last, at.shape);
    // Lowered only after Build has returned, so a throwing Build leaves the level unbuilt and
    // pending unchanged for the next asker.
    if (at.expected)
        pending--;
    // Points into this level's envelope, whose place in the levels array never changes while the
    // object lives.
    if (last)
        taken_intel = &(*at.envelope)["flow"]["intel"];
    return *at.envelope;
}

// With take_intel the member intel is moved in. Otherwise the intel is copied from Intel(), which
// after a take is the copy held in the taking envelope.
json FlowEnvelopes::Build(vdFlags<vdFlow::EncodeFlags> flags, bool take_intel, vdFlowEncoding::ShapeId &shape)
{
    // Encoded as vdFlow::Encode does, keeping the document's shape.
    vdFlowEncoding::Members members;
    vdFlowEncoding::Gather(*flow, flow->stats, flags, members);
    json document = members.Build(shape);
    if (take_intel)
        document["intel"] = std::move(intel);
    else
        document["intel"] = Intel();

    // The interface pointer is copied under the flow's lock; the shared_ptr keeps it alive for the
    // reads below, which run without the lock.
    std::shared_ptr<vdInterface> iface;
    {
        std::lock_guard<std::recursive_mutex> guard(flow->lock);
        iface = flow->iface;
    }

    // In key order: each member goes in at the end without a search.
    json::object_t envelope;
    envelope.emplace_hint(envelope.end(), "flow", std::move(document));
    envelope.emplace_hint(envelope.end(), "interface", iface ? iface->ifname : std::string());
    envelope.emplace_hint(envelope.end(), "internal", iface && iface->role == vppHost::role_internal);
    envelope.emplace_hint(envelope.end(), "type", "flow_intel");
    return json(std::move(envelope));
}

const json &FlowEnvelopes::Intel() const
{
    return taken_intel != nullptr ? *taken_intel : intel;
}

// Expecting its own level makes it the only pending one, so For moves the constructor's copy of
// the intel into the envelope instead of copying it again.
void Channel::Dispatch(const std::string &sink, const json &intel, const vdFlow::Ptr &flow) const
{
    FlowEnvelopes envelopes(intel, flow);
    envelopes.Expect(flow_metadata);
    Dispatch(sink, envelopes);
}

void Channel::Dispatch(const std::string &sink, FlowEnvelopes &envelopes) const
{
    if (!envelopes.Flow())
        throw vdException("%s: %s: no flow to dispatch.", sink.c_str(), name.c_str());
    Dispatch(sink, envelopes.For(flow_metadata));
}

void Channel::Dispatch(const std::string &sink, const json &document) const
{
    // The stored dispatch_flags bits are passed to the host unchanged, only converted to its flag
    // type.
    vdPlugin::DispatchSinkPayload(sink, {name}, document, vppHost::DispatchFlags(dispatch_flags));
}

Base::Base(const std::string &sink_name, const json &channel_config, FlowMetadataType default_metadata)
    : name(sink_name)
{
    channels.max_load_factor(1.0);
    LoadConfig(channel_config, default_metadata);
    vd_dprintf("%s: constructed with %lu channel(s).\n", name.c_str(), static_cast<unsigned long>(channels.size()));
}

// A json::exception ends the loop with a log line and keeps the channels loaded before it. A
// vdException from the readers is not caught and leaves the constructor.
void Base::LoadConfig(const json &channel_config, FlowMetadataType default_metadata)
{
    try {
        for (const auto &[channel_name, value] : channel_config.items()) {
            // Disabled channels are not loaded and get no unknown-key check.
            if (vppJson::IsDisabled(value))
                continue;
            vppJson::ReportUnknownKeys(name, value, {channel_keys}, channel_name + ".");
            Channel channel;
            channel.name = channel_name;
            channel.dispatch_flags = Channel::LoadDispatchFlags(name, value);
            channel.flow_metadata = Channel::LoadFlowMetadata(name, value, false);
            // Worked case: a channel without flow_metadata under a sink-wide default of stats
            // loads as stats.
            if (channel.flow_metadata == FlowMetadataType::use_default)
                channel.flow_metadata = default_metadata;
            channels.emplace(channel_name, std::move(channel));
            vd_dprintf("%s: loaded channel: %s\n", name.c_str(), channel_name.c_str());
        }
    } catch (const json::exception &e) {
        vppJson::LogNotFoundOrInvalid(name, "sinks/channels", e.what());
    }
}

void LoadConfig(Targets &targets, const json &config, const json &defaults)
{
    // Read first, so a bad sink-wide default throws before any target is added.
    const FlowMetadataType default_metadata = SinkWideDefault(defaults);

    const json *configured = vppJson::FindMemberOrLog(loader_tag, config, keys::sink_targets, "sinks/channels");
    if (configured == nullptr)
        return;
    if (!configured->is_object())
        throw vdException("%s: sinks entry must be an object.", loader_tag);

    for (const auto &[target, value] : configured->items()) {
        std::string sink;
        const json *channels = nullptr;
        if (!FindTargetMembers(target, value, sink, channels))
            continue;
        // A loaded target stays as it is; the new definition is only checked.
        Base loaded(sink, *channels, default_metadata);
        targets.try_emplace(target, std::move(loaded));
        vd_dprintf("%s: loaded sink: %s\n", loader_tag, target.c_str());
    }
}

}  // namespace vppSink
