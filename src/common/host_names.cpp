// The host's optional calls, found where its headers declare them.
#include "common/host_names.h"

namespace vppHost {
namespace {

// What the debug-mode query gives where the host's headers declare none.
struct NoQuery {
};

}  // namespace
}  // namespace vppHost

// Found only where the host's headers declare no vd_log_debug_enabled: the
// host's own call, not a template, wins over it. Never defined.
template <class... None> vppHost::NoQuery vd_log_debug_enabled(None...);

namespace vppHost {
namespace {

constexpr bool debug_query_declared = !std::is_same_v<decltype(vd_log_debug_enabled()), NoQuery>;

// A template, so that the host's call is looked for only where declared.
template <bool declared = debug_query_declared, class... None> bool HostWritesDebugLines(None... none)
{
    if constexpr (declared) {
        bool (*query)(None...) = &vd_log_debug_enabled;
        return query == nullptr || query(none...);
    } else {
        return true;
    }
}

}  // namespace

bool CompilesExpressions()
{
    static const bool compiles = detail::Expressions::InHost();
    return compiles;
}

bool DebugLinesWritten()
{
    return HostWritesDebugLines();
}

}  // namespace vppHost
