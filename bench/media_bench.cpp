// Media payloads through pelmo's own path, in this process: a 20 MB image
// through image_generate (vendor answer → file under .pelmo/output/images),
// by download (MiniMax) and inline Base64 (OpenAI), and a 5 MB image through
// describe_image up to the vision model's request (read, encoded, sent by the
// OpenAI-compatible provider). Prints wall time and the peak resident memory
// each call added, also as a multiple of the payload.
//
// The vendors are loopback fakes in a child forked before any thread starts,
// so their copies of the payload never count here. Large blocks are always
// mapped (a fixed mmap threshold), so a freed payload leaves the process and
// every round starts from the same resident base.
//
//   media_bench [--rounds N] [--image-mb 20] [--describe-mb 5]
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/agent/oneshot_calls.h"
#include "pkg/config/config.h"
#include "pkg/llm/media/testing/fake_media.h"
#include "pkg/llm/media/vendors.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/llm/registry.h"
#include "pkg/tools/media/media_tools.h"

namespace fs = std::filesystem;
using namespace pelmo;

namespace {

long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// Sets the peak back to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Payload(size_t bytes, uint32_t seed) {
  std::string s(bytes, '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0; i < bytes; i += 4) {
    const uint32_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(4, bytes - i));
  }
  std::memcpy(s.data(), "\x89PNG\r\n\x1a\n", 8);
  return s;
}

struct Figure {
  std::vector<double> ms, peak_mb;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Print(const char* what, const Figure& f, double payload_mb) {
  std::printf("%-44s payload %5.1f MB  wall median %7.1f ms  peak added median %6.1f MB (%.2f x payload; max %.1f MB)\n",
              what, payload_mb, Median(f.ms), Median(f.peak_mb), Median(f.peak_mb) / payload_mb,
              *std::max_element(f.peak_mb.begin(), f.peak_mb.end()));
}

template <typename F>
Figure Measure(int rounds, F&& call) {
  Figure f;
  for (int i = 0; i < rounds; ++i) {
    ResetPeak();
    const long base = StatusKB("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    call();
    const auto t1 = std::chrono::steady_clock::now();
    const long peak = StatusKB("VmHWM");
    f.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    f.peak_mb.push_back(static_cast<double>(peak - base) / 1024.0);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double image_mb = 20, describe_mb = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--image-mb") image_mb = std::atof(argv[i + 1]);
    if (a == "--describe-mb") describe_mb = std::atof(argv[i + 1]);
  }
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const size_t image_bytes = static_cast<size_t>(image_mb * 1e6);
  const size_t describe_bytes = static_cast<size_t>(describe_mb * 1e6);

  // The vendors, in a child of their own.
  int ports[2], stop[2];
  if (::pipe(ports) != 0 || ::pipe(stop) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ports[0]);
    ::close(stop[1]);
    media::testing::FakeMedia fake("sk-bench");
    fake.SetImages({std::make_shared<const std::string>(Payload(image_bytes, 1))});
    providers::testing::FakeVendor vision;
    vision.SetResponder([](const providers::testing::RecordedRequest&) {
      namespace ev = providers::testing::openai_events;
      return providers::testing::Reply::Stream().Data(ev::Content("ok")).Data(ev::Finish("stop")).Done();
    });
    const int p[2] = {fake.vendor().port(), vision.port()};
    if (::write(ports[1], p, sizeof p) != sizeof p) _exit(1);
    char c;
    while (::read(stop[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  ::close(ports[1]);
  ::close(stop[0]);
  int p[2];
  if (::read(ports[0], p, sizeof p) != sizeof p) return 1;
  const std::string media_url = fmt::format("http://127.0.0.1:{}", p[0]);
  const std::string vision_url = fmt::format("http://127.0.0.1:{}/v1", p[1]);

  media::RegisterVendors();
  providers::RegisterAll();
  const fs::path dir = fs::temp_directory_path() / fmt::format("media-bench-{}", ::getpid());
  fs::create_directories(dir);

  media::ProviderCfg pc;
  pc.api_key = "sk-bench";
  pc.base_url = media_url;
  pc.timeout_seconds = 120;
  tools::media::ImageGenerateTool gen;
  for (const char* vendor : {"minimax", "openai"}) {
    auto provider = media::BuildImageGen(vendor, pc);
    if (!provider) {
      std::fprintf(stderr, "%s\n", provider.error().Text().c_str());
      return 1;
    }
    tools::ExecEnv env;
    env.cwd = dir.string();
    env.image_gen = *provider;
    bool ok = true;
    const Figure f = Measure(rounds, [&] {
      auto r = gen.Execute(kit::Context::Background(), R"({"prompt":"bench"})", env);
      ok = ok && r && !r->is_error;
      if (r && r->is_error) std::fprintf(stderr, "%s\n", r->Text().c_str());
    });
    if (!ok) return 1;
    Print(fmt::format("image_generate → save ({})", std::string(vendor) == "minimax" ? "download" : "inline Base64")
              .c_str(),
          f, image_bytes / 1e6);
  }

  // describe_image: the file read, handed to the vision call, encoded into
  // the provider's request and sent.
  const std::string file = (dir / "shot.png").string();
  {
    std::ofstream out(file, std::ios::binary);
    const std::string bytes = Payload(describe_bytes, 2);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  config::Config cfg;
  config::ProviderConfig prov;
  prov.name = "v";
  prov.type = "openai_chat";
  prov.base_url = vision_url;
  prov.api_key = "sk-bench";
  prov.models = {"vision-x"};
  cfg.providers = {prov};
  cfg.vision_model.provider = "v";
  cfg.vision_model.model = "vision-x";
  llm::Registry registry = llm::NewRegistry(cfg.providers, "v");
  agent::OneShotEnv one{&registry, &cfg, "v", "vision-x", "bench", ""};
  tools::ExecEnv env;
  env.cwd = dir.string();
  env.vision_model_llm = [&](const kit::Context& ctx, const tools::CompletionRequest& req) {
    return agent::CallVisionModelLLM(ctx, one, req.system, req.user, req.images, req.max_tokens);
  };
  tools::media::DescribeImageTool describe(tools::media::NewDescribeImageHTTPClient());
  bool ok = true;
  const Figure f = Measure(rounds, [&] {
    auto r = describe.Execute(kit::Context::Background(), R"({"path":"shot.png","intent":"bench"})", env);
    ok = ok && r && !r->is_error;
    if (r && r->is_error) std::fprintf(stderr, "%s\n", r->Text().c_str());
  });
  if (!ok) return 1;
  Print("describe_image → vision request (read, encode, send)", f, describe_bytes / 1e6);

  ::close(stop[1]);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
