// Choosing and running the host's flow-expression path.
#include "indicators/flow_expression.h"

#include <utility>

namespace vppIndicator {

const vppHost::ExpressionVariables FlowExpression::no_variables;

FlowExpression::Path FlowExpression::HostPath()
{
    return vppHost::CompilesExpressions() ? Path::compiled : Path::parsed;
}

// Expressions are evaluated without variables, so a name that is no flow
// field can never be supplied: compiling reports it too.
FlowExpression::FlowExpression(vdFlowParser &parser, std::string tag, std::string text, Path path)
    : parser(parser), tag(std::move(tag)), text(std::move(text))
{
    if (path != Path::compiled)
        return;
    try {
        program = vppHost::CompileExpression(parser, this->text);
    } catch (const std::exception &e) {
        ReportOnce(e.what());
    }
}

bool FlowExpression::MatchesWithoutProgram(const vdFlow::Ptr &flow) const
{
    try {
        return parser.Parse(flow, no_variables, text);
    } catch (const std::exception &e) {
        ReportOnce(e.what());
        return Mismatch(e.what());
    }
}

void FlowExpression::ReportOnce(const char *what) const
{
    std::call_once(reported, [&] {
        vd_printf("%s: criteria flow_expr: flows that reach this fault do not match: %s\n", tag.c_str(), what);
    });
}

bool FlowExpression::Mismatch(const char *what) const
{
    // A failing expression is a mismatch, and always worth a line.
    vd_dprintf("%s: %s: %s\n", tag.c_str(), text.c_str(), what);
    return false;
}

}  // namespace vppIndicator
