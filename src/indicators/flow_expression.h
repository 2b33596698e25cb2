// An indicator's flow expression, evaluated by the host: compiled once at
// load where the host offers compiled expressions, otherwise parsed from its
// text on every flow.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "common/host_names.h"
#include "vd_flow.h"

namespace vppIndicator {

// A flow whose evaluation fails is that flow's mismatch alone: another flow
// may not reach the faulty part (a misspelt name behind `||`). The fault is
// reported once: at load where compiling finds it, else at the first flow
// that reaches it; every flow it turns away says why at debug level. An
// expression that does not compile is parsed on every flow, so both paths
// give the same answers. Evaluated on any thread.
class FlowExpression
{
public:
    enum class Path : uint8_t { compiled, parsed };
    // Compiled where the host has both calls; chosen once, at the first use.
    static Path HostPath();

    FlowExpression(vdFlowParser &parser, std::string tag, std::string text, Path path = HostPath());

    FlowExpression(const FlowExpression &) = delete;
    FlowExpression &operator=(const FlowExpression &) = delete;

    bool Matches(const vdFlow::Ptr &flow) const;

private:
    bool MatchesWithoutProgram(const vdFlow::Ptr &flow) const;
    void ReportOnce(const char *what) const;
    [[gnu::cold]] bool Mismatch(const char *what) const;

    static const vppHost::ExpressionVariables no_variables;

    vdFlowParser &parser;
    const std::string tag;
    const std::string text;
    // Null on the parsed path, and when compiling failed.
    vppHost::CompiledExpression program;
    mutable std::once_flag reported;
};

// The compiled program's call stays inline: it is every custom indicator's
// filter.
inline bool FlowExpression::Matches(const vdFlow::Ptr &flow) const
{
    if (!program) [[unlikely]]
        return MatchesWithoutProgram(flow);
    try {
        return vppHost::Evaluate(program, *flow, no_variables);
    } catch (const std::exception &e) {
        return Mismatch(e.what());
    }
}

}  // namespace vppIndicator
