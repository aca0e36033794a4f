/*
 * Parses a command line against a tree of commands and flags, then runs the command it names or
 * prints its help. Flags are registered with pointers to the caller's variables, which must live
 * as long as parsing may write to them. Execute walks the words once from left to right, moving
 * down the tree at each subcommand name and storing flag values as it meets them; only then does
 * it judge help, misplaced flags and stray words, as the final command is not known earlier. It
 * resets neither those variables nor the flags' changed marks, so a second call on the same tree
 * starts from what the first one left.
 */
#include "cmd/pelmo/cmdline.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace pelmo::cmdline {
namespace {

// Accepts the spellings of a boolean that users of Go-style tools type.
std::optional<bool> ParseBool(const std::string& s) {
  // Only these exact spellings count: "yes", "on" and an empty value give nullopt, which set_value
  // turns into an error.
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (s == t) return true;
  for (const char* f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b"; other characters, line
// breaks included, pass unchanged.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Command::Command(std::string name, std::string short_help, std::string long_help)
    : name_(std::move(name)), short_help_(std::move(short_help)), long_help_(std::move(long_help)) {
  // Each command gets its own help flag, which points at this object's help_: the command must
  // stay at its address once built.
  auto help = std::make_unique<Flag>();
  help->name = "help";
  help->shorthand = 'h';
  help->is_bool = true;
  help->help = "help for " + name_;
  help->on = &help_;
  flags_.push_back(std::move(help));
}

// The child keeps a plain pointer to this command, so the parent must outlive it. The returned
// reference survives later additions, since only the owning pointers move within the vector.
Command& Command::AddCommand(std::unique_ptr<Command> sub) {
  sub->parent_ = this;
  subs_.push_back(std::move(sub));
  return *subs_.back();
}

Flag& Command::AddTextFlag(std::string name, char shorthand, std::string* target, std::string def, std::string help,
                           bool persistent) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->text = target;
  // A copy, because def itself is moved into *target below; the help text needs it after parsing
  // has overwritten the target.
  f->def = def;
  f->help = std::move(help);
  f->persistent = persistent;
  *target = std::move(def);
  // Help stays last so that flags list in the order they were added.
  flags_.insert(flags_.end() - 1, std::move(f));
  // The help flag is still last, so the new flag is the one before it.
  return *flags_[flags_.size() - 2];
}

// Works as AddTextFlag does, except that the target starts as false and no default is listed.
Flag& Command::AddBoolFlag(std::string name, char shorthand, bool* target, std::string help, bool persistent) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->is_bool = true;
  f->on = target;
  f->help = std::move(help);
  f->persistent = persistent;
  *target = false;
  flags_.insert(flags_.end() - 1, std::move(f));
  return *flags_[flags_.size() - 2];
}

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + name_ : name_; }

// The command's own flags come first, then the persistent ones of its ancestors, nearest first, so
// a flag here hides one of the same name further up.
Flag* Command::LookupLong(const std::string& name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  for (Command* p = parent_; p != nullptr; p = p->parent_)
    for (auto& f : p->flags_)
      if (f->persistent && f->name == name) return f.get();
  return nullptr;
}

Flag* Command::LookupShort(char c) {
  for (auto& f : flags_)
    if (f->shorthand == c) return f.get();
  for (Command* p = parent_; p != nullptr; p = p->parent_)
    for (auto& f : p->flags_)
      if (f->persistent && f->shorthand == c) return f.get();
  return nullptr;
}

// Compares addresses, not names, and leaves inherited flags out: Execute uses it to name the
// command a misplaced flag belongs to.
bool Command::Owns(const Flag* f) const {
  for (const auto& own : flags_)
    if (own.get() == f) return true;
  return false;
}

const Flag* Command::FindFlag(const std::string& name) const { return const_cast<Command*>(this)->LookupLong(name); }

Command* Command::FindSub(const std::string& name) {
  for (auto& s : subs_)
    if (s->name_ == name) return s.get();
  return nullptr;
}

// Gives back a parse error, success after printing help to `out`, or the result of the command's
// pre-run or run function. argv holds the words without the program name.
errs::Status Command::Execute(const std::vector<std::string>& argv, std::FILE* out) {
  Command* cur = this;
  std::vector<std::string> positionals;
  bool rest_positional = false;
  // A flag whose value must be attached ("--resume=ID") given bare just
  // before the current word, and the one the first positional followed: the
  // user most likely meant that word as its value.
  std::string bare_before, bare_before_first;
  // Every flag given, as spelled: each must be one of the command finally
  // chosen, which the words after it may still change.
  std::vector<std::pair<Flag*, std::string>> given;

  // Stores at once, so values set before a later error stay set, and of a repeated flag the last
  // value wins. A bad boolean leaves target and changed mark alone.
  auto set_value = [&given](Flag* f, const std::string& v, const std::string& shown) -> errs::Status {
    if (f->is_bool) {
      auto b = ParseBool(v);
      if (!b) {
        return errs::Fail(fmt::format("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid syntax",
                                      Quoted(v), Quoted(shown), Quoted(v)));
      }
      *f->on = *b;
    } else {
      *f->text = v;
    }
    f->changed = true;
    given.emplace_back(f, shown);
    return {};
  };

  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Taken and cleared on every pass, so the hint reaches only the word right after the bare
    // flag.
    const std::string bare = std::exchange(bare_before, "");
    // An empty word and a lone "-" are shorter than two characters and count as positionals.
    if (rest_positional || arg.size() < 2 || arg[0] != '-') {
      // Command names are recognised only before the first positional; after it, the same word is
      // plain text.
      if (!rest_positional && positionals.empty()) {
        if (cur == this && arg == "help" && !subs_.empty()) {
          // "help [command ...]" shows the named command's help.
          Command* target = this;
          for (size_t j = i + 1; j < argv.size(); ++j) {
            Command* s = target->FindSub(argv[j]);
            // Words that name no subcommand end the search, so the help shown is that of the
            // deepest command found.
            if (s == nullptr) break;
            target = s;
          }
          std::fputs(target->Help().c_str(), out);
          return {};
        }
        if (Command* sub = cur->FindSub(arg)) {
          cur = sub;
          continue;
        }
      }
      // Only the first positional matters, as it is the one the error below names.
      if (positionals.empty()) bare_before_first = bare;
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      rest_positional = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string body = arg.substr(2);
      // Splits at the first '=': "--name=a=b" gives the value "a=b". Without one, substr takes the
      // whole body as the name.
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* f = cur->LookupLong(name);
      if (f == nullptr) return errs::Fail("unknown flag: --" + name);
      std::string shown = "--" + name;
      if (eq != std::string::npos) {
        if (auto st = set_value(f, body.substr(eq + 1), shown); !st) return st;
      } else if (f->is_bool) {
        if (auto st = set_value(f, "true", shown); !st) return st;
      } else if (f->no_opt_default) {
        // The next word is never taken as the value here; it is read as a word of its own.
        if (auto st = set_value(f, *f->no_opt_default, shown); !st) return st;
        bare_before = shown;
      } else if (i + 1 < argv.size()) {
        // The next word is the value whatever it looks like, even when it starts with '-'.
        // Advancing i keeps it from being read again.
        if (auto st = set_value(f, argv[++i], shown); !st) return st;
      } else {
        return errs::Fail("flag needs an argument: --" + name);
      }
      continue;
    }
    // One or more shorthands: -p value, -pvalue, -p=value, -hv.
    for (size_t k = 1; k < arg.size(); ++k) {
      char c = arg[k];
      Flag* f = cur->LookupShort(c);
      if (f == nullptr) return errs::Fail(fmt::format("unknown shorthand flag: '{}' in {}", c, arg));
      std::string shown = fmt::format("-{}", c);
      // What follows the letter is either its value or more letters: in "-hpfoo", with h boolean
      // and p taking text, h is set and p gets "foo".
      std::string rest = arg.substr(k + 1);
      if (f->is_bool) {
        if (!rest.empty() && rest[0] == '=') {
          if (auto st = set_value(f, rest.substr(1), shown); !st) return st;
          break;
        }
        if (auto st = set_value(f, "true", shown); !st) return st;
        continue;
      }
      if (!rest.empty()) {
        // One leading '=' is dropped, so "-p=x" and "-px" both give "x".
        if (auto st = set_value(f, rest[0] == '=' ? rest.substr(1) : rest, shown); !st) return st;
      } else if (f->no_opt_default) {
        if (auto st = set_value(f, *f->no_opt_default, shown); !st) return st;
        bare_before = shown;
      } else if (i + 1 < argv.size()) {
        if (auto st = set_value(f, argv[++i], shown); !st) return st;
      } else {
        return errs::Fail(fmt::format("flag needs an argument: '{}' in {}", c, arg));
      }
      // A flag that takes text has used up the rest of the word, so no more letters are read from
      // it.
      break;
    }
  }

  // Help asked for anywhere on the line is the help of the command named:
  // "pelmo --help serve" must not start a server.
  for (const Command* c = cur; c != nullptr; c = c->parent_) {
    // Tested before the checks below, so help is shown even beside a misplaced flag or a stray
    // word. Errors met while reading the words have already returned.
    if (c->help_) {
      std::fputs(cur->Help().c_str(), out);
      return {};
    }
  }
  // A flag given before the subcommand's name was read against the command
  // named so far: one the chosen command does not take ("pelmo --resume=ID
  // acp", "pelmo -p hi cli") is refused as it is after the name, never left
  // unread while the command runs without it.
  for (const auto& [f, shown] : given) {
    if (f->name == "help") continue;  // every command has its own
    const bool is_long = shown.rfind("--", 0) == 0;
    // Looked up in the form the user typed, since a command may know the long name but give the
    // letter to another flag.
    const Flag* here = is_long ? cur->LookupLong(f->name) : cur->LookupShort(f->shorthand);
    // A different flag object also passes when it writes to the same variable: the value then
    // lands where the chosen command reads it.
    const bool same = here != nullptr && (here == f || (f->text != nullptr && here->text == f->text) ||
                                          (f->on != nullptr && here->on == f->on));
    if (same) continue;
    const Command* owner = cur;
    while (owner != nullptr && !owner->Owns(f)) owner = owner->parent_;
    std::string text = fmt::format("unknown flag: {} for {}", shown, Quoted(cur->Path()));
    if (owner != nullptr) text += fmt::format(" (a flag of {} only)", Quoted(owner->Path()));
    return errs::Fail(text);
  }
  // No command takes words of its own unless told to: a stray word is an
  // unknown command, never dropped in silence (in "cli --resume ID" the id
  // is such a word, and dropping it would resume another session).
  if (!positionals.empty() && !cur->accept_args_) {
    std::string text = fmt::format("unknown command {} for {}", Quoted(positionals[0]), Quoted(cur->Path()));
    // For "cli --resume ID" with an optional value, this suggests --resume=ID.
    if (!bare_before_first.empty()) {
      text += fmt::format("; did you mean {}={}? ({} takes a value only after \"=\")", bare_before_first,
                          positionals[0], bare_before_first);
    }
    return errs::Fail(text);
  }
  for (Command* c = cur; c != nullptr; c = c->parent_) {
    // Only the nearest pre-run function runs, the command's own before an ancestor's, and it is
    // handed the chosen command. Its failure keeps run_ from starting.
    if (c->pre_run_) {
      if (auto st = c->pre_run_(*cur); !st) return st;
      break;
    }
  }
  // A command that only groups others shows its help, which counts as success.
  if (!cur->run_) {
    std::fputs(cur->Help().c_str(), out);
    return {};
  }
  return cur->run_(*cur, positionals);
}

// Lists the command's own flags when `local`, else the persistent ones of its ancestors. The rows
// are collected first, because the column width depends on the longest of them.
std::string Command::FlagUsages(bool local) const {
  std::vector<const Flag*> list;
  if (local) {
    for (auto& f : flags_) list.push_back(f.get());
  } else {
    for (Command* p = parent_; p != nullptr; p = p->parent_)
      for (auto& f : p->flags_)
        if (f->persistent) list.push_back(f.get());
  }
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : list) {
    // Both forms put the long name at the same column: six characters stand before "--" with or
    // without a shorthand.
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    if (!f->is_bool) {
      left += " string";
      if (f->no_opt_default) left += "[=" + Quoted(*f->no_opt_default) + "]";
    }
    std::string right = f->help;
    if (!f->is_bool && !f->def.empty()) right += " (default " + Quoted(f->def) + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  // The longest entry gets three spaces before its help text, shorter ones as many more as they
  // lack.
  for (auto& [l, r] : rows) out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  return out;
}

std::string Command::Help() const {
  std::string out = (long_help_.empty() ? short_help_ : long_help_) + "\n\nUsage:\n";
  if (run_) out += "  " + Path() + " [flags]\n";
  if (!subs_.empty()) out += "  " + Path() + " [command]\n";
  if (!subs_.empty()) {
    out += "\nAvailable Commands:\n";
    // Starts at the length of "help", which is listed too; this also keeps width - 4 from wrapping
    // below zero.
    size_t width = 4;
    for (auto& s : subs_) width = std::max(width, s->name_.size());
    std::vector<const Command*> sorted;
    for (auto& s : subs_) sorted.push_back(s.get());
    // Sorts a list of pointers, so subs_ keeps the order in which commands were added.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name_ < b->name_; });
    bool help_listed = false;
    for (const Command* s : sorted) {
      // Puts the built-in help line at its alphabetical place, before the first name that sorts
      // after it; if there is none, it is added after the loop.
      if (!help_listed && s->name_ > "help") {
        out += "  help" + std::string(width - 4 + 2, ' ') + "Help about any command\n";
        help_listed = true;
      }
      out += "  " + s->name_ + std::string(width - s->name_.size() + 2, ' ') + s->short_help_ + "\n";
    }
    if (!help_listed) out += "  help" + std::string(width - 4 + 2, ' ') + "Help about any command\n";
  }
  out += "\nFlags:\n" + FlagUsages(true);
  std::string global = FlagUsages(false);
  // A top command has no ancestors to inherit from, so this heading is left out there.
  if (!global.empty()) out += "\nGlobal Flags:\n" + global;
  if (!subs_.empty()) out += "\nUse \"" + Path() + " [command] --help\" for more information about a command.\n";
  return out;
}

}  // namespace pelmo::cmdline
