// The user profile pages: four markdown pages in the user layer directory
// that the model writes from the user layer's memories, grouped by their
// description (the template field that produced them), with an MBTI
// estimate the program computes itself.
//
//   _user_basic.md      who the user is, plus the MBTI line (every turn's prompt)
//   _user_rules.md      standing rules and decision style (every turn's prompt)
//   _user_relations.md  people in the user's life (read on demand)
//   _user_profile.md    the detailed profile (read on demand)
//
// Rebuilds may start from the extractor's worker, the agent's start-up task
// and a user's request at once, in this process or others. They never
// interleave: a whole rebuild holds a lock beside the layer directory
// (<user dir>.pages.lock), and each page is written through a temporary
// file of its own and renamed into place under the layer lock, so readers
// see a page whole, before or after, and a consolidation's swap of the
// directory never loses one. Pages are 0600 like every memory file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/memory/memory.h"
#include "pkg/memory/modelcall.h"

namespace pelmo::memory {

class FileStore;

struct UserPageSpec {
  std::string file;  // file name in the user layer directory
  std::string kind;  // basic, rules, relations, profile
  std::vector<std::string> source_fields;
  std::string system_prompt;
  bool include_tally = false;
  bool append_mbti_line = false;
};

// The pages in the order they are built.
const std::vector<UserPageSpec>& UserPageTable();

struct MBTIDimension {
  std::string field;
  char side_a;
  char side_b;
  std::string label;
  std::string description;
};
const std::vector<MBTIDimension>& MBTITable();

// Memory group name (description; "uncategorized" when empty) -> memories, in list order.
using MemoryGroups = std::map<std::string, std::vector<Memory>>;
MemoryGroups GroupMemories(const std::vector<Memory>& memories);

// Votes for SideA and SideB of one dimension in its group.
std::pair<int, int> CountSides(const MemoryGroups& groups, const MBTIDimension& dim);
// "- E/I (能量来源): I=3, E=1\n" per dimension with votes; empty without any.
std::string MBTITally(const MemoryGroups& groups);
// "MBTI: I.75 S/N?? T.50 P1.00 → I??P (信度中)"; empty when no dimension has 3 votes.
std::string MBTILine(const MemoryGroups& groups);
// 0.75 -> ".75", 1 -> "1.00".
std::string FormatShare(double share);
// What the model is given for one page; empty when the page has no data.
std::string RenderPageInput(const UserPageSpec& spec, const MemoryGroups& groups, const std::string& tally);
// The reply without a surrounding code fence.
std::string StripCodeFence(std::string_view reply);

// Rebuilds the four pages. Does nothing without a user directory or a model
// call. The only error: the user layer cannot be listed (no page changes).
// A page whose model call or write fails is logged and left as it was.
errs::Status SynthesizeUserPages(const kit::Context& ctx, FileStore& store, const ModelCall& model);

}  // namespace pelmo::memory
