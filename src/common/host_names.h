// The host's names that its plug-in interface does not give, in one place:
// the inside of its address and flag-set classes, its names for values the
// interface gives as numbers, its request thread's settings, and its
// optional calls. The rest of the plug-in uses only the interface's own
// names, so a host that offers it under names of its own needs this file and
// host_names.cpp changed, no other.
#pragma once

#include <netinet/in.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

#include "vd_addr.h"
#include "vd_api.h"
#include "vd_common.h"
#include "vd_config.h"
#include "vd_flow.h"
#include "vd_plugin.h"
#include "vd_temp.h"

namespace vppHost {

// Flag sets (vdFlags): a flag's test, the bits and a set made from bits.
template <class E> constexpr bool Has(vdFlags<E> flags, E flag)
{
    return flags.test(flag);
}
template <class E> constexpr auto Bits(vdFlags<E> flags)
{
    return flags.value();
}
template <class E> constexpr bool Any(vdFlags<E> flags)
{
    return flags.any();
}
template <class E> constexpr vdFlags<E> FromBits(std::underlying_type_t<E> bits)
{
    return vdFlags<E>(bits);
}

// Addresses (vdAddr). Family 0 means no address.
inline bool HasAddress(const vdAddr &address)
{
    return address.IsValid();
}
inline bool IsIPv4(const vdAddr &address)
{
    return address.IsIPv4();
}
inline bool IsIPv6(const vdAddr &address)
{
    return address.IsIPv6();
}
inline bool IsMAC(const vdAddr &address)
{
    return address.IsMAC();
}
inline bool SameFamily(const vdAddr &one, const vdAddr &other)
{
    return one.family == other.family;
}
// The address in network byte order: 4 bytes (IPv4), 16 (IPv6) or 6 (MAC).
inline const uint8_t *AddressBytes(const vdAddr &address)
{
    return address.addr.bytes;
}
// Where the address text gave no length, 0 or the whole address's length.
inline unsigned PrefixLength(const vdAddr &address)
{
    return address.prefix_length;
}
inline void SetPrefixLength(vdAddr &address, uint8_t length)
{
    address.prefix_length = length;
}

// Text forms of vdAddr::MakeString and vdAddr::GetString, by their numbers:
// the address alone, with its port ("a.b.c.d:p", "[v6]:p"), and as a URL's
// host (IPv6 in brackets).
inline constexpr vdAddr::MakeFlags addr_text_plain{0x0};
inline constexpr vdAddr::MakeFlags addr_text_with_port{0x2};
inline constexpr vdAddr::MakeFlags addr_text_url_host{0x4};

// The host configuration's flags (vdGlobalConfig::flags), by their numbers.
enum class ConfigFlag : uint64_t {
    pretty_json = 0x1,
    debug_curl = 0x2,
    dhc_enabled = 0x1000,
    fhc_enabled = 0x2000,
};
inline bool IsSet(const vdGlobalConfig &config, ConfigFlag flag)
{
    return config.flags.test(static_cast<vdGlobalFlags>(flag));
}

// Master protocol ids (vdFlow::GetMasterProtocol, vdFlow::detected_protocol).
inline constexpr vdProto::Id protocol_tls = 91;
inline constexpr vdProto::Id protocol_quic = 188;
inline constexpr vdProto::Id protocol_dtls = 244;
inline constexpr vdProto::Id protocol_doq = 261;

// Capture interface roles (vdInterface::role).
inline constexpr uint8_t role_internal = 1;
inline constexpr uint8_t role_wan = 2;

// What the other side of a flow is (vdFlow::other_type, and the tunnel's).
inline constexpr uint8_t other_unsupported = 1;
inline constexpr uint8_t other_local = 2;
inline constexpr uint8_t other_multicast = 3;
inline constexpr uint8_t other_broadcast = 4;
inline constexpr uint8_t other_remote = 5;
inline constexpr uint8_t other_error = 6;

// vdFlow::tunnel_type of a GTP tunnel.
inline constexpr uint8_t tunnel_gtp = 1;

// Plug-in types the plug-in accepts (vdPlugin::type): processor and sink.
inline constexpr uint8_t plugin_type_processor = 1;
inline constexpr uint8_t plugin_type_sink = 2;

// Processor event codes: the code of no host event (an event built from an
// intel entry), and the number of codes the host defines, from 0 up.
inline constexpr vdPluginProcessor::Event no_event{0};
inline constexpr size_t event_code_count = size_t(vdPluginProcessor::status_update) + 1;

// Sink payload flags: the configured bits are the host's own.
inline vdFlags<vdPlugin::DispatchFlags> DispatchFlags(uint8_t bits)
{
    return FromBits<vdPlugin::DispatchFlags>(bits);
}

// Bootstrap data kinds (vdVelborApiManager::GetBootstrapData).
inline constexpr uint8_t bootstrap_agent = 1;
inline constexpr uint8_t bootstrap_intel = 2;
inline constexpr uint8_t bootstrap_dev_discovery = 3;

// The web-API request thread (vdVelborApiThread), built without
// authentication and with the given time limits in seconds.
class ApiRequestThread : public vdVelborApiThread
{
public:
    using Auth = decltype(vdVelborApiThread::auth_method);
    // Perform's request method with a body.
    static constexpr uint8_t method_with_body = 2;

    ApiRequestThread(const std::string &tag, long connect_seconds, long total_seconds) : vdVelborApiThread(tag, Auth{})
    {
        timeout_connect = connect_seconds;
        timeout_total = total_seconds;
    }
};

// The output stream of a temporary file (vdTemp::File).
inline std::ostream &Stream(vdTemp::File &file)
{
    return file.Stream();
}

// Variables handed to the flow-expression parser: the host's own kind.
using ExpressionVariables = decltype(vdGlobalConfig::variables);

// Optional calls, used where the host has them: found at build time from
// the host's headers, and at load from its library (they are referenced
// weakly, so their addresses are null where the library lacks them).

namespace detail {

// Compile(text, variable names) and the static Evaluate(program, flow,
// variables) of the host's parser.
template <class Parser>
concept DeclaresCompiledExpressions = requires(Parser &parser, const typename Parser::Handle &program,
                                               const typename Parser::VariableNames &names, const vdFlow &flow,
                                               const ExpressionVariables &variables)
{
    parser.Compile(std::string(), names);
    Parser::Evaluate(*program, flow, variables);
};

// Headers without compiled expressions: no program is ever made.
template <class Parser> struct CompiledExpressions {
    using Program = std::shared_ptr<const void>;
    static bool InHost() { return false; }
    static Program Compile(Parser &, const std::string &) { return nullptr; }
    static bool Evaluate(const Program &, const vdFlow &, const ExpressionVariables &) { return false; }
};

template <DeclaresCompiledExpressions Parser> struct CompiledExpressions<Parser> {
    using Program = typename Parser::Handle;
    static bool InHost()
    {
        using CompileCall = Program (Parser::*)(const std::string &, const typename Parser::VariableNames &);
        CompileCall compile = &Parser::Compile;
        auto evaluate = &Parser::Evaluate;
        return compile != nullptr && evaluate != nullptr;
    }
    static Program Compile(Parser &parser, const std::string &text)
    {
        return parser.Compile(text, typename Parser::VariableNames{});
    }
    static bool Evaluate(const Program &program, const vdFlow &flow, const ExpressionVariables &variables)
    {
        return Parser::Evaluate(*program, flow, variables);
    }
};

using Expressions = CompiledExpressions<vdFlowParser>;

}  // namespace detail

// A flow expression compiled by the host; null when none was made.
using CompiledExpression = detail::Expressions::Program;

// Whether the host compiles flow expressions: otherwise each is parsed from
// its text on every flow (vdFlowParser::Parse). Asked once, at first use.
bool CompilesExpressions();
// Compiles text without a flow, a name that is no flow field being an
// error too; throws std::exception with the message Parse would throw.
// Only where CompilesExpressions().
inline CompiledExpression CompileExpression(vdFlowParser &parser, const std::string &text)
{
    return detail::Expressions::Compile(parser, text);
}
// True when the compiled expression (not null) matches the flow.
inline bool Evaluate(const CompiledExpression &program, const vdFlow &flow, const ExpressionVariables &variables)
{
    return detail::Expressions::Evaluate(program, flow, variables);
}

// Whether a debug line is written at all. A host that cannot say gets
// every line and filters them itself (vd_dprintf).
bool DebugLinesWritten();

}  // namespace vppHost
