// The flow's members by name, each with the setter that checks and converts
// its JSON value. Setters are generic over the owning type so that the same
// ones serve vdFlow and its nested structures.
#include "flow_reader.h"

#include <arpa/inet.h>

#include <cfloat>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string_view>

#include "vd_addr.h"
#include "vd_common.h"

namespace {

// A setter converts one JSON value into one member of target, checking it on the way; it throws
// InputError naming path when the value does not fit.
template <typename T> using Setter = void (*)(T &target, const json &value, const std::string &path);
// Keyed by string_view, so every key must outlive the table; the literals in the tables below do.
template <typename T> using MemberTable = std::map<std::string_view, Setter<T>>;

// Members are applied in the order the object's items() yields them. The first setter that throws
// ends the read, so a later member's failure is never seen.
template <typename T>
void ReadMembers(T &target, const json &object, const std::string &path, const MemberTable<T> &table)
{
    RequireObject(object, path);
    for (const auto &[name, value] : object.items()) {
        std::string member = MemberPath(path, name);
        auto entry = table.find(name);
        // An unknown name fails at once, even before members of the object that come after it are
        // checked.
        if (entry == table.end())
            throw InputError(member, "unknown member");
        // The member's own path is passed on, so a failure inside a nested object names the nested
        // member and not just the object.
        entry->second(target, value, member);
    }
}

// decltype of a reference variable is a reference type; stripping it gives the member's declared
// type, as needed for ReadInteger's parameter and value_type.
template <typename Member> using MemberOf = std::remove_reference_t<Member>;

template <auto member, typename T> void Integer(T &target, const json &value, const std::string &path)
{
    auto &field = target.*member;
    // The field's own integer type is the one read, so each member is checked against the type it
    // is stored in.
    field = ReadInteger<MemberOf<decltype(field)>>(value, path);
}

template <auto member, typename T> void Bool(T &target, const json &value, const std::string &path)
{
    target.*member = ReadBool(value, path);
}

template <auto member, typename T> void String(T &target, const json &value, const std::string &path)
{
    target.*member = ReadString(value, path);
}

template <auto member, typename T> void Float(T &target, const json &value, const std::string &path)
{
    // The range is bounded to the float's own limits, so the narrowing cast below cannot go out of
    // range.
    target.*member = static_cast<float>(ReadNumber(value, path, -FLT_MAX, FLT_MAX));
}

// Strings into a vector (kept in order) or a set.
template <auto member, typename T> void Strings(T &target, const json &value, const std::string &path)
{
    RequireArray(value, path);
    auto &field = target.*member;
    // Cleared first, so the field holds exactly the listed elements and none of its defaults or an
    // earlier value.
    field.clear();
    for (size_t index = 0; index < value.size(); index++)
        field.insert(field.end(), ReadString(value[index], ElementPath(path, index)));
}

template <auto member, typename T> void Integers(T &target, const json &value, const std::string &path)
{
    RequireArray(value, path);
    auto &field = target.*member;
    using Element = typename MemberOf<decltype(field)>::value_type;
    field.clear();
    for (size_t index = 0; index < value.size(); index++)
        field.insert(field.end(), ReadInteger<Element>(value[index], ElementPath(path, index)));
}

template <auto member, typename T> void Digest(T &target, const json &value, const std::string &path)
{
    target.*member = ReadDigest(value, path);
}

template <auto member, typename T> void Digests(T &target, const json &value, const std::string &path)
{
    RequireArray(value, path);
    auto &field = target.*member;
    field.clear();
    for (size_t index = 0; index < value.size(); index++)
        field.push_back(ReadDigest(value[index], ElementPath(path, index)));
}

template <auto member, typename T> void HexBytes(T &target, const json &value, const std::string &path)
{
    std::string text = ReadString(value, path);
    // The conversion writes into the field directly and reports failure by its result, which is
    // turned into an error that names the path.
    if (!vd_string_to_sha1(text, target.*member))
        throw InputError(path, "expected an even number of hexadecimal digits, got " + DescribeValue(value));
}

// Network byte order in the flow, host order in the text.
template <auto member, typename T> void NetworkOrder32(T &target, const json &value, const std::string &path)
{
    // Text 1 is stored as the bytes 00 00 00 01 whatever the host's order.
    target.*member = htonl(ReadInteger<uint32_t>(value, path));
}

vdAddr ParseIpAddress(const json &value, const std::string &path)
{
    vdAddr address;
    // vdAddr::Create also accepts MAC addresses (MacAddress relies on this), so those are refused
    // here by IsMAC.
    if (!vdAddr::Create(address, ReadString(value, path)) || address.IsMAC())
        throw InputError(path, "expected an IPv4 or IPv6 address, got " + DescribeValue(value));
    return address;
}

// Keeps a port set by the matching "_port" member, whichever comes first.
template <auto member, typename T> void IpAddress(T &target, const json &value, const std::string &path)
{
    vdAddr &field = target.*member;
    // The port is saved because assigning a freshly parsed address would reset it; without this,
    // "lower_port" read before "lower_addr" would be lost.
    uint16_t port = field.port;
    field = ParseIpAddress(value, path);
    field.port = port;
}

template <auto member, typename T> void Port(T &target, const json &value, const std::string &path)
{
    (target.*member).SetPort(htons(ReadInteger<uint16_t>(value, path)));
}

template <auto member, typename T> void MacAddress(T &target, const json &value, const std::string &path)
{
    vdAddr address;
    // Same parse as ParseIpAddress but with the MAC test inverted, so an IP address is refused
    // here.
    if (!vdAddr::Create(address, ReadString(value, path)) || !address.IsMAC())
        throw InputError(path, "expected a MAC address, got " + DescribeValue(value));
    target.*member = address;
}

struct AddressWithPort {
    // has_address records whether "addr" was given; an object with only "port" would otherwise
    // pass with a default address.
    vdAddr address;
    bool has_address = false;
};

const MemberTable<AddressWithPort> &AddressWithPortMembers()
{
    // The lambda captures nothing, so it converts to the plain function pointer that Setter
    // requires.
    static const MemberTable<AddressWithPort> table{
        {"addr",
         [](AddressWithPort &target, const json &value, const std::string &path) {
             IpAddress<&AddressWithPort::address>(target, value, path);
             target.has_address = true;
         }},
        {"port", Port<&AddressWithPort::address>},
    };
    return table;
}

// "a.b.c.d", or {"addr": "a.b.c.d", "port": N}.
template <auto member, typename T> void StunAddress(T &target, const json &value, const std::string &path)
{
    // The plain-string form goes straight to ParseIpAddress, so its port is whatever the parsed
    // address carries.
    if (!value.is_object()) {
        target.*member = ParseIpAddress(value, path);
        return;
    }
    AddressWithPort parsed;
    ReadMembers(parsed, value, path, AddressWithPortMembers());
    if (!parsed.has_address)
        throw InputError(MemberPath(path, "addr"), "missing");
    target.*member = parsed.address;
}

const MemberTable<vdFlowStats> &StatsMembers()
{
    using S = vdFlowStats;
    // Each table is a function-local static, built once on first use and shared after that.
    static const MemberTable<S> table{
        {"lower_bytes", Integer<&S::lower_bytes>},
        {"upper_bytes", Integer<&S::upper_bytes>},
        {"total_bytes", Integer<&S::total_bytes>},
        {"total_lower_bytes", Integer<&S::total_lower_bytes>},
        {"total_upper_bytes", Integer<&S::total_upper_bytes>},
        {"lower_packets", Integer<&S::lower_packets>},
        {"upper_packets", Integer<&S::upper_packets>},
        {"total_packets", Integer<&S::total_packets>},
        {"total_lower_packets", Integer<&S::total_lower_packets>},
        {"total_upper_packets", Integer<&S::total_upper_packets>},
        {"detection_packets", Integer<&S::detection_packets>},
        {"lower_rate", Float<&S::lower_rate>},
        {"upper_rate", Float<&S::upper_rate>},
        {"tcp_seq_errors", Integer<&S::tcp_seq_errors>},
        {"tcp_resets", Integer<&S::tcp_resets>},
        {"tcp_retrans", Integer<&S::tcp_retrans>},
    };
    return table;
}

const MemberTable<vdFlow::GTP> &GtpMembers()
{
    using G = vdFlow::GTP;
    static const MemberTable<G> table{
        {"version", Integer<&G::version>},
        {"ip_version", Integer<&G::ip_version>},
        {"ip_dscp", Integer<&G::ip_dscp>},
        {"lower_teid", NetworkOrder32<&G::lower_teid>},
        {"upper_teid", NetworkOrder32<&G::upper_teid>},
        {"lower_addr", IpAddress<&G::lower_addr>},
        {"upper_addr", IpAddress<&G::upper_addr>},
        {"lower_port", Port<&G::lower_addr>},
        {"upper_port", Port<&G::upper_addr>},
        {"lower_map", Integer<&G::lower_map>},
        {"other_type", Integer<&G::other_type>},
    };
    return table;
}

const MemberTable<vdFlow::Category> &CategoryMembers()
{
    using C = vdFlow::Category;
    static const MemberTable<C> table{
        {"application", Integer<&C::application>},
        {"protocol", Integer<&C::protocol>},
        {"domain", Integer<&C::domain>},
        {"lower_network", Integer<&C::lower_network>},
        {"upper_network", Integer<&C::upper_network>},
        {"overlay", Integer<&C::overlay>},
    };
    return table;
}

const MemberTable<vdInterface> &InterfaceMembers()
{
    static const MemberTable<vdInterface> table{
        {"ifname", String<&vdInterface::ifname>},
        {"role", Integer<&vdInterface::role>},
    };
    return table;
}

void Stats(vdFlow &flow, const json &value, const std::string &path)
{
    // Reads into the flow's existing stats, so a member that is left out keeps its current value.
    ReadMembers(flow.stats, value, path, StatsMembers());
}

void Gtp(vdFlow &flow, const json &value, const std::string &path)
{
    ReadMembers(flow.gtp, value, path, GtpMembers());
}

void Category(vdFlow &flow, const json &value, const std::string &path)
{
    ReadMembers(flow.category, value, path, CategoryMembers());
}

void Interface(vdFlow &flow, const json &value, const std::string &path)
{
    // Built whole before it is assigned, so a throw partway through leaves flow.iface as it was.
    auto iface = std::make_shared<vdInterface>();
    ReadMembers(*iface, value, path, InterfaceMembers());
    flow.iface = std::move(iface);
}

const MemberTable<vdFlow> &FlowMembers()
{
    using F = vdFlow;
    // The "_port" entries write to the same field as the matching "_addr" entry and rely on
    // IpAddress keeping the port.
    static const MemberTable<F> table{
        {"digest", Digest<&F::digest>},
        {"digest_prev", Digests<&F::digest_prev>},
        {"first_seen_at", Integer<&F::first_seen_at>},
        {"last_seen_at", Integer<&F::last_seen_at>},
        {"lower_mac", MacAddress<&F::lower_mac>},
        {"upper_mac", MacAddress<&F::upper_mac>},
        {"lower_addr", IpAddress<&F::lower_addr>},
        {"upper_addr", IpAddress<&F::upper_addr>},
        {"lower_port", Port<&F::lower_addr>},
        {"upper_port", Port<&F::upper_addr>},
        {"lower_map", Integer<&F::lower_map>},
        {"origin", Integer<&F::origin>},
        {"other_type", Integer<&F::other_type>},
        {"privacy_mask", Integer<&F::privacy_mask>},
        {"ip_version", Integer<&F::ip_version>},
        {"ip_dscp", Integer<&F::ip_dscp>},
        {"ip_protocol", Integer<&F::ip_protocol>},
        {"vlan_id", Integer<&F::vlan_id>},
        {"ip_nat", Bool<&F::ip_nat>},
        {"dhc_hit", Bool<&F::dhc_hit>},
        {"fhc_hit", Bool<&F::fhc_hit>},
        {"soft_dissector", Bool<&F::soft_dissector>},
        {"app_ip_override", Bool<&F::app_ip_override>},
        {"app_proto_twins", Bool<&F::app_proto_twins>},
        {"tunnel_type", Integer<&F::tunnel_type>},
        {"gtp", Gtp},
        {"detected_protocol", Integer<&F::detected_protocol>},
        {"master_protocol", Integer<&F::master_protocol>},
        {"detected_application", Integer<&F::detected_application>},
        {"detected_protocol_name", String<&F::detected_protocol_name>},
        {"detected_application_name", String<&F::detected_application_name>},
        {"detection_guessed", Bool<&F::detection_guessed>},
        {"detection_updated", Bool<&F::detection_updated>},
        {"category", Category},
        {"risks", Integers<&F::risks>},
        {"dpi_risk_score", Integer<&F::dpi_risk_score>},
        {"dpi_risk_score_client", Integer<&F::dpi_risk_score_client>},
        {"dpi_risk_score_server", Integer<&F::dpi_risk_score_server>},
        {"tags", Strings<&F::tags>},
        {"dns_host_name", String<&F::dns_host_name>},
        {"host_server_name", String<&F::host_server_name>},
        {"user_agent", String<&F::user_agent>},
        {"http_url", String<&F::http_url>},
        {"dhcp_fingerprint", String<&F::dhcp_fingerprint>},
        {"dhcp_class_ident", String<&F::dhcp_class_ident>},
        {"ssh_client_agent", String<&F::ssh_client_agent>},
        {"ssh_server_agent", String<&F::ssh_server_agent>},
        {"ssl_version", Integer<&F::ssl_version>},
        {"ssl_cipher_suite", Integer<&F::ssl_cipher_suite>},
        {"ssl_encrypted_ch_version", Integer<&F::ssl_encrypted_ch_version>},
        {"ssl_server_cn", String<&F::ssl_server_cn>},
        {"ssl_issuer_dn", String<&F::ssl_issuer_dn>},
        {"ssl_subject_dn", String<&F::ssl_subject_dn>},
        {"ssl_client_ja4", String<&F::ssl_client_ja4>},
        {"ssl_cert_fingerprint", HexBytes<&F::ssl_cert_fingerprint>},
        {"ssl_alpn", Strings<&F::ssl_alpn>},
        {"ssl_alpn_server", Strings<&F::ssl_alpn_server>},
        {"bt_info_hash", HexBytes<&F::bt_info_hash>},
        {"mdns_answer", String<&F::mdns_answer>},
        {"stun_mapped", StunAddress<&F::stun_mapped>},
        {"stun_peer", StunAddress<&F::stun_peer>},
        {"stun_relayed", StunAddress<&F::stun_relayed>},
        {"stun_response", StunAddress<&F::stun_response>},
        {"stun_other", StunAddress<&F::stun_other>},
        {"stats", Stats},
        {"iface", Interface},
        {"flowmap_eligible", Bool<&F::flowmap_eligible>},
        {"flowmap_excluded", Bool<&F::flowmap_excluded>},
    };
    return table;
}

}  // namespace

// The flow is filled in place; a throw can leave the members already applied set.
void ReadFlow(const json &object, vdFlow &flow, const std::string &path)
{
    ReadMembers(flow, object, path, FlowMembers());
}

// Every member that holds memory of its own is named here: a new one of
// vdFlow belongs on this list.
size_t FlowBytes(const vdFlow &flow)
{
    // make_shared puts the flow and its counts in one allocation.
    size_t bytes = AllocatedBytes(sizeof(vdFlow) + 2 * sizeof(long) + sizeof(void *));
    // Each string member is listed by hand; one left out of this list would be charged as its
    // sizeof only.
    for (const std::string *text :
         {&flow.detected_protocol_name, &flow.detected_application_name, &flow.dns_host_name,
          &flow.host_server_name, &flow.user_agent, &flow.http_url, &flow.dhcp_fingerprint, &flow.dhcp_class_ident,
          &flow.ssh_client_agent, &flow.ssh_server_agent, &flow.ssl_server_cn, &flow.ssl_issuer_dn,
          &flow.ssl_subject_dn, &flow.ssl_client_ja4, &flow.mdns_answer})
        bytes += HeapBytes(*text);
    bytes += HeapBytes(flow.digest_prev) + HeapBytes(flow.risks) + HeapBytes(flow.tags);
    bytes += HeapBytes(flow.ssl_cert_fingerprint) + HeapBytes(flow.bt_info_hash);
    bytes += HeapBytes(flow.ssl_alpn) + HeapBytes(flow.ssl_alpn_server);
    // An interface made with make_shared is charged like the flow: object and counts in one
    // allocation, plus its name's heap.
    if (flow.iface)
        bytes += AllocatedBytes(sizeof(vdInterface) + 2 * sizeof(long) + sizeof(void *)) + HeapBytes(flow.iface->ifname);
    return bytes;
}

// ---- Flows read from the parser's events -----------------------------------

// The members that are lists of strings, taken straight from the events: a
// long list would otherwise be built twice over, as a document and as the
// flow's own.
struct StringListMember {
    // Empties the member before a list is taken, dropping any defaults.
    void (*clear)(vdFlow &flow);
    // Appends one string, moving it in.
    void (*add)(vdFlow &flow, std::string &&text);
    size_t element_bytes;  // besides the text
};

namespace {

using FlowMember = MemberTable<vdFlow>::value_type;

// Builds the entry for one list member from captureless lambdas that use the template's member
// pointer, so no state is stored beyond the two function pointers.
template <auto member> StringListMember ListOf()
{
    using List = MemberOf<decltype(std::declval<vdFlow &>().*member)>;
    // A set's node, or a vector's slot of which half may be spare.
    constexpr size_t element_bytes = std::is_same_v<List, std::set<std::string>>
                                         ? TreeNodeBytes<std::string>()
                                         : 2 * sizeof(std::string);
    // For a vector, twice the slot size allows for growth leaving half the capacity spare.
    return {[](vdFlow &flow) { (flow.*member).clear(); },
            [](vdFlow &flow, std::string &&text) {
                auto &field = flow.*member;
                field.insert(field.end(), std::move(text));
            },
            element_bytes};
}

// Only string lists are taken straight; "risks" and "digest_prev" hold no strings and are still
// built as documents.
const std::map<std::string_view, StringListMember> &StringListMembers()
{
    using F = vdFlow;
    static const std::map<std::string_view, StringListMember> lists{
        {"tags", ListOf<&F::tags>()},
        {"ssl_alpn", ListOf<&F::ssl_alpn>()},
        {"ssl_alpn_server", ListOf<&F::ssl_alpn_server>()},
    };
    return lists;
}

}  // namespace

const StringListMember &FlowStream::List() const
{
    // list is held untyped; it only ever points at an entry of StringListMembers.
    return *static_cast<const StringListMember *>(list);
}

FlowStream::FlowStream(const vppJson::Input &input, std::string path, BuildMeter &meter)
    : input(input), path(std::move(path)), meter(meter), flow(std::make_shared<vdFlow>())
{
    // The empty flow is charged at once, so flow_cost covers the flow from the start and the list
    // elements are added to it as they arrive.
    flow_cost = FlowBytes(*flow);
    meter.Charge(flow_cost);
}

FlowStream::~FlowStream()
{
    // Refunds only what this stream still holds in a half-built value and in unknown names;
    // flow_cost stays charged, and Cost reports it.
    if (value)
        meter.Refund(value->Charged());
    meter.Refund(unknown_cost);
}

void FlowStream::Key(std::string &key)
{
    // While a member's value is being built, the key belongs to that value and not to the flow.
    if (value) {
        Nested([&](MeteredBuilder &builder) { builder.Key(key); });
        return;
    }
    const auto &members = FlowMembers();
    auto entry = members.find(key);
    if (entry == members.end()) {
        // Unknown names are kept in unknown_given only so that a repeat can be caught; each kept
        // name is charged as a tree node plus its text.
        auto [name, inserted] = unknown_given.insert(key);
        if (!inserted)
            throw InputError(key, "member given twice");
        size_t bytes = TreeNodeBytes<std::string>() + HeapBytes(*name);
        unknown_cost += bytes;
        meter.Charge(bytes);
        // A null member marks an unknown name; Apply fails it when its value arrives, and
        // StartArray never takes its list straight.
        member = nullptr;
    } else {
        member = &*entry;
        // A linear search, bounded by the size of the members table, since each member can be
        // entered at most once.
        if (std::find(members_given.begin(), members_given.end(), member) != members_given.end())
            throw InputError(key, "member given twice");
        members_given.push_back(member);
    }
    // key is moved only here, after the set above has made its own copy.
    member_name = std::move(key);
}

void FlowStream::Value(json &&scalar)
{
    if (value)
        return Nested([&](MeteredBuilder &builder) { builder.Value(std::move(scalar)); });
    // A scalar inside a list taken straight is a non-string element, and it is reported as one.
    if (list)
        return FailElement(scalar);
    Apply(std::move(scalar));
}

void FlowStream::String(std::string &text)
{
    if (value)
        return Nested([&](MeteredBuilder &builder) { builder.String(text); });
    if (list)
        return AddToList(text);
    meter.Charge(HeapBytes(text));
    // Measured before the move below empties text; the string is charged only while it is held as
    // a json, and the flow's own copy is charged at EndObject.
    size_t charged = HeapBytes(text);
    Apply(json(std::move(text)));
    meter.Refund(charged);
}

void FlowStream::StartObject()
{
    // The flow's own StartObject came before this stream, so every object seen here is a member's
    // value, built as a document.
    if (!value)
        value.emplace(input, meter);
    Nested([&](MeteredBuilder &builder) { builder.StartObject(); });
}

void FlowStream::EndObject()
{
    if (value)
        return Nested([&](MeteredBuilder &builder) { builder.EndObject(); });
    // With no value being built, this is the end of the flow's own object.
    complete = true;
    unknown_given.clear();
    meter.Refund(unknown_cost);
    unknown_cost = 0;
    // What the flow was charged as it grew, now charged as it is.
    meter.Refund(flow_cost);
    flow_cost = 0;
    if (error) {
        // A failed flow is dropped and left uncharged; Take then gives null and Error holds the
        // reason.
        flow.reset();
        return;
    }
    flow_cost = FlowBytes(*flow);
    meter.Charge(flow_cost);
}

void FlowStream::StartArray()
{
    // Only a known string-list member's own array, met at the top of the flow, is taken straight;
    // any array nested deeper is built as a document.
    if (!value && !list && member) {
        auto entry = StringListMembers().find(member_name);
        if (entry != StringListMembers().end()) {
            list = &entry->second;
            // Cleared as Strings does, so the list holds only the given elements.
            List().clear(*flow);
            list_index = 0;
            return;
        }
    }
    if (!value)
        value.emplace(input, meter);
    Nested([&](MeteredBuilder &builder) { builder.StartArray(); });
}

void FlowStream::EndArray()
{
    if (value)
        return Nested([&](MeteredBuilder &builder) { builder.EndArray(); });
    // Ends a list taken straight; an array built as a document ends through Nested instead.
    list = nullptr;
}

template <class Event> void FlowStream::Nested(Event event)
{
    // BuildStep gives a result only once the value is whole, together with what building it
    // charged.
    auto built = BuildStep(value, event);
    if (!built)
        return;
    auto &[whole, charged] = *built;
    if (list)
        FailElement(whole);  // an object or a list
    else
        Apply(std::move(whole));
    // The document is freed before its charge is refunded, so the meter never shows less than is
    // held.
    whole = nullptr;
    meter.Refund(charged);
}

void FlowStream::AddToList(std::string &text)
{
    // Counted before the Decided test, so the index of a failing element is the same whether or
    // not earlier ones were read. For example, in ["a", 5] the 5 is reported at index 1.
    list_index++;
    if (Decided())
        return;
    // The element is charged as it is added and folded into flow_cost, which EndObject later
    // replaces with the exact FlowBytes.
    size_t bytes = List().element_bytes + HeapBytes(text);
    meter.Charge(bytes);
    flow_cost += bytes;
    List().add(*flow, std::move(text));
}

void FlowStream::Apply(json &&member_value)
{
    // A member after the one that failed first is not read: its failure
    // would not be the one reported.
    if (Decided())
        return;
    std::string member_path = MemberPath(path, member_name);
    // An unknown member fails only here, once its value is whole, so the order of failures follows
    // member names as it does for known members.
    if (!member) {
        Fail(InputError(member_path, "unknown member"));
        return;
    }
    try {
        // member was set by Key to an entry of FlowMembers; it is cast back to call its setter. A
        // throw is kept rather than passed on, so the parse goes on.
        static_cast<const FlowMember *>(member)->second(*flow, member_value, member_path);
    } catch (const InputError &failure) {
        Fail(failure);
    }
}

void FlowStream::FailElement(const json &element)
{
    size_t index = list_index++;
    // Only the first failing element is reported: a long list of them costs
    // no message each.
    if (Decided())
        return;
    try {
        // ReadString is called only to throw its usual message for a non-string, with the
        // element's path.
        ReadString(element, ElementPath(MemberPath(path, member_name), index));
    } catch (const InputError &failure) {
        Fail(failure);
    }
}

void FlowStream::Fail(const InputError &failure)
{
    // Also a later element of the same list.
    if (error && error_member <= member_name)
        return;
    // error_member records the member that failed, which is what Decided compares later names
    // against.
    error = failure;
    error_member = member_name;
}
