/*
 * Assembles the text around a model request by appending to one string: compiled-in texts looked
 * up by name supply the guidance, and the fields of BuildInput supply the facts. Build starts from
 * Preamble and adds its sections in a fixed order; BuildTurnEnvelopeAt does the same between its
 * turn_context tags. An empty field drops its whole section, heading and note included. Line
 * breaks are part of the layout: Text strips the final one of a resource, and the code that
 * appends it puts back what that place needs.
 */
#include "pkg/prompt/prompt.h"

#include <fmt/format.h>

#include "pelmo_prompt_resources.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::prompt {
namespace {

// A compiled-in text without the line break its file ends with; the builders
// add every line break themselves, so an editor's final newline changes
// nothing.
std::string Text(std::string_view name) {
  std::string_view t = res::Resource(name);
  // Removes one line break only, so a resource ending in two keeps the first. The empty check has
  // to come first, because back() on an empty view is undefined.
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return std::string(t);
}

// Used for the persona, the memory indexes, the user pages and the goal; the other fields go in as
// given.
std::string Trim(const std::string& s) { return std::string(textutil::TrimSpace(s)); }

// The build's operating system and processor, named as the model knows them.
constexpr std::string_view OSName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

constexpr std::string_view ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// "\n## <heading>\n<tag>\n<body>\n</tag>\n<note>\n"
void TaggedSection(std::string& out, std::string_view heading, std::string_view tag, const std::string& body,
                   std::string_view note) {
  // note is a resource name, looked up here, while body is inserted as it stands, so trimming is
  // the caller's choice. Braces in body stay literal because it is an argument, not part of the
  // format string.
  fmt::format_to(std::back_inserter(out), "\n## {}\n<{}>\n{}\n</{}>\n{}\n", heading, tag, body, tag, Text(note));
}

}  // namespace

std::string Preamble(const std::string& mode) {
  if (mode == "plan") return Text("preamble_plan.md");
  if (mode == "worker") return Text("preamble_worker.md");
  return Text("preamble_general.md");
}

std::string ShellBlock(const std::string& shell_name) {
  std::string block;
  // "cmd" runs the system's POSIX shell on this platform, which the terminal
  // layer reports as "sh"; both get the limited-shell advice.
  if (shell_name == "cmd" || shell_name == "sh") {
    block = Text("shell/limited.md");
  } else if (shell_name == "pwsh") {
    block = Text("shell/pwsh.md");
  } else if (shell_name == "git-bash") {
    block = Text("shell/git_bash.md");
  } else {
    // "bash" ends up here too. Build appends the empty result without a check, and the self-config
    // line then directly follows the Cwd line.
    return "";
  }
  // Both texts come from Text without a final line break, hence the two added here. The last one
  // lets the caller append its next bullet directly.
  return block + "\n" + Text("shell/batch_files.md") + "\n";
}

std::string Build(BuildInput in) {
  std::string out = Preamble(in.mode);

  // The raw text is tested, not the trimmed one: a soul of blanks still gives the section, with an
  // empty body, while a name without a soul gives nothing.
  if (!in.persona_soul.empty()) {
    out += "\n\n## Agent persona\n<agent_persona>\n";
    if (!in.persona_name.empty()) out += fmt::format("你是 {}。\n\n", in.persona_name);
    out += Trim(in.persona_soul);
    out += "\n</agent_persona>\n";
    out += Text("notes/persona.md") + "\n";
  }
  if (!in.always_on_skills.empty()) {
    out += "\n## Skills (always on)\n" + Text("notes/always_on_skills.md") + "\n\n" + in.always_on_skills + "\n";
  }
  if (!in.skill_index.empty()) {
    out += "\n## Available skills (index only)\n" + Text("notes/skill_index.md") + "\n\n" + in.skill_index + "\n";
  }

  // Written whatever the input holds. After the bare preamble, which ends without a line break,
  // the two breaks leave one blank line; after a section, which ends with its own, they leave two.
  out += "\n\n## Environment\n";
  out += fmt::format("- OS: {}/{}\n", OSName(), ArchName());
  out += fmt::format("- Cwd: {}\n", in.cwd);
  out += ShellBlock(in.shell_name);
  out += Text("notes/self_config.md") + "\n";

  if (!in.user_memory_index.empty()) {
    TaggedSection(out, "User memory index (full catalog)", "user_memory_index", Trim(in.user_memory_index),
                  "notes/user_memory_index.md");
  }
  if (!in.project_memory_index.empty()) {
    TaggedSection(out, "Project memory index (full catalog)", "project_memory_index",
                  Trim(in.project_memory_index), "notes/project_memory_index.md");
  }
  if (!in.compact_brief.empty()) {
    out += "\n## Recap (compressed session brief)\n" + in.compact_brief + "\n" + Text("notes/recap.md") + "\n";
  }
  if (!in.project_instructions.empty()) {
    out += "\n";  // this section stands two line breaks off
    TaggedSection(out, "Project instructions", "project_instructions", in.project_instructions,
                  "notes/project_instructions.md");
  }
  if (!in.user_basic.empty()) {
    TaggedSection(out, "User basic", "user_basic", Trim(in.user_basic), "notes/user_basic.md");
  }
  if (!in.user_rules.empty()) {
    TaggedSection(out, "User hard rules", "user_rules", Trim(in.user_rules), "notes/user_rules.md");
  }
  return out;
}

std::string BuildTurnEnvelopeAt(const BuildInput& in, std::chrono::system_clock::time_point now) {
  std::string out = "<turn_context>\n";
  // The goal is the one envelope field that is trimmed.
  if (!in.user_goal.empty()) {
    TaggedSection(out, "User goal (user-locked, highest priority)", "user_goal", Trim(in.user_goal),
                  "notes/user_goal.md");
  }
  if (!in.pins.empty()) {
    out += "\n## Pins (must remember)\n" + in.pins + "\n" + Text("notes/pins.md") + "\n";
  }
  if (!in.activated_skills.empty()) {
    out += "\n## Skills (activated for this turn)\n" + Text("notes/activated_skills.md") + "\n\n" +
           in.activated_skills + "\n";
  }
  if (!in.recalled_user_memory.empty()) {
    TaggedSection(out, "Recalled user memory", "recalled_user_memory", in.recalled_user_memory,
                  "notes/recalled_user_memory.md");
  }
  if (!in.recalled_project_memory.empty()) {
    TaggedSection(out, "Recalled project memory", "recalled_project_memory", in.recalled_project_memory,
                  "notes/recalled_project_memory.md");
  }
  if (!in.background_tasks.empty()) {
    // The review ends with its own line break, so none is added before the tag.
    out += "\n## Background tasks\n<background_tasks>\n" + in.background_tasks + "</background_tasks>\n" +
           Text("notes/background_tasks.md") + "\n";
  }
  // Has no condition, so an envelope built from an empty input still carries the time.
  out += "\n## Current time\n";
  out += fmt::format("- UTC: {}\n", textutil::FormatRFC3339(now, /*utc=*/true));
  out += "</turn_context>\n\n";
  return out;
}

std::string BuildTurnEnvelope(BuildInput in) { return BuildTurnEnvelopeAt(in, std::chrono::system_clock::now()); }

}  // namespace pelmo::prompt
