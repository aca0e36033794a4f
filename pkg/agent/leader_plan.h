// The leader's plan language: each round the leader model answers with one
// XML element <plan> that adds, changes, cancels, skips and marks tasks of
// the task tree, names the tasks to run, says when the next round starts, or
// gives the final reply. ParsePlan turns a reply into a Plan; applying it is
// leader_apply.cpp's.
//
// Vocabulary (lower case; anything else is skipped):
//   <add id="#anchor" parent="ref" status="" depends_on="ref,ref">
//        <name/> <description/> <purpose/> <deliverable/> <context/> <depends_on/></add>
//   <update id="ref"> same children but depends_on </update>
//   <cancel id="ref" reason=""/>   <skip id="ref" reason=""/>   (text: the reason)
//   <mark id="ref" status="" note=""/>
//   <run id="ref" background="true"/>
//   <wakeup after="30s" on_bg_done="true"/>
//   <done>final reply</done>
// A reference is an anchor ("#name", bound by an add of the same run) or a
// decimal task id.
//
// Everything here is a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::agent {

// Anchor text ("#name") to task id; one table per leader run.
using AnchorTable = std::map<std::string, int64_t, std::less<>>;

struct AddAction {
  std::string anchor;
  std::string parent_ref;
  std::string name;
  std::string description;
  std::string purpose;
  std::string deliverable;
  std::string depends_on;
  std::string context;
  std::string status;
  bool operator==(const AddAction&) const = default;
};

struct UpdateAction {
  std::string ref;
  std::string name;
  std::string description;
  std::string purpose;
  std::string deliverable;
  std::string depends_on;  // always empty: update has no depends_on
  std::string context;
  bool operator==(const UpdateAction&) const = default;
};

struct IdReasonAction {
  std::string ref;
  std::string reason;
  bool operator==(const IdReasonAction&) const = default;
};

struct MarkAction {
  std::string ref;
  std::string status;
  std::string note;
  bool operator==(const MarkAction&) const = default;
};

struct RunAction {
  std::string ref;
  bool background = false;
  bool operator==(const RunAction&) const = default;
};

struct WakeupSpec {
  std::chrono::nanoseconds after{0};  // 0: none
  bool on_bg_done = false;
  bool operator==(const WakeupSpec&) const = default;
};

// One parsed plan: each kind in document order (the order between kinds is
// not kept).
struct Plan {
  std::vector<AddAction> adds;
  std::vector<UpdateAction> updates;
  std::vector<IdReasonAction> cancels;
  std::vector<IdReasonAction> skips;
  std::vector<MarkAction> marks;
  std::vector<RunAction> runs;
  std::vector<WakeupSpec> wakeups;
  std::string done;  // empty: the plan does not finish the run
};

// The reply as a plan. Errors: "no <plan> element found (preview: %q)",
// "missing </plan> close tag", "xml parse: ...". A code fence around the
// reply and words around the element are ignored; of two plan elements only
// the first is read.
errs::Result<Plan> ParsePlan(std::string_view reply);

// Every "&" that does not begin a known entity reference becomes "&amp;".
std::string EscapeBareAmpersands(std::string_view text);
// "lt", "gt", "amp", "apos", "quot", "#<digits>", "#x<hex digits>".
bool IsKnownEntity(std::string_view name);
// "1", "true", "yes", "on" (trimmed, any case) are true.
bool ParseBoolAttr(std::string_view text);
// (task id, found): an anchor through the table, else a signed decimal.
std::pair<int64_t, bool> ResolveRef(std::string_view ref, const AnchorTable& anchors);
// (synchronous ids, background ids), in plan order; unresolved runs dropped.
std::pair<std::vector<int64_t>, std::vector<int64_t>> SplitRuns(const std::vector<RunAction>& runs,
                                                                const AnchorTable& anchors);

}  // namespace pelmo::agent
