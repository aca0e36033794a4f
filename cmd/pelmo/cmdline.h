// A small command-line parser with subcommands, persistent flags, short
// flags and flags that take a value only in the attached form
// (--resume=ID; a bare --resume stands for its no-value default).
//
// Ours rather than CLI11 because CLI11 always lets such a flag consume the
// next word, and the entry relies on "--resume word" leaving "word" as a
// positional argument.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::cmdline {

struct Flag {
  std::string name;       // long name without dashes
  char shorthand = 0;     // 0 = none
  bool is_bool = false;   // switch; otherwise text
  std::string help;
  std::string def;        // default shown in help (text flags)
  std::optional<std::string> no_opt_default;  // value when given bare (text flags)
  bool persistent = false;                    // inherited by subcommands
  std::string* text = nullptr;                // where the value goes
  bool* on = nullptr;
  bool changed = false;
};

class Command {
 public:
  using RunFn = std::function<errs::Status(Command& cmd, const std::vector<std::string>& args)>;

  Command(std::string name, std::string short_help, std::string long_help = "");

  Command& AddCommand(std::unique_ptr<Command> sub);
  Flag& AddTextFlag(std::string name, char shorthand, std::string* target, std::string def, std::string help,
                    bool persistent = false);
  Flag& AddBoolFlag(std::string name, char shorthand, bool* target, std::string help, bool persistent = false);

  void SetRun(RunFn run) { run_ = std::move(run); }
  // Positional arguments are refused as an unknown command unless allowed.
  void SetAcceptArgs(bool accept) { accept_args_ = accept; }
  // Runs before the command's own run; on the root it is inherited by every subcommand.
  void SetPersistentPreRun(std::function<errs::Status(Command&)> fn) { pre_run_ = std::move(fn); }

  const std::string& name() const { return name_; }
  const std::string& short_help() const { return short_help_; }
  Command* parent() const { return parent_; }
  std::string Path() const;  // "pelmo serve"
  // A flag of this command or an inherited persistent one, by long name.
  const Flag* FindFlag(const std::string& name) const;

  // The full help text of this command.
  std::string Help() const;

  // Parses argv (without the program name) and runs the chosen command.
  // Help requests print to out and succeed. Parse errors are returned.
  errs::Status Execute(const std::vector<std::string>& argv, std::FILE* out);

 private:
  Flag* LookupLong(const std::string& name);
  Flag* LookupShort(char c);
  bool Owns(const Flag* f) const;  // f is one of this command's own flags
  Command* FindSub(const std::string& name);
  std::string FlagUsages(bool local) const;

  std::string name_, short_help_, long_help_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Command>> subs_;
  Command* parent_ = nullptr;
  RunFn run_;
  std::function<errs::Status(Command&)> pre_run_;
  bool accept_args_ = false;
  bool help_ = false;
};

}  // namespace pelmo::cmdline
