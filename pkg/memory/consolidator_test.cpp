/*
 * Runs the consolidator over real directories with a scripted model, then checks which files,
 * contents and modes are left on disk. The fixture's model forwards to a replaceable reply
 * function, so a test sets the reply, calls Consolidate and inspects the layer. That function runs
 * after the layer has been listed and before it is locked, so a save or delete made inside it
 * plays a change that arrives while the model works. The disk test builds its own store over a
 * FaultEnv instead, to make chosen flushes fail and to read back the order of the file operations.
 */
#include "pkg/memory/consolidator.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/memory/memextract_testutil.h"
#include "pkg/memory/vectors.h"
#include "pkg/platform/fault_env.h"

namespace pelmo::memory {
namespace {

namespace fs = std::filesystem;

Memory Mem(Layer layer, std::string name, std::string desc, std::string body) {
  Memory m;
  m.layer = layer;
  m.name = std::move(name);
  m.description = std::move(desc);
  m.body = std::move(body);
  return m;
}

// Builds a reply of n entries, merged_00 upwards, behind a line of prose, so that finding the
// array in surrounding text is exercised too. Names are zero-padded to sort in numeric order.
std::string Rewritten(int n) {
  std::string out = "Merged:\n[";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(R"({}{{"field": "servers", "name": "merged_{:02d}", "body": "body {}"}})", i ? "," : "", i, i);
  }
  return out + "]";
}

// Members initialise in the order they are declared: the vector store needs the layer paths, and
// the consolidator needs the store, the vectors and the model.
struct ConsolidatorFixture : ::testing::Test {
  Layers layers;
  std::shared_ptr<VectorStore> user_vectors =
      std::make_shared<VectorStore>(layers.user + "/vectors.jsonl", Layer::kUser);
  std::function<errs::Result<std::string>(const std::string&, const std::string&)> reply = [](auto&, auto&) {
    return errs::Result<std::string>("[]");
  };
  // Looks reply up at call time, so a test can replace it after the consolidator has been built.
  ScriptedModel model{[this](const std::string& s, const std::string& u) { return reply(s, u); }};
  Consolidator consolidator{layers.store, user_vectors, nullptr, model.Bind(), nullptr};

  // An ASSERT in a helper leaves only the helper: after a failed save the test is marked failed
  // but runs on.
  void Fill(Layer layer, int n) {
    for (int i = 0; i < n; ++i) {
      Memory m = Mem(layer, fmt::format("fact_{:02d}", i), "servers", fmt::format("fact {}", i));
      ASSERT_TRUE(layers.store->Save(m).has_value());
    }
  }
  // Top-level names only, sorted because directory iteration has no fixed order. Comparing two
  // results shows files added or removed, not changed text.
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ConsolidatorFixture, FoldsALayerAndKeepsEverythingElse) {
  Fill(Layer::kUser, 60);
  testkit::WriteFile(layers.user + "/templates/mine.toml", "[meta]\nname = \"mine\"\nlayer = \"user\"\n");
  testkit::WriteFile(layers.user + "/_user_basic.md", "- 称呼：Kai\n");
  testkit::WriteFile(layers.user + "/vectors.jsonl", "{\"name\":\"fact_00\"}\n");
  Memory expired = Mem(Layer::kUser, "old_news", "servers", "gone soon");
  // One day after the zero of TimePoint is long past, so the listing leaves this memory out and
  // only the carry-over keeps it.
  expired.expires_at = TimePoint{} + std::chrono::hours(24);
  ASSERT_TRUE(layers.store->Save(expired).has_value());
  reply = [](const std::string& system, const std::string& user) -> errs::Result<std::string> {
    EXPECT_NE(system.find("user-level (cross-project)"), std::string::npos);
    EXPECT_EQ(user.rfind("Existing memories:\n\n### fact_00 [servers]\nfact 0\n\n", 0), 0u);
    EXPECT_EQ(user.find("old_news"), std::string::npos);  // expired: not shown
    // Only the first array of a reply is read, so this second one adds nothing.
    return Rewritten(20) + R"( [{"field": "x", "name": "  ", "body": "nameless"}])";
  };
  ASSERT_TRUE(consolidator.Consolidate(kit::Context::Background(), Layer::kUser).has_value());

  auto live = layers.store->List(Layer::kUser);
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(live->size(), 20u);
  EXPECT_EQ(live->front().name, "merged_00");
  EXPECT_EQ(live->front().description, "servers");
  EXPECT_EQ(testkit::ReadFile(layers.user + "/templates/mine.toml").find("mine") != std::string::npos, true);
  EXPECT_EQ(testkit::ReadFile(layers.user + "/_user_basic.md"), "- 称呼：Kai\n");
  EXPECT_TRUE(fs::exists(layers.user + "/old_news.md"));  // carried over as it was
  EXPECT_FALSE(fs::exists(layers.user + "/vectors.jsonl"));  // no embedder: no vectors
  EXPECT_FALSE(fs::exists(layers.user + ".new"));
  EXPECT_FALSE(fs::exists(layers.user + ".prev"));
  EXPECT_EQ(user_vectors->Len(), 0u);
  std::string index = testkit::ReadFile(layers.user + "/INDEX.md");
  EXPECT_NE(index.find("merged_19"), std::string::npos);
  EXPECT_EQ(index.find("fact_00"), std::string::npos);
  EXPECT_EQ(testkit::FileMode(layers.user), 0700);
  EXPECT_EQ(testkit::FileMode(layers.user + "/merged_00.md"), 0600);
}

TEST_F(ConsolidatorFixture, UnusableRepliesLeaveTheLayerAlone) {
  Fill(Layer::kUser, 3);
  auto before = Files(layers.user);
  // These parse to no usable entry: an empty array, no array, and entries with a blank name or
  // body. Consolidate then returns success before taking the lock or making the .new folder.
  for (const char* r : {"[]", "no array at all", R"([{"field": "a", "name": "", "body": "b"}, {"name": "n", "body": " "}])"}) {
    reply = [r](auto&, auto&) { return errs::Result<std::string>(r); };
    ASSERT_TRUE(consolidator.Consolidate(kit::Context::Background(), Layer::kUser).has_value()) << r;
    EXPECT_EQ(Files(layers.user), before) << r;
  }
  reply = [](auto&, auto&) { return errs::Result<std::string>(R"([{"name": 5}])"); };
  EXPECT_FALSE(consolidator.Consolidate(kit::Context::Background(), Layer::kUser).has_value());
  EXPECT_EQ(Files(layers.user), before);
  reply = [](auto&, auto&) { return errs::Result<std::string>(errs::Fail("model down")); };
  EXPECT_FALSE(consolidator.Consolidate(kit::Context::Background(), Layer::kUser).has_value());
  EXPECT_EQ(Files(layers.user), before);
}

TEST_F(ConsolidatorFixture, NamesKeepTheirSpellingFilesFollowTheRule) {
  Fill(Layer::kProject, 2);
  reply = [](auto&, auto&) {
    return errs::Result<std::string>(R"([{"field": "build_commands", "name": "Build-Steps", "body": "make"}])");
  };
  ASSERT_TRUE(consolidator.Consolidate(kit::Context::Background(), Layer::kProject).has_value());
  // The file name comes from FileName, which turns "Build-Steps" into build_steps.md, while the
  // header inside keeps the spelling the model gave.
  std::string text = testkit::ReadFile(layers.project + "/build_steps.md");
  EXPECT_NE(text.find("name: Build-Steps\n"), std::string::npos) << text;
  EXPECT_NE(text.find("type: build_commands\n"), std::string::npos);
}

TEST_F(ConsolidatorFixture, MissingPrerequisites) {
  Consolidator none(nullptr, nullptr, nullptr, nullptr, nullptr);
  auto st = none.Consolidate(kit::Context::Background(), Layer::kUser);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg(), "consolidator missing prerequisites");
  // With empty paths the store has no directory for the layer, which is reported as an unknown
  // layer.
  Consolidator no_dirs(std::make_shared<FileStore>("", ""), nullptr, nullptr, model.Bind(), nullptr);
  st = no_dirs.Consolidate(kit::Context::Background(), Layer::kProject);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg(), "unknown layer project");
}

// Saves that race the consolidation (while the model thinks, and on another
// thread from then on, throughout the swap) are never lost, and a fact saved
// again after the listing keeps its newer text. (A save before the listing
// is shown to the model, which may fold it: the racer starts after it.)
TEST_F(ConsolidatorFixture, SavesDuringAConsolidationSurvive) {
  Fill(Layer::kUser, 10);
  std::atomic<bool> listed{false};
  reply = [this, &listed](auto&, auto&) -> errs::Result<std::string> {
    // Lets the racing thread start only now, when the listing is done, so none of its files were
    // shown to the model.
    listed.store(true);
    Memory late = Mem(Layer::kUser, "late_fact", "servers", "saved while the model thought");
    EXPECT_TRUE(layers.store->Save(late).has_value());
    // fact_03 was listed with other text. At the swap its content no longer matches what the model
    // saw, so it is carried over instead of folded.
    Memory again = Mem(Layer::kUser, "fact_03", "servers", "rewritten after the listing");
    EXPECT_TRUE(layers.store->Save(again).has_value());
    return Rewritten(4);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> saved{0};
  std::thread saver([&] {
    while (!listed.load() && !stop.load()) std::this_thread::yield();
    // Another store object over the same directory, as another process has.
    FileStore other(layers.user, layers.project);
    // Keeps saving until stopped, and goes on to at least five saves even if the consolidation
    // finishes first.
    for (int i = 0; !stop.load() || i < 5; ++i) {
      Memory m = Mem(Layer::kUser, fmt::format("racer_{:04d}", i), "servers", "r");
      ASSERT_TRUE(other.Save(m).has_value()) << i;
      saved.store(i + 1);
    }
  });
  auto st = consolidator.Consolidate(kit::Context::Background(), Layer::kUser);
  // Stop has to come before join, or the saver would loop for good. Both come before the
  // assertion: returning with the thread still joinable would end the process through
  // std::terminate.
  stop.store(true);
  saver.join();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  for (int i = 0; i < saved.load(); ++i) {
    EXPECT_TRUE(fs::exists(layers.user + fmt::format("/racer_{:04d}.md", i))) << i;
  }
  EXPECT_TRUE(fs::exists(layers.user + "/late_fact.md"));
  EXPECT_NE(testkit::ReadFile(layers.user + "/fact_03.md").find("rewritten after the listing"), std::string::npos);
  EXPECT_FALSE(fs::exists(layers.user + "/fact_04.md"));  // shown to the model, folded
  EXPECT_TRUE(fs::exists(layers.user + "/merged_03.md"));
}

// A memory deleted while the model rewrote the layer is in the reply: the
// round is given up rather than the memory brought back.
TEST_F(ConsolidatorFixture, AMemoryDeletedDuringTheModelCallStaysDeleted) {
  Fill(Layer::kUser, 5);
  reply = [this](auto&, auto&) -> errs::Result<std::string> {
    // Runs after the listing, so the path is among those Consolidate looks up again under the
    // lock, and its absence ends the round.
    EXPECT_TRUE(layers.store->Delete(Layer::kUser, "fact_02").has_value());
    return R"([{"field": "servers", "name": "merged", "body": "fact 0, fact 1, fact 2, fact 3, fact 4"}])";
  };
  auto st = consolidator.Consolidate(kit::Context::Background(), Layer::kUser);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("fact_02.md was deleted"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(fs::exists(layers.user + "/merged.md"));
  EXPECT_FALSE(fs::exists(layers.user + "/fact_02.md"));
  for (const char* kept : {"fact_00.md", "fact_01.md", "fact_03.md", "fact_04.md"}) {
    EXPECT_TRUE(fs::exists(layers.user + "/" + kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(layers.user + ".new"));
}

// What the new layer holds is on the disk before the old layer is removed:
// a flush that fails leaves the old layer in place, and the swap's renames
// are flushed before the old folder goes.
TEST(ConsolidatorDisk, TheNewLayerIsFlushedBeforeTheOldOneGoes) {
  // The patterns pick the flush of a carried file's temporary copy, or of a carried folder. The
  // empty one adds no fault, and that run checks the order of the calls.
  struct Case {
    const char* name;
    const char* sync_path;  // the flush that fails; empty: none
  } cases[] = {
      {"carried page", "*/user.new/._user_basic.md.tmp-*"},
      {"carried template", "*/user.new/templates/.mine.toml.tmp-*"},
      {"carried folder", "*/user.new/templates"},
      {"nothing fails", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp("consolidate-disk");
    const std::string user = tmp / "user";
    platform::FaultEnv env;
    FileStoreOptions opts;
    opts.env = &env;
    auto store = std::make_shared<FileStore>(user, tmp / "project", opts);
    for (int i = 0; i < 3; ++i) {
      Memory m = Mem(Layer::kUser, fmt::format("fact_{:02d}", i), "servers", fmt::format("fact {}", i));
      ASSERT_TRUE(store->Save(m).has_value());
    }
    ASSERT_TRUE(testkit::WriteFile(user + "/_user_basic.md", "- 称呼：Kai\n"));
    ASSERT_TRUE(testkit::WriteFile(user + "/templates/mine.toml", "[meta]\nname = \"mine\"\n"));
    // Added only after the setup saves, so those succeed, and set to fail every matching flush, so
    // a retry would not get through.
    if (*c.sync_path) {
      platform::Fault fault;
      fault.op = platform::EnvOp::kSync;
      fault.path = c.sync_path;
      fault.times = platform::Fault::kAlways;
      env.Add(fault);
    }
    ScriptedModel model([](auto&, auto&) { return errs::Result<std::string>(Rewritten(1)); });
    Consolidator consolidator(store, nullptr, nullptr, model.Bind(), nullptr);
    auto st = consolidator.Consolidate(kit::Context::Background(), Layer::kUser);
    EXPECT_EQ(testkit::ReadFile(user + "/_user_basic.md"), "- 称呼：Kai\n");
    EXPECT_NE(testkit::ReadFile(user + "/templates/mine.toml").find("mine"), std::string::npos);
    if (*c.sync_path) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(fs::exists(user + "/fact_00.md"));
      EXPECT_FALSE(fs::exists(user + "/merged_00.md"));
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_TRUE(fs::exists(user + "/merged_00.md"));
    EXPECT_FALSE(fs::exists(user + ".prev"));
    const auto calls = env.Calls();
    auto at = [&](const std::string& call) {
      // Index of the first matching call, or calls.size() if it was never made; the assertion on
      // swapped rules that out for the rename.
      return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    const auto swapped = at("rename " + user + ".new -> " + user);
    ASSERT_LT(swapped, static_cast<long>(calls.size()));
    EXPECT_LT(at("sync " + user + ".new/templates"), swapped);
    // Flushing the parent directory is what makes the rename itself last through a power cut.
    EXPECT_LT(swapped, at("sync " + tmp.path()));
  }
}

}  // namespace
}  // namespace pelmo::memory
