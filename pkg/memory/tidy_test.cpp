/*
 * Checks one TidyLayers run on real directories: both layers get the same mix of live and dead
 * files, the run is made, and then files, index, vectors and recorded calls are compared for each
 * layer. The file store and both vector stores share one FaultEnv, so its call log covers them
 * together.
 */
#include "pkg/memory/tidy.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/memory/store.h"
#include "pkg/memory/vectors.h"
#include "pkg/platform/fault_env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::memory {
namespace {

namespace fs = std::filesystem;

// Each layer: one memory that stays, one expired, a vector without a memory,
// a temporary a killed save left and one a live save may still be writing.
TEST(TidyLayers, ClearsWhatEachLayerLeftBehindInOnePassPerLayer) {
  testkit::TempDir tmp("memtidy");
  platform::FaultEnv env;
  FileStoreOptions opts;
  opts.env = &env;
  struct LayerCase {
    Layer layer;
    std::string dir;
  } layers[] = {{Layer::kUser, tmp / "user"}, {Layer::kProject, tmp / "project"}};
  FileStore store(layers[0].dir, layers[1].dir, opts);
  VectorStore user_vectors(layers[0].dir + "/" + kVectorsFile, Layer::kUser, &env);
  VectorStore project_vectors(layers[1].dir + "/" + kVectorsFile, Layer::kProject, &env);
  for (const auto& l : layers) {
    Memory keep, old;
    keep.layer = old.layer = l.layer;
    keep.name = "keep";
    old.name = "old_news";
    // Two days before the environment's clock, so the memory has already expired when the run
    // prunes.
    old.expires_at = env.Now() - std::chrono::hours(48);
    ASSERT_TRUE(store.Save(keep).has_value());
    ASSERT_TRUE(store.Save(old).has_value());
    std::string lines;
    // Written straight to the file, because the set has to include "gone", a vector with no memory
    // behind it.
    for (const char* name : {"keep", "old_news", "gone"}) {
      VectorEntry e;
      e.name = name;
      lines += EncodeVectorEntry(e) + "\n";
    }
    ASSERT_TRUE(testkit::WriteFile(l.dir + "/" + kVectorsFile, lines));
    for (const char* temp : {"/.keep.md.tmp-0123456789ab", "/.INDEX.md.tmp-0123456789ab", "/.young.md.tmp-0123456789ab"}) {
      ASSERT_TRUE(testkit::WriteFile(l.dir + temp, "partial"));
    }
    // Backdates two of the three temporaries by two hours. The young one keeps its fresh time and
    // must survive, as its save could still be running.
    for (const char* temp : {"/.keep.md.tmp-0123456789ab", "/.INDEX.md.tmp-0123456789ab"}) {
      fs::last_write_time(l.dir + temp, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
  }
  // Only the project layer loses its index, so the checks cover a layer that needs a new one next
  // to a layer that still has its own.
  fs::remove(layers[1].dir + "/INDEX.md");
  // The saves above went through the same environment, so the count of opens must start from here.
  const size_t calls_before = env.Calls().size();

  TidyLayers(kit::Context::Background(), store, user_vectors, project_vectors);

  const auto calls = env.Calls();
  for (const auto& l : layers) {
    SCOPED_TRACE(l.dir);
    EXPECT_TRUE(fs::exists(l.dir + "/keep.md"));
    EXPECT_FALSE(fs::exists(l.dir + "/old_news.md"));
    EXPECT_FALSE(fs::exists(l.dir + "/.keep.md.tmp-0123456789ab"));
    EXPECT_FALSE(fs::exists(l.dir + "/.INDEX.md.tmp-0123456789ab"));
    EXPECT_TRUE(fs::exists(l.dir + "/.young.md.tmp-0123456789ab"));
    const std::string index = testkit::ReadFile(l.dir + "/INDEX.md");
    EXPECT_NE(index.find("- keep — "), std::string::npos) << index;
    EXPECT_EQ(index.find("old_news"), std::string::npos) << index;
    const std::string vectors = testkit::ReadFile(l.dir + "/" + kVectorsFile);
    EXPECT_NE(vectors.find("\"keep\""), std::string::npos) << vectors;
    EXPECT_EQ(vectors.find("old_news"), std::string::npos) << vectors;
    EXPECT_EQ(vectors.find("gone"), std::string::npos) << vectors;
    // The vector file is loaded once and read once more under the lock:
    // one compaction per layer, after both layers were pruned.
    const std::string open_vectors = "open " + l.dir + "/" + kVectorsFile;
    EXPECT_EQ(std::count(calls.begin() + static_cast<long>(calls_before), calls.end(), open_vectors), 2);
  }
}

}  // namespace
}  // namespace pelmo::memory
