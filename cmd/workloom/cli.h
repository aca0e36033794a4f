// The workloom command line: the verbs that change and list the task tree
// through a running service, and `serve`, which is that service.
//
//   workloom [--server URL] [--token-file FILE] VERB [options] [--] [arguments]
//
// The token comes from a file or $WORKLOOM_TOKEN (see GivenToken in
// serve.h); --token T still works but shows T to every user in the process
// list.
//
// Every option takes a value, given as the next word or attached
// (--desc=-x). The next word is taken whole whatever it looks like, and
// after "--" every word is an argument: text from outside never turns into
// an option.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cmd/workloom/store.h"
#include "pkg/errs/errs.h"

namespace pelmo::workloomd {

inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:7734";
inline constexpr std::string_view kDefaultListen = "127.0.0.1:7734";

struct Args {
  std::string verb;
  std::vector<std::string> positional;
  // Values by option name without dashes, in command-line order.
  std::map<std::string, std::vector<std::string>> options;
  bool help = false;

  // The last value given for name, or def.
  std::string Last(const std::string& name, std::string def = "") const;
  bool Has(const std::string& name) const { return options.count(name) > 0; }
};

// Splits a command line (without the program name) into the verb, its
// arguments and its options; refuses options the verb does not take.
errs::Result<Args> ParseArgs(const std::vector<std::string>& argv);

// The extra table of the --extra values, in order. Each value is a list of
// key=value items joined with ","; a piece without "=" belongs to the value
// before it, so "depends_on=12,13" is one item whose value is "12,13".
// --extra may be repeated; a later key replaces an earlier one.
errs::Result<Extra> ParseExtra(const std::vector<std::string>& values);

// The base address of the service: server trimmed of trailing "/", the
// default when empty. Refuses anything but http and https, and plain http to
// a host off the loopback interface (the token would cross the network in
// the clear).
errs::Result<std::string> ServerBase(std::string_view server);

// Runs the command line and gives the exit status: 0 done, 1 failed, 2 a
// usage error. Answers go to out, complaints to err.
int Main(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err);

}  // namespace pelmo::workloomd
