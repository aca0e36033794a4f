#include "pkg/repl/known_sessions.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/session/session.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::repl {
namespace {

namespace fs = std::filesystem;

// A task's session id is a claim; only the user's store backs it: a session
// saved under any folder of the store, or registered for the working
// directory. Names the store has not seen, or could not have as files, are
// never known.
TEST(StoreKnowsSession, OnlyTheUsersStoreBacksASessionId) {
  testkit::TempDir scratch("known-sessions");
  const fs::path dir = scratch.path();
  const std::string root = (dir / "projects").string();
  const std::string here = (dir / "repo").string();
  const std::string sub = (dir / "repo" / "sub").string();
  auto store = session::NewFileStore(root);
  session::Snapshot saved;
  saved.meta.session_id = "saved-in-sub";
  saved.meta.cwd = sub;
  ASSERT_TRUE(store->Save(saved));
  ASSERT_TRUE(store->Register(here, "registered-here"));
  ASSERT_TRUE(store->Register(sub, "registered-in-sub"));
  // A folder in the store that happens to be named like a session file.
  fs::create_directories(fs::path(root) / "other" / "a-folder.jsonl");

  struct Case {
    const char* id;
    bool known;
  } cases[] = {
      {"saved-in-sub", true},
      {"registered-here", true},
      // The known list is per folder; a session only registered elsewhere
      // has no file to show for it.
      {"registered-in-sub", false},
      {"", false},
      {"never-seen", false},
      {"a-folder", false},
      {"../repo", false},
      {"bad\nid", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoreKnowsSession(root, {here}, c.id), c.known) << c.id;
  }
  EXPECT_FALSE(StoreKnowsSession((dir / "no-store").string(), {here}, "saved-in-sub"));
  // Asked for the folders a task's project spans, the lists of each count.
  EXPECT_TRUE(StoreKnowsSession(root, {here, sub}, "registered-in-sub"));
  EXPECT_FALSE(StoreKnowsSession(root, {"", here}, "registered-in-sub"));
}

}  // namespace
}  // namespace pelmo::repl
