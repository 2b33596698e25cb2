// A line is a JSON object holding exactly one request key ("event",
// "reload", ...) and the members that request allows.
#include "event_reader.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "api_data_reader.h"
#include "flow_reader.h"
#include "json_values.h"

namespace {

constexpr double max_sleep_seconds = 3600;
constexpr uint32_t max_buckets = 65536;

const std::map<std::string_view, vdPluginProcessor::Event> &ProcessorEventNames()
{
    using P = vdPluginProcessor;
    static const std::map<std::string_view, P::Event> names{
        {"none", P::none},
        {"flow_stats", P::flow_stats},
        {"flow_new", P::flow_new},
        {"flow_expiring", P::flow_expiring},
        {"flow_expired", P::flow_expired},
        {"intel_record", P::intel_record},
        {"dpi_new", P::dpi_new},
        {"dpi_update", P::dpi_update},
        {"dpi_complete", P::dpi_complete},
        {"interfaces", P::interfaces},
        {"pkt_global_stats", P::pkt_global_stats},
        {"pkt_iface_stats", P::pkt_iface_stats},
        {"update_init", P::update_init},
        {"periodic_update", P::periodic_update},
        {"update_complete", P::update_complete},
        {"status_update", P::status_update},
    };
    return names;
}

vdPluginProcessor::Event ReadEventCode(const json &value)
{
    if (value.is_string()) {
        auto name = value.get<std::string>();
        auto entry = ProcessorEventNames().find(name);
        if (entry == ProcessorEventNames().end())
            throw InputError("event", "unknown processor event " + DescribeValue(value));
        return entry->second;
    }
    if (!value.is_number())
        throw InputError("event", std::string("expected an event name or number, got ") + value.type_name());
    return static_cast<vdPluginProcessor::Event>(ReadInteger<uint16_t>(value, "event"));
}

vdFlow::Ptr ReadOneFlow(const json &value, const std::string &path, BuildMeter &meter)
{
    auto flow = std::make_shared<vdFlow>();
    ReadFlow(value, *flow, path);
    meter.Charge(FlowBytes(*flow));
    return flow;
}

// The digests of a map's flows so far, charged while they are kept.
class DigestIndex
{
public:
    explicit DigestIndex(BuildMeter &meter) : meter(meter) {}
    ~DigestIndex() { meter.Refund(first_with_digest.size() * node_bytes); }

    // The index of the flow that had the digest first.
    size_t Add(uint64_t digest, size_t index)
    {
        meter.Charge(node_bytes);
        auto [entry, inserted] = first_with_digest.emplace(digest, index);
        if (!inserted)
            meter.Refund(node_bytes);
        return entry->second;
    }

private:
    static constexpr size_t node_bytes = TreeNodeBytes<std::pair<const uint64_t, size_t>>();
    BuildMeter &meter;
    std::map<uint64_t, size_t> first_with_digest;
};

// The flows of a line's "flow" object or "flowmap" list, read from the
// parser's events while the line was parsed (the member is null in the
// line's document).
struct LineFlows {
    bool streamed = false;
    std::vector<vdFlow::Ptr> flows;
    // The first failure among the flows, as reading them from a document
    // throws it.
    std::optional<InputError> error;
};

// Reads a line from the parser's events: its "flow" object or its "flowmap"
// list straight into flows, every other member (and a line that is not an
// object) as a document. A member given twice is refused as it comes.
class LineStream
{
public:
    LineStream(const vppJson::Input &input, BuildMeter &meter) : input(input), meter(meter), digests(meter) {}
    ~LineStream()
    {
        if (value)
            meter.Refund(value->Charged());
        if (flow)
            meter.Refund(flow->Cost());
        meter.Refund(document_cost);
    }

    LineStream(const LineStream &) = delete;
    LineStream &operator=(const LineStream &) = delete;

    void Value(json &&scalar)
    {
        Tick();
        Route([&](auto &handler) { handler.Value(std::move(scalar)); }, Starts::none);
    }
    void String(std::string &text)
    {
        Tick();
        Route([&](auto &handler) { handler.String(text); }, Starts::none);
    }
    void StartObject()
    {
        Tick();
        Route([](auto &handler) { handler.StartObject(); }, Starts::object);
    }
    void Key(std::string &key)
    {
        Tick();
        if (at != At::line)
            return Route([&](auto &handler) { handler.Key(key); }, Starts::none);
        if (line.contains(key))
            throw InputError(key, "member given twice");
        size_t bytes = TreeNodeBytes<json::object_t::value_type>() + HeapBytes(key);
        meter.Charge(bytes);
        document_cost += bytes;
        member_key = key;
        member = &line[std::move(key)];
        at = At::member;
    }
    void EndObject()
    {
        if (at == At::line)
            at = At::end;
        else
            Route([](auto &handler) { handler.EndObject(); }, Starts::none);
    }
    void StartArray()
    {
        Tick();
        Route([](auto &handler) { handler.StartArray(); }, Starts::list);
    }
    void EndArray()
    {
        // The map's own end, not that of an element built as a document.
        if (at == At::map && !value)
            at = At::line;
        else
            Route([](auto &handler) { handler.EndArray(); }, Starts::none);
    }

    const json &Line() const { return line; }
    LineFlows &Flows() { return flows; }

private:
    // Where the next event goes: the line's first value, its members, its
    // flow, its map and each flow of the map.
    enum class At { start, line, member, flow, map, map_flow, end };
    enum class Starts { none, object, list };

    // A stop is seen within a few thousand events, however little each
    // builds; asking the meter costs more than counting.
    static constexpr unsigned events_between_stop_checks = 1024;

    void Tick()
    {
        if (++events % events_between_stop_checks == 0)
            meter.CheckStop();
    }

    template <class Event> void Route(Event event, Starts starts)
    {
        // Inside a value built as a document, whatever it holds.
        if (value)
            return Build(event, build_after);
        switch (at) {
        case At::start:
            if (starts == Starts::object) {
                line = json::object();
                at = At::line;
                return;
            }
            return Build(event, At::end);
        case At::member:
            if (starts == Starts::object && member_key == "flow")
                return StartFlow("flow", At::flow);
            if (starts == Starts::list && member_key == "flowmap") {
                flows.streamed = true;
                at = At::map;
                return;
            }
            return Build(event, At::line);
        case At::flow:
        case At::map_flow:
            return Stream(event);
        case At::map:
            if (starts == Starts::object)
                return StartFlow(ElementPath("flowmap", map_index), At::map_flow);
            // A number, text or null after a failure: nothing to build or
            // check.
            if (starts == Starts::none && flows.error) {
                map_index++;
                return;
            }
            return Build(event, At::map);
        case At::line:
        case At::end:
            return;
        }
    }

    // A value read as a document, then placed where it belongs.
    template <class Event> void Build(Event event, At after)
    {
        if (!value) {
            value.emplace(input, meter);
            building = at;
            build_after = after;
        }
        auto built = BuildStep(value, event);
        if (!built)
            return;
        auto &[whole, charged] = *built;
        at = after;
        if (building == At::map) {
            FailElement(std::move(whole));
            meter.Refund(charged);
            return;
        }
        document_cost += charged;
        if (building == At::start)
            line = std::move(whole);
        else
            *member = std::move(whole);
    }

    // An element of the map that is not an object. Only the first failure
    // is reported: a long map of them costs no message each.
    void FailElement(json &&element)
    {
        size_t index = map_index++;
        if (flows.error)
            return;
        std::string path = ElementPath("flowmap", index);
        try {
            vdFlow unused;
            ReadFlow(element, unused, path);
        } catch (const InputError &failure) {
            if (!flows.error)
                flows.error = failure;
        }
    }

    void StartFlow(const std::string &path, At streaming)
    {
        flows.streamed = true;
        flow.emplace(input, path, meter);
        at = streaming;
    }

    template <class Event> void Stream(Event event)
    {
        event(*flow);
        if (!flow->Complete())
            return;
        bool in_map = at == At::map_flow;
        at = in_map ? At::map : At::line;
        Keep(in_map);
        flow.reset();
        if (in_map)
            map_index++;
    }

    // The flow just read, kept unless a flow before it failed; the flows of
    // a map have distinct digests, as the map keys them by digest.
    void Keep(bool in_map)
    {
        if (!flows.error && flow->Error())
            flows.error = flow->Error();
        if (flows.error) {
            meter.Refund(flow->Cost());
            return;
        }
        vdFlow::Ptr made = flow->Take();
        if (in_map) {
            size_t first = digests.Add(made->digest, map_index);
            if (first != map_index) {
                flows.error = InputError(MemberPath(ElementPath("flowmap", map_index), "digest"),
                                         "repeats the digest of " + ElementPath("flowmap", first));
                meter.Refund(flow->Cost());
                return;
            }
        }
        // The list's slot, of which half may be spare.
        meter.Charge(2 * sizeof(vdFlow::Ptr));
        flows.flows.push_back(std::move(made));
    }

    const vppJson::Input &input;
    BuildMeter &meter;
    json line;
    json *member = nullptr;
    std::string member_key;
    At at = At::start;
    At building = At::start;
    At build_after = At::start;
    std::optional<MeteredBuilder> value;
    std::optional<FlowStream> flow;
    size_t map_index = 0;
    DigestIndex digests;
    LineFlows flows;
    size_t document_cost = 0;
    unsigned events = 0;
};

// A list of flows is read while the line is parsed (LineStream).
FlowMapEvent ReadFlowMap(vdPluginProcessor::Event code, const json &flows, const json *buckets_value,
                         LineFlows &streamed)
{
    FlowMapEvent event{code, 1, {}};
    if (buckets_value)
        event.buckets = ReadInteger<uint32_t>(*buckets_value, "buckets", 1, max_buckets);
    if (!streamed.streamed)
        RequireArray(flows, "flowmap");
    if (streamed.error)
        throw *streamed.error;
    event.flows = std::move(streamed.flows);
    return event;
}

ReplayRequest ReadFlowEvent(const json &line, BuildMeter &meter, LineFlows &streamed)
{
    auto code = ReadEventCode(line.at("event"));
    bool has_flow = line.contains("flow");
    bool has_flowmap = line.contains("flowmap");
    if (has_flow == has_flowmap)
        throw InputError("event", "needs exactly one of \"flow\" and \"flowmap\"");
    if (has_flow) {
        if (line.contains("buckets"))
            throw InputError("buckets", "only with \"flowmap\"");
        // An object is read while the line is parsed (LineStream).
        if (!streamed.streamed)
            return FlowEvent{code, ReadOneFlow(line.at("flow"), "flow", meter)};
        if (streamed.error)
            throw *streamed.error;
        return FlowEvent{code, std::move(streamed.flows.at(0))};
    }
    auto buckets = line.find("buckets");
    return ReadFlowMap(code, line.at("flowmap"), buckets == line.end() ? nullptr : &*buckets, streamed);
}

void RequireTrue(const json &value, const std::string &path)
{
    if (!ReadBool(value, path))
        throw InputError(path, "must be true");
}

struct RequestKind {
    std::set<std::string_view> members;  // besides the kind's own key
    // The meter is charged for the flows the line makes; those read while
    // the line was parsed are in streamed.
    ReplayRequest (*read)(const json &line, BuildMeter &meter, LineFlows &streamed);
    // Reading the line reads a file too: only in the order of the lines.
    bool reads_files = false;
};

const std::map<std::string_view, RequestKind> &RequestKinds()
{
    static const std::map<std::string_view, RequestKind> kinds{
        {"event", {{"flow", "flowmap", "buckets"}, ReadFlowEvent}},
        {"reload",
         {{},
          [](const json &line, BuildMeter &, LineFlows &) -> ReplayRequest {
              RequireTrue(line.at("reload"), "reload");
              return ReloadRequest{};
          }}},
        {"poll",
         {{},
          [](const json &line, BuildMeter &, LineFlows &) -> ReplayRequest {
              RequireTrue(line.at("poll"), "poll");
              return PollRequest{};
          }}},
        {"status",
         {{},
          [](const json &line, BuildMeter &, LineFlows &) -> ReplayRequest {
              RequireTrue(line.at("status"), "status");
              return StatusRequest{};
          }}},
        {"sleep",
         {{},
          [](const json &line, BuildMeter &, LineFlows &) -> ReplayRequest {
              return SleepRequest{ReadNumber(line.at("sleep"), "sleep", 0, max_sleep_seconds)};
          }}},
        {"signatures",
         {{},
          [](const json &line, BuildMeter &, LineFlows &) -> ReplayRequest {
              auto path = ReadString(line.at("signatures"), "signatures");
              try {
                  return SignaturesRequest{ReadSignaturesFile(path)};
              } catch (const std::exception &error) {
                  throw InputError("signatures", error.what());
              }
          },
          true}},
    };
    return kinds;
}

// The kind of request the line holds, after checking its members.
const RequestKind &FindKind(const json &line)
{
    if (!line.is_object())
        throw InputError("", std::string("expected a JSON object, got ") + line.type_name());

    std::string_view kind_name;
    const RequestKind *kind = nullptr;
    for (const auto &[name, value] : line.items()) {
        auto entry = RequestKinds().find(name);
        if (entry == RequestKinds().end())
            continue;
        if (kind)
            throw InputError(name, "a line holds one request, and it has \"" + std::string(kind_name) + "\" already");
        kind_name = entry->first;
        kind = &entry->second;
    }
    if (!kind)
        throw InputError(line.empty() ? "" : line.begin().key(),
                         line.empty() ? "empty line object" : "unknown line kind");
    for (const auto &[name, value] : line.items()) {
        if (name != kind_name && !kind->members.contains(name))
            throw InputError(name, "unknown member of a \"" + std::string(kind_name) + "\" line");
    }
    return *kind;
}

}  // namespace

namespace {

// The line's request; nullopt for a kind that reads a file, unless
// read_files.
std::optional<ReplayRequest> ReadLine(const std::string &text, BuildMeter &meter, bool read_files)
{
    vppJson::Input input(text, "line");
    // Once it is gone, only what was made from the line is kept.
    LineStream stream(input, meter);
    ParseStrictEvents(input, stream);
    const RequestKind &kind = FindKind(stream.Line());
    if (kind.reads_files && !read_files)
        return std::nullopt;
    return kind.read(stream.Line(), meter, stream.Flows());
}

}  // namespace

ReplayRequest ReadRequest(const std::string &text)
{
    FreeMeter meter;
    return *ReadLine(text, meter, true);
}

std::optional<ReplayRequest> ReadSelfContainedRequest(const std::string &text)
{
    FreeMeter meter;
    return ReadLine(text, meter, false);
}

std::optional<ReplayRequest> ReadSelfContainedRequest(const std::string &text, BuildMeter &meter)
{
    return ReadLine(text, meter, false);
}
