// The client of the task-tree service `workloom`: a server that keeps a tree
// of tasks (statuses, summaries, extra key-value texts, subtree statistics)
// and its command-line tool of the same name. The client changes and lists
// the tree by running the tool (create, update, status, query; always with
// JSON output) and reads one task in full through the server's detail
// endpoint. Leader mode is its user.
//
// Model-written texts (names, descriptions, summaries, notes, status words,
// the extra table) never go on the tool's command line, which every account
// on the machine reads in /proc/<pid>/cmdline: they travel on its standard
// input as one JSON object ("--fields-file=-"), whatever their size, and
// the command line holds only the verb, task ids, numbers, flags and the
// configured server address. The extra table stays a JSON object, so values
// keep their commas and equals signs (a "depends_on" list of several ids is
// stored and read back as written).
//
// The token goes only to the user's own service on this machine: every
// request to a loopback address (Detail here, and every verb of the tool)
// first asks the kernel whether the port's listener is this account's, and
// sends nothing otherwise (GuardLoopbackPeer).
//
// Thread safety: a Client holds no changing state; one client serves several
// threads at once. Every tool call is a process of its own and every Detail
// a request of its own. Nothing here logs: the token never reaches a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/workloom/task.h"

namespace pelmo::httpclient {
class Client;
struct Request;
}

namespace pelmo::workloom {

// Where the service listens when no address is configured.
inline constexpr char kDefaultServer[] = "http://127.0.0.1:7734";
// The total limit of a Detail request made with the client's own HTTP client.
inline constexpr std::chrono::seconds kDetailTimeout{10};

// The task tree as leader mode uses it. Implementations are safe for
// concurrent use; every call takes the caller's context first and gives up
// when it ends.
class TaskTree {
 public:
  virtual ~TaskTree() = default;
  // Errors: "workloom.Create: name required" (a blank name; nothing runs).
  virtual errs::Result<Task> Create(const kit::Context& ctx, const std::string& name, int64_t parent_id,
                                    const std::string& description, const std::string& status,
                                    const Extra& extra) = 0;
  // Empty texts are left as they are. Errors: "workloom.Update: id required".
  virtual errs::Result<Task> Update(const kit::Context& ctx, int64_t id, const std::string& name,
                                    const std::string& description, const std::string& status,
                                    const std::string& summary, const Extra& extra) = 0;
  // Errors: "workloom.SetStatus: id required".
  virtual errs::Status SetStatus(const kit::Context& ctx, int64_t id, const std::string& status,
                                 const std::string& note) = 0;
  virtual errs::Result<std::vector<Task>> Query(const kit::Context& ctx, const QueryOptions& q) = 0;
  // Errors: "workloom.Detail: id required".
  virtual errs::Result<Task> Detail(const kit::Context& ctx, int64_t id) = 0;
};

// The client of the real service.
class Client final : public TaskTree {
 public:
  struct Options {
    std::string server{};       // base address; handed to the tool and used for Detail
    std::string token{};        // the tool's $WORKLOOM_TOKEN, sent as a bearer token
    std::string binary_path{};  // empty: "workloom" from the program search path
    std::shared_ptr<const httpclient::Client> http{};  // null: a new client per Detail, 10 s limit
  };
  explicit Client(Options opts);

  errs::Result<Task> Create(const kit::Context& ctx, const std::string& name, int64_t parent_id,
                            const std::string& description, const std::string& status, const Extra& extra) override;
  errs::Result<Task> Update(const kit::Context& ctx, int64_t id, const std::string& name,
                            const std::string& description, const std::string& status, const std::string& summary,
                            const Extra& extra) override;
  errs::Status SetStatus(const kit::Context& ctx, int64_t id, const std::string& status,
                         const std::string& note) override;
  errs::Result<std::vector<Task>> Query(const kit::Context& ctx, const QueryOptions& q) override;
  errs::Result<Task> Detail(const kit::Context& ctx, int64_t id) override;

  const Options& options() const { return opts_; }

 private:
  // Runs the tool with the common arguments and verb_args, input (if any)
  // on its standard input; gives its standard output. Errors: "workloom CLI failed (<exit>): <stderr>" when it
  // failed with something on standard error, else "workloom CLI failed: <err>".
  errs::Result<std::string> RunCLI(const kit::Context& ctx, const std::vector<std::string>& verb_args,
                                   std::optional<std::string> input = std::nullopt) const;

  Options opts_;
};

// The client /leader uses: server (trimmed; empty: kDefaultServer) and token
// (trimmed). Errors: a server that is neither a loopback address nor https
// (the token would cross the network in the clear), and a server that is not
// an http(s) address at all; the texts name the setting, never the token.
// The tool runs from beside this program when it is installed there, else
// from the search path.
errs::Result<std::shared_ptr<Client>> New(std::string_view server, std::string_view token);

// The workloom beside this program's executable; empty when there is none.
std::string LocateTool();

// True for "http://" or "https://" addresses whose host is "localhost", an
// IPv4 address of 127.0.0.0/8 or "[::1]", with no user information. The one
// check of both ends: this client and the workloom command line.
bool IsLoopbackURL(std::string_view url);

// Makes req, when it goes to a loopback address, first check that the
// listener on the port is this account's (platform::VerifyOwnListener):
// another account may listen on a free port, or on the service's port
// before the service starts, and would get the token with the request. A
// refusal ends the request before its first byte (httpclient::kPeerRefused).
// The one guard of both ends: this client and the workloom command line.
void GuardLoopbackPeer(httpclient::Request& req);

// The output text shown in errors: trimmed, cut to 200 bytes and "..." when
// longer.
std::string TruncRaw(std::string_view text);

}  // namespace pelmo::workloom
