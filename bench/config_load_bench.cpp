// Time per configuration load of a user and a project file that together
// configure 20 providers and 50 model overrides (the whole layering:
// decode, merge, environment, validation).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/config/load.h"
#include "pkg/platform/dirs.h"

namespace {
namespace fs = std::filesystem;

// Scratch user and project directories, filled once and removed with the fixture.
struct Fixture {
  fs::path root, user, work;

  Fixture() {
    root = fs::temp_directory_path() / ("pelmo-config-bench-" + std::to_string(::getpid()));
    user = root / "user";
    work = root / "work";
    fs::create_directories(user);
    fs::create_directories(work / ".pelmo");
    // Both streams are closed when the constructor returns, so the files are complete before the
    // first Load.
    std::ofstream u(user / "config.toml");
    u << "[agent]\ndefault_provider = \"p0\"\ndefault_model = \"m0-0\"\nfallback_models = [\"p1/m1-0\"]\n\n";
    for (int p = 0; p < 20; ++p) {
      u << "[[providers]]\nname = \"p" << p << "\"\ntype = \"" << (p % 2 ? "anthropic" : "openai_chat")
        << "\"\nbase_url = \"https://example.invalid/v" << p << "\"\napi_key = \"sk-" << p
        << "\"\nmodels = [\"m" << p << "-0\", \"m" << p << "-1\", \"m" << p << "-2\"]\ntimeout_seconds = 120\n"
        << "[providers.effort]\ntype = \"budget\"\nlow = \"1024\"\nhigh = \"8192\"\n\n";
    }
    // Provider repeats after 20 but the model suffix does not: m = 0 gives m0-0 and m = 20 gives
    // m0-2. All 25 pairs are distinct, and each names a model its provider lists.
    for (int m = 0; m < 25; ++m) {
      u << "[[models]]\nprovider = \"p" << m % 20 << "\"\nname = \"m" << m % 20 << "-" << m % 3
        << "\"\ncontext_window = " << 100000 + m << "\n\n";
    }
    std::ofstream pr(work / ".pelmo" / "config.toml");
    pr << "[tools]\ndisabled = [\"web_fetch\"]\n\n";
    // The x names match nothing in the user file, so these 25 add to its overrides instead of
    // replacing some.
    for (int m = 25; m < 50; ++m) {
      pr << "[[models]]\nprovider = \"p" << m % 20 << "\"\nname = \"x" << m << "\"\ncontext_window = " << 200000 + m
         << "\n\n";
    }
    // Must come before Load, which would otherwise look for the user file in the real
    // configuration directory.
    pelmo::platform::SetUserConfigDir(user.string());
  }
  ~Fixture() { fs::remove_all(root); }
};

void BM_LoadLayered(benchmark::State& state) {
  // Static, so the files are written once and outside the timed loop, however often the function
  // is called.
  static Fixture fx;
  for (auto _ : state) {
    auto cfg = pelmo::config::Load(fx.work.string());
    if (!cfg) {
      state.SkipWithError(cfg.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg->providers.size());
  }
}
BENCHMARK(BM_LoadLayered)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
