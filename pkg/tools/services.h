// The services of the calling agent that tools reach through ExecEnv, as
// small typed interfaces. Each interface holds only what tools call; the
// packages that own a service implement it (or the agent adapts one to it).
//
// Services whose records belong to their own package (the pseudo-console
// manager, the skills catalog, the scheduler, the history-daemon client and
// the media providers) are only forward-declared here: a tool that uses one
// includes that package's header, and nothing else pays for it.
//
// Every interface here is safe for concurrent use: calls of one batch run
// side by side, and a sub-agent may share its parent's services.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/llm/types.h"

namespace pelmo::pty {
class Manager;  // the agent's pseudo-console sessions, created on first use
}
namespace pelmo::skills {
class Catalog;  // the agent's skills
}
namespace pelmo::scheduler {
class Scheduler;  // the front end's timed prompts
}
namespace pelmo::sessionclient {
class Client;  // the history daemon's client
}
namespace pelmo::media {
class ImageGenProvider;
class ImageEditProvider;
class TTSProvider;
}  // namespace pelmo::media

namespace pelmo::tools {

// A way to reach one service. An empty accessor means the service does not
// exist in this environment; an accessor that gives nullptr means it exists
// but is not available now (tools tell the two apart in their messages).
// It is called on every use, so a tool always sees the current service.
template <typename T>
using Accessor = std::function<std::shared_ptr<T>()>;

// The service an accessor gives, or nullptr when the accessor is empty.
template <typename T>
std::shared_ptr<T> Resolve(const Accessor<T>& accessor) {
  return accessor ? accessor() : nullptr;
}

// One tool result body kept out of the history.
struct ColdEntry {
  std::string id;
  std::string tool_name;  // may be empty
  std::string full_text;
  std::string preview;  // a few short lines, made when stored
  int64_t bytes = 0;    // length of full_text
  bool is_error = false;
  std::chrono::system_clock::time_point stored_at;
};

// The agent's cold store, as tools read it.
class ColdStore {
 public:
  virtual ~ColdStore() = default;
  // The entry of that id, or nullopt.
  virtual std::optional<ColdEntry> Get(const std::string& id) const = 0;
  // Every entry, in no particular order.
  virtual std::vector<ColdEntry> All() const = 0;
};

// One saved session, as the session store lists it.
struct SessionSummary {
  std::string id;
  std::string title;
  std::string first_user_message;
  std::chrono::system_clock::time_point updated_at;
  int64_t message_count = 0;
  int64_t size_bytes = 0;  // the session file's size
};

// One saved session, loaded.
struct SessionSnapshot {
  std::string id;
  std::string title;
  std::string first_user_message;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point updated_at;
  std::vector<llm::Message> messages;
};

// The saved sessions of a working directory, as tools read them.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The sessions saved for the directory, most recently updated first.
  virtual errs::Result<std::vector<SessionSummary>> List(const std::string& cwd) const = 0;
  // One saved session of the directory.
  virtual errs::Result<SessionSnapshot> Load(const std::string& cwd, const std::string& session_id) const = 0;
};

}  // namespace pelmo::tools
