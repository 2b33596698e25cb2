// Builds a host flow from its JSON form: an object naming vdFlow members.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_cost.h"
#include "json_values.h"
#include "vd_flow.h"

// Fills flow from object; members left out keep their defaults. path names
// the object in error messages ("flow", "flowmap[2]"). Throws InputError for
// an unknown member, a value of the wrong type or out of range.
void ReadFlow(const json &object, vdFlow &flow, const std::string &path);

// The memory a flow made with std::make_shared takes, with all that its
// members hold on the heap.
size_t FlowBytes(const vdFlow &flow);

struct StringListMember;

// Builds one flow from the parser's events of its object, member by member,
// without a document of the whole flow (a member's own object or list is
// built as a document, except a list of strings, taken straight into the
// flow). The events start after the object's StartObject. A member that
// fails is kept as the flow's error, the first in the order of the members'
// names as ReadFlow reports it, and the events go on, so that the parse
// still finds the errors of the text first; once a failure decides the
// flow, what it would not change is passed over unread. What is built is
// charged to the meter as it is built.
class FlowStream
{
public:
    FlowStream(const vppJson::Input &input, std::string path, BuildMeter &meter);
    ~FlowStream();

    FlowStream(const FlowStream &) = delete;
    FlowStream &operator=(const FlowStream &) = delete;

    void Value(json &&value);
    void String(std::string &text);
    void StartObject();
    void Key(std::string &key);
    void EndObject();
    void StartArray();
    void EndArray();

    // Whether the flow's object has ended.
    bool Complete() const { return complete; }
    const std::optional<InputError> &Error() const { return error; }
    // What the flow is charged.
    size_t Cost() const { return flow_cost; }
    // The flow, once complete.
    vdFlow::Ptr Take() { return std::move(flow); }

private:
    const StringListMember &List() const;

    // Whether the failure held is the one the flow reports whatever the
    // current member holds.
    bool Decided() const { return error && error_member <= member_name; }
    // An element of a list of strings that is not a string.
    void FailElement(const json &element);
    void Apply(json &&value);
    void Fail(const InputError &failure);
    void AddToList(std::string &text);
    // An event of a value built as a document, given to its member once whole.
    template <class Event> void Nested(Event event);

    const vppJson::Input &input;
    std::string path;
    BuildMeter &meter;
    vdFlow::Ptr flow;
    size_t flow_cost = 0;  // charged for the flow so far
    std::vector<const void *> members_given;  // at most one of each member
    // Searched for every name that is not a member: a set keeps a line of
    // many such names linear.
    std::set<std::string> unknown_given;
    size_t unknown_cost = 0;  // charged for unknown_given
    std::string member_name;
    const void *member = nullptr;        // its entry in the members
    const void *list = nullptr;          // its list, while taken straight
    size_t list_index = 0;
    std::optional<MeteredBuilder> value;  // a value being built
    std::optional<InputError> error;
    std::string error_member;
    bool complete = false;
};
