// What the program's entry hands every front end: the command line's
// session settings and the process's streams, as one record. The REPL and
// one-shot mode take it as it is (the REPL adds the managed UI's seams), so
// nothing between the command line and a front end copies it field by field.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pelmo::config {
struct Config;
}
namespace pelmo::cli {
class ConsoleLogWriter;
}
namespace pelmo::session {
class Hold;
}

namespace pelmo::compose {

struct FrontEndOptions {
  const config::Config* Cfg = nullptr;  // REQUIRES: set
  std::string Cwd;
  std::string Provider;   // empty: the configured default
  std::string Model;      // empty: the configured default
  std::string Mode;       // empty: the configured default
  std::string AgentID;
  std::string SessionID;  // the session to resume (REPL); empty: a new one
  // This process's hold on SessionID, taken when --resume chose it so that
  // no other process gets in before the front end opens it; the front end
  // lets it go (Release) once its agent holds the session itself.
  std::shared_ptr<session::Hold> SessionHold;
  std::string Prompt;         // the -p text (one-shot mode)
  bool HasStdinPipe = false;  // standard input is not a character device (one-shot mode)
  std::FILE* StdinReader = nullptr;   // null: standard input
  std::FILE* StdoutWriter = nullptr;  // null: standard output
  std::FILE* StderrWriter = nullptr;  // null: standard error
  bool NoColor = false;
  std::string Version;
  bool ForceTUI = false;
  bool VerboseUsage = false;
  // Console log lines kept until the REPL attaches them (--verbose-logs).
  std::shared_ptr<cli::ConsoleLogWriter> ConsoleLogs;
  // The history-daemon program; empty (front ends): beside the executable.
  std::string DaemonBinary;
  // Lines the entry has for the user before the front end says anything
  // (the configuration's warnings, a session passed over), each without its
  // line break. The front end shows them first, on its error writer: the
  // full-screen UI then has them as its first lines, where anything printed
  // before it took the screen would never be seen.
  std::vector<std::string> Notices;
};

}  // namespace pelmo::compose
