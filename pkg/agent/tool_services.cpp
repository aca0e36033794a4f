/*
 * Lets tools list and load saved sessions without depending on the session store's own types.
 * SessionStoreView wraps the store in an adapter that shares its ownership, and each call goes
 * straight to the store and copies the fields tools need into their own structs. Errors from the
 * store are passed on unchanged.
 */
#include "pkg/agent/tool_services.h"

#include <utility>

namespace pelmo::agent {

namespace {

class SessionView final : public tools::SessionStore {
 public:
  explicit SessionView(std::shared_ptr<session::Store> store) : store_(std::move(store)) {}

  errs::Result<std::vector<tools::SessionSummary>> List(const std::string& cwd) const override {
    auto listed = store_->List(cwd);
    if (!listed) return errs::Fail(listed.error());
    std::vector<tools::SessionSummary> out;
    out.reserve(listed->size());
    for (const auto& s : *listed) {
      tools::SessionSummary t;
      t.id = s.meta.session_id;
      t.title = s.meta.title;
      t.first_user_message = s.meta.first_user_message;
      t.updated_at = s.meta.updated_at;
      t.message_count = s.message_count;
      t.size_bytes = s.size_bytes;
      out.push_back(std::move(t));
    }
    return out;
  }

  errs::Result<tools::SessionSnapshot> Load(const std::string& cwd, const std::string& session_id) const override {
    auto snap = store_->Load(cwd, session_id);
    if (!snap) return errs::Fail(snap.error());
    tools::SessionSnapshot out;
    out.id = snap->meta.session_id;
    out.title = snap->meta.title;
    out.first_user_message = snap->meta.first_user_message;
    out.created_at = snap->meta.created_at;
    out.updated_at = snap->meta.updated_at;
    // Moved, since snap belongs to this call and is not read again; a long history is not copied.
    out.messages = std::move(snap->messages);
    return out;
  }

 private:
  std::shared_ptr<session::Store> store_;
};

}  // namespace

std::shared_ptr<tools::SessionStore> SessionStoreView(std::shared_ptr<session::Store> store) {
  // Null stays null, which BuildExecEnv turns into an empty accessor.
  if (!store) return nullptr;
  return std::make_shared<SessionView>(std::move(store));
}

}  // namespace pelmo::agent
