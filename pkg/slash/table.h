// The command table: one row per slash command, and every list a front end
// shows or consults is read from it: the dispatcher (Handler::Handle), the
// text of /help (HelpText), the palette of the managed UI (Catalog), the
// commands announced to ACP clients (AnnouncedCommands), and the rules that
// decide how a command runs beside a turn (IsInterruptible, InterruptsTurn).
//
// A new command is one row here. The lists keep their own texts (the palette
// speaks Chinese in one line, ACP clients get an English summary, /help has
// usage forms and wrapped lines), so a row holds each text its lists show,
// and its place in the two lists whose order differs from the table's.
//
// Thread safety: the table is built once and never changes; every function
// here is safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/slash/slash.h"

namespace pelmo::slash {

// Whether a flag holds for the argument text of one call (Parse's arg).
using ArgRule = bool (*)(std::string_view arg);

// Runs the command; name is the name typed (the row's name or an alias).
using RunFn = Result (*)(const Handler& h, const std::string& name, const std::string& arg);

// One entry of /help: the usage in the left column and its text, one
// element per line, in the right column.
struct HelpEntry {
  std::string_view usage{};
  std::vector<std::string_view> lines{};
};

// A further name a command answers to; some have a palette row or an ACP
// entry of their own, placed right after their command's in the palette.
struct Alias {
  std::string_view name{};     // with its "/"
  std::string_view palette{};  // its own palette row's summary; empty: none
  std::string_view acp{};      // its own ACP summary; empty: not announced
  int acp_at = 0;            // its place in the ACP list (1 is first)
};

struct Command {
  std::string_view name{};        // with its "/"; the palette lists rows in table order
  std::vector<Alias> aliases{};
  std::string_view palette{};     // the palette's summary (Chinese, one line)
  std::string_view acp{};         // the summary sent to ACP clients; empty: not announced
  int acp_at = 0;               // its place in the ACP list (1 is first)
  std::vector<HelpEntry> help{};  // its entries in /help; empty: not listed
  int help_at = 0;              // the place of its entries in /help (1 is first)
  bool needs_agent = false;     // answers "[error] no agent" without an agent
  RunFn run = nullptr;
  // Runs under a cancellable child context the user's interrupt reaches.
  ArgRule interruptible = nullptr;
  // Runs at once while a turn is running (it cuts the turn short) instead
  // of waiting for the turn to end; only the ACP server has such a queue.
  ArgRule interrupts_turn = nullptr;
};

// The rows in palette order.
const std::vector<Command>& Commands();

// The row whose name or one of whose aliases is exactly name (case counts);
// null when none.
const Command* FindCommand(std::string_view name);

// One command as ACP clients are told of it.
struct AnnouncedCommand {
  std::string name;  // without its "/"
  std::string description;
};
// The announced rows and aliases in their ACP order.
std::vector<AnnouncedCommand> AnnouncedCommands();

// True for "/stop", and for "/schedule clear all" (words compared without
// case): the commands that run beside a running turn.
bool InterruptsTurn(std::string_view name, std::string_view arg);

}  // namespace pelmo::slash
