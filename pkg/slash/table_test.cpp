// The command table against the lists read from it: each list must come out
// of the table, and the table's rows must agree with each other.
#include "pkg/slash/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace pelmo::slash {
namespace {

std::vector<std::string> AllNames() {
  std::vector<std::string> out;
  for (const auto& c : Commands()) {
    out.emplace_back(c.name);
    for (const auto& a : c.aliases) out.emplace_back(a.name);
  }
  return out;
}

TEST(CommandTable, RowsAreWellFormed) {
  std::set<std::string> seen;
  for (const auto& name : AllNames()) {
    EXPECT_TRUE(seen.insert(name).second) << "two rows answer to " << name;
    ParsedLine p = Parse(name);
    EXPECT_TRUE(p.is_command && p.name == name) << name << " does not parse as itself";
  }
  for (const auto& c : Commands()) {
    EXPECT_NE(c.run, nullptr) << c.name;
    EXPECT_FALSE(c.palette.empty()) << c.name << " has no palette row";
    EXPECT_EQ(c.acp.empty(), c.acp_at == 0) << c.name;
    EXPECT_EQ(c.help.empty(), c.help_at == 0) << c.name;
    for (const auto& a : c.aliases) EXPECT_EQ(a.acp.empty(), a.acp_at == 0) << a.name;
  }
}

// Every name the dispatcher answers to has help: its own entry, or its
// command's usage names it ("/new, /clear"), or the entry of its command.
// /context-window alone is dispatched without a /help entry today.
TEST(CommandTable, EveryDispatchedCommandHasHelp) {
  const std::string& help = HelpText();
  for (const auto& c : Commands()) {
    EXPECT_NE(Handler{}.Handle(std::string(c.name), "").output.find("[error] unknown command"), 0u) << c.name;
    for (const auto& a : c.aliases)
      EXPECT_NE(Handler{}.Handle(std::string(a.name), "").output.find("[error] unknown command"), 0u) << a.name;
    if (c.name == "/context-window") {
      EXPECT_TRUE(c.help.empty());
      continue;
    }
    ASSERT_FALSE(c.help.empty()) << c.name << " is dispatched but has no help";
    for (const auto& e : c.help) {
      EXPECT_TRUE(e.usage.starts_with(c.name) || e.usage.find(", " + std::string(c.name)) != std::string_view::npos ||
                  std::any_of(c.aliases.begin(), c.aliases.end(), [&](const Alias& a) { return e.usage.starts_with(a.name); }))
          << "help entry " << e.usage << " under " << c.name;
      EXPECT_NE(help.find("\n  " + std::string(e.usage)), std::string::npos) << e.usage;
    }
  }
  EXPECT_EQ(Handler{}.Handle("/nope", "").output, "[error] unknown command: /nope (try /help)");
}

// The help entries come out in the rows' help order, each exactly once.
TEST(CommandTable, HelpPlacesAreDenseAndFollowed) {
  std::map<int, std::string_view> at;
  for (const auto& c : Commands()) {
    if (c.help_at > 0) {
      EXPECT_TRUE(at.emplace(c.help_at, c.name).second) << "help place " << c.help_at << " twice";
    }
  }
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.begin()->first, 1);
  EXPECT_EQ(at.rbegin()->first, static_cast<int>(at.size()));
  const std::string& help = HelpText();
  size_t pos = 0;
  for (const auto& [n, name] : at) {
    const Command* c = FindCommand(name);
    for (const auto& e : c->help) {
      size_t p = help.find("\n  " + std::string(e.usage), pos);
      ASSERT_NE(p, std::string::npos) << e.usage << " out of order";
      pos = p + 1;
    }
  }
}

// The palette is the table in order, each row followed by its aliases that
// have rows of their own.
TEST(CommandTable, PaletteComesFromTheTable) {
  std::vector<Suggestion> want;
  for (const auto& c : Commands()) {
    want.push_back({std::string(c.name), std::string(c.palette)});
    for (const auto& a : c.aliases)
      if (!a.palette.empty()) want.push_back({std::string(a.name), std::string(a.palette)});
  }
  const auto got = Catalog();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].description, want[i].description) << i;
  }
}

// The ACP list is every announced row and alias, by its place; places are
// dense, so a row given a taken place or a gap shows here.
TEST(CommandTable, AnnouncedListComesFromTheTable) {
  std::map<int, std::pair<std::string, std::string>> want;
  auto add = [&](std::string_view name, std::string_view text, int at) {
    if (at == 0) return;
    EXPECT_TRUE(want.emplace(at, std::pair{std::string(name.substr(1)), std::string(text)}).second)
        << "ACP place " << at << " twice";
  };
  for (const auto& c : Commands()) {
    add(c.name, c.acp, c.acp_at);
    for (const auto& a : c.aliases) add(a.name, a.acp, a.acp_at);
  }
  const auto got = AnnouncedCommands();
  ASSERT_EQ(got.size(), want.size());
  int i = 0;
  for (const auto& [at, entry] : want) {
    EXPECT_EQ(at, i + 1);
    EXPECT_EQ(got[static_cast<size_t>(i)].name, entry.first);
    EXPECT_EQ(got[static_cast<size_t>(i)].description, entry.second);
    // Announced commands are ones the dispatcher knows.
    EXPECT_NE(FindCommand("/" + entry.first), nullptr) << entry.first;
    ++i;
  }
}

// The two rules a front end asks about before running a command, by name
// and alias; an unknown name has neither.
TEST(CommandTable, TurnRules) {
  struct Case {
    const char* name;
    const char* arg;
    bool interruptible;
    bool interrupts_turn;
  } cases[] = {
      {"/compact", "", true, false},          {"/leader", "x", true, false},
      {"/profile", "refresh", true, false},   {"/profile", "", false, false},
      {"/stop", "", false, true},             {"/schedule", "Clear ALL", false, true},
      {"/schedule", "clear all now", false, false}, {"/schedule", "", false, false},
      {"/loop", "clear all", false, false},   {"/quit", "", false, false},
      {"/nope", "clear all", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInterruptible(c.name, c.arg), c.interruptible) << c.name << " " << c.arg;
    EXPECT_EQ(InterruptsTurn(c.name, c.arg), c.interrupts_turn) << c.name << " " << c.arg;
  }
}

}  // namespace
}  // namespace pelmo::slash
