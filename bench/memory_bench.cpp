// memory_bench [--max N] [--queries Q] [--dir DIR]
//
// Long-term memory measured on real files: both layers filled with N
// synthetic memories each (English and Chinese keywords, a 256-dimension
// vector per memory), N = 1000, 2500 and 5000 (or up to --max). At each size
// it prints
//   - recall (both layers, vector and keyword passes, a fake embedder that
//     answers at once): the first call (every file read and parsed); p50 /
//     p99 of calls right after the layer directories' times were touched
//     (no entry changed: with the kernel's change reports nothing is looked
//     at again; without them every file is stat'ed again);
//     p50 / p99 of Q calls with nothing changed (the listing trusted);
//     p50 / p99 of a recall right after a save through the same store (the
//     save itself not timed);
//   - /memory list (both layers, sorted and rendered) p50 / p99;
//   - one save with its index rewrite, p50 / p99.
// The goal is under 20 ms per recall at 5000 per layer, growing linearly.
#include <utime.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/embedding/embedding.h"
#include "pkg/memory/recall.h"
#include "pkg/memory/store.h"
#include "pkg/memory/vectors.h"
#include "pkg/slash/memory_cmds.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pelmo;

constexpr int kDim = 256;

std::vector<float> RandomVector(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDim);
  for (auto& x : v) x = d(rng);
  return v;
}

class FakeEmbedder : public embedding::Client {
 public:
  explicit FakeEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  int64_t Dim() const override { return kDim; }
  errs::Result<std::vector<embedding::Vector>> Embed(const kit::Context&, const std::vector<std::string>& t) override {
    return std::vector<embedding::Vector>(t.size(), v_);
  }
  std::string Name() const override { return "fake"; }
  std::string Type() const override { return "fake"; }

 private:
  std::vector<float> v_;
};

const char* kWords[] = {"deploy", "build", "nginx", "docker", "pnpm", "vim", "tabs", "review", "schedule", "coffee",
                        "部署", "构建", "测试", "镜像", "端口", "偏好", "简洁", "周报", "会议", "咖啡"};

void Fill(memory::FileStore& store, memory::VectorStore& vs, memory::Layer layer, int from, int to, std::mt19937& rng) {
  for (int i = from; i < to; ++i) {
    memory::Memory m;
    m.layer = layer;
    m.name = fmt::format("{}_fact_{}", memory::LayerName(layer), i);
    m.type = std::string(memory::LayerName(layer));
    m.description = "facts";
    m.created_at = std::chrono::system_clock::now() - std::chrono::minutes(i);
    m.keywords = {kWords[rng() % 20], kWords[rng() % 20], fmt::format("k{}", i)};
    m.body = fmt::format("**field:** facts\n\nFact number {} about {} and {}; 记住这一条。", i, m.keywords[0], m.keywords[1]);
    m.source = {"0123456789abcdef", i % 40, "/work/project"};
    // Files written directly: filling through Save would rewrite the index
    // N times.
    fs::path p = fs::path(store.DirFor(layer)) / memory::FileName(m.name);
    FILE* f = std::fopen(p.c_str(), "w");
    const std::string text = memory::EncodeMemory(m);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    memory::VectorEntry e;
    e.name = memory::FileStem(m.name);
    e.layer = m.type;
    e.model = "fake";
    e.dim = kDim;
    e.vec = RandomVector(rng);
    if (!vs.Append(e)) std::abort();
  }
}

struct Stats {
  double p50, p99;
};

template <typename F>
Stats Measure(int n, F&& f) {
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  int max = 5000, queries = 50;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--max")) max = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--queries")) queries = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  if (dir.empty()) dir = (fs::temp_directory_path() / fmt::format("pelmo-memory-bench-{}", ::getpid())).string();
  fs::remove_all(dir);
  fs::create_directories(dir + "/user");
  fs::create_directories(dir + "/project");
  std::mt19937 rng(42);
  auto store = std::make_shared<memory::FileStore>(dir + "/user", dir + "/project");
  auto uvec = std::make_shared<memory::VectorStore>(dir + "/user/vectors.jsonl", memory::Layer::kUser);
  auto pvec = std::make_shared<memory::VectorStore>(dir + "/project/vectors.jsonl", memory::Layer::kProject);
  auto embedder = std::make_shared<FakeEmbedder>(RandomVector(rng));
  const char* inputs[] = {"how do we deploy with docker", "帮我看看构建和测试的命令", "vim tabs review", "?!"};

  std::printf("%-9s %-13s %-24s %-24s %-24s %-22s %-22s\n", "per layer", "recall first", "recall changed p50/p99",
              "recall same p50/p99", "after save p50/p99", "list p50/p99", "save p50/p99");
  int filled = 0;
  for (int n : {1000, 2500, 5000, 10000}) {
    if (n > max) break;
    Fill(*store, *uvec, memory::Layer::kUser, filled, n, rng);
    Fill(*store, *pvec, memory::Layer::kProject, filled, n, rng);
    filled = n;
    // A fresh store and vector stores: the first recall reads everything.
    auto fresh = std::make_shared<memory::FileStore>(dir + "/user", dir + "/project");
    auto fu = std::make_shared<memory::VectorStore>(dir + "/user/vectors.jsonl", memory::Layer::kUser);
    auto fp = std::make_shared<memory::VectorStore>(dir + "/project/vectors.jsonl", memory::Layer::kProject);
    memory::Recaller recaller(fresh, fu, fp, embedder, 5, 0.1f);
    size_t hits = 0;
    const auto t0 = Clock::now();
    auto first = recaller.Recall(kit::Context::Background(), inputs[0]);
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    hits += first.user.hits.size() + first.project.hits.size();
    auto changed = Measure(std::max(5, queries / 5), [&](int i) {
      // A new modification time on both layer directories, as a save gives.
      ::utime((dir + "/user").c_str(), nullptr);
      ::utime((dir + "/project").c_str(), nullptr);
      auto r = recaller.Recall(kit::Context::Background(), inputs[i % 4]);
      hits += r.user.hits.size() + r.project.hits.size();
    });
    // A listing is trusted only once its directories have been still for a
    // moment (file times are coarse).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto warm = Measure(queries, [&](int i) {
      auto r = recaller.Recall(kit::Context::Background(), inputs[i % 4]);
      hits += r.user.hits.size() + r.project.hits.size();
    });
    // A turn that saved a memory and then recalls: the store's own write.
    std::vector<double> after_ms;
    for (int i = 0; i < std::max(5, queries / 5); ++i) {
      memory::Memory m;
      m.layer = i % 2 ? memory::Layer::kUser : memory::Layer::kProject;
      m.name = fmt::format("after_save_{}", i);
      m.body = "saved before a recall";
      if (!fresh->Save(m)) std::abort();
      const auto t1 = Clock::now();
      auto r = recaller.Recall(kit::Context::Background(), inputs[i % 4]);
      after_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
      hits += r.user.hits.size() + r.project.hits.size();
    }
    std::sort(after_ms.begin(), after_ms.end());
    const Stats after_save{after_ms[after_ms.size() / 2], after_ms[std::min(after_ms.size() - 1, after_ms.size() * 99 / 100)]};
    size_t listed = 0;
    auto list = Measure(std::max(5, queries / 5), [&](int) {
      listed += slash::internal::MemoryList(*fresh, "").output.size();
    });
    auto save = Measure(std::max(5, queries / 5), [&](int i) {
      memory::Memory m;
      m.layer = memory::Layer::kProject;
      m.name = fmt::format("saved_{}", i);
      m.body = "saved";
      if (!fresh->Save(m)) std::abort();
    });
    std::printf("%-9d %9.2f ms %9.2f / %6.2f ms %9.2f / %6.2f ms %9.2f / %6.2f ms %8.2f / %6.2f ms %8.2f / %6.2f ms\n",
                n, first_ms, changed.p50, changed.p99, warm.p50, warm.p99, after_save.p50, after_save.p99, list.p50,
                list.p99, save.p50, save.p99);
    if (hits == 0 || listed == 0) std::abort();
  }
  fs::remove_all(dir);
  return 0;
}
