// The two texts that frame every model request of a turn:
//
//   Build             the system prompt: a preamble chosen by the agent mode,
//                     then persona, skills, environment, memory catalogues,
//                     recap, project instructions and user pages;
//   BuildTurnEnvelope the <turn_context> block put in front of the last user
//                     message of the copy sent to the model (never stored):
//                     goal, pins, skills of this turn, recalled memories,
//                     background-task news and the current time.
//
// Pure text builders: they read only their argument (the envelope also the
// clock), keep no state, cannot fail and are safe for concurrent use. Skills
// and memory come in as finished texts, so their producers stay elsewhere.
#pragma once

#include <chrono>
#include <string>

namespace pelmo::prompt {

// The facts of one turn. An empty text means the item is absent.
struct BuildInput {
  std::string mode;                     // agent mode: "primary", "worker", "plan", ...
  std::string cwd;                      // working directory
  std::string user_input;               // this turn's user text (read by neither builder)
  std::string recalled_user_memory;     // envelope
  std::string recalled_project_memory;  // envelope
  std::string background_tasks;         // envelope: background-task review
  std::string project_instructions;     // AGENTS.md / CLAUDE.md text
  std::string shell_name;               // "cmd", "pwsh", "bash", "git-bash", "sh" or empty
  std::string always_on_skills;         // always-on skill section
  std::string activated_skills;         // envelope: skills activated for this turn
  std::string skill_index;              // index lines of the other skills
  std::string pins;                     // envelope: rendered pins block
  std::string user_goal;                // envelope: user-locked goal
  std::string compact_brief;            // recap left by the last compaction
  std::string user_memory_index;
  std::string project_memory_index;
  std::string user_basic;               // user page _user_basic.md
  std::string user_rules;               // user page _user_rules.md
  std::string persona_soul;             // profile persona text
  std::string persona_name;             // profile name
};

// The system prompt.
std::string Build(BuildInput in);

// The turn envelope, stamped with the current time.
std::string BuildTurnEnvelope(BuildInput in);
// The same stamped with a given time (for tests and replays).
std::string BuildTurnEnvelopeAt(const BuildInput& in, std::chrono::system_clock::time_point now);

// The preamble alone: "plan" and "worker" (exact) select theirs, anything
// else the general one.
std::string Preamble(const std::string& mode);

// The environment's shell block for a shell name; empty for names without one.
std::string ShellBlock(const std::string& shell_name);

}  // namespace pelmo::prompt
