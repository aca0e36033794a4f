// workloom's command-line round trip as leader mode pays it: each call is a
// process of the tool that sends one request to the running service. Builds
// a 1,000-task tree (one root, 20 groups, the rest below them) with create,
// then times status changes and whole-tree queries of that tree.
//
//   workloom_bench --workloom build-bench/cmd/pelmo/workloom [--tasks N] [--statuses N] [--queries N]
//
// Prints per verb: calls, median, p90 and max wall time of the whole process,
// beside the start of /bin/true as the machine's baseline.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/kit/context.h"
#include "pkg/platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace platform = pelmo::platform;

// A tree of `tasks` counts its root, so the default makes one root and 999 tasks below it.
struct Options {
  std::string bin;
  int tasks = 1000;
  int statuses = 200;
  int queries = 50;
};

// Takes the samples by value, so sorting leaves the caller's vector in call order. Without samples
// it prints no row.
void Report(const char* verb, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // The sample at rank q * size, with no interpolation: of 200 samples the median is index 100 and
  // p90 index 180. The min keeps the index inside the vector.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%-22s calls=%-5zu median=%7.2f ms  p90=%7.2f ms  max=%7.2f ms\n", verb, ms.size(), at(0.5), at(0.9),
              ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read as name and value pairs: an unknown name is skipped together with its
  // value, and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--workloom") o.bin = argv[i + 1];
    else if (a == "--tasks") o.tasks = std::atoi(argv[i + 1]);
    else if (a == "--statuses") o.statuses = std::atoi(argv[i + 1]);
    else if (a == "--queries") o.queries = std::atoi(argv[i + 1]);
  }
  if (o.bin.empty()) {
    std::fprintf(stderr, "usage: workloom_bench --workloom PATH [--tasks N] [--statuses N] [--queries N]\n");
    return 2;
  }
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/workloom-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  platform::SpawnOptions so;
  // Port 0 lets the system pick a free port; the address actually used is read from the service's
  // first line below.
  so.argv = {o.bin, "serve", "--dir", dir + "/data", "--listen", "127.0.0.1:0"};
  so.env_overrides = {{"WORKLOOM_TOKEN", "bench-token"}};
  so.out = platform::Stdio::Pipe();
  so.err = platform::Stdio::Inherit();
  auto serve = platform::Spawn(so);
  if (!serve) {
    std::fprintf(stderr, "start serve: %s\n", serve.error().Text().c_str());
    return 1;
  }
  std::string line;
  // The line may arrive in several reads, so they are joined until a newline is in. Each wait for
  // more lasts at most 20 s; a timeout or end of output ends the bench.
  while (line.find('\n') == std::string::npos) {
    pollfd p{(*serve)->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return 1;
    char buf[256];
    const ssize_t n = ::read((*serve)->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return 1;
    line.append(buf, static_cast<size_t>(n));
  }
  const std::string prefix = "workloom serving ";
  // The address is the word after the prefix, up to the next space.
  const std::string server = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());

  // Runs one client process and adds its time, from before the start until Run returns, to `into`.
  // A failed call ends the whole bench, so no failure gets into the printed figures.
  auto run = [&](std::vector<std::string> args, std::vector<double>& into) -> std::string {
    platform::Command cmd;
    cmd.argv = {o.bin, "--server", server};
    cmd.env_overrides = {{"WORKLOOM_TOKEN", "bench-token"}};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    const auto t0 = Clock::now();
    auto r = platform::Run(pelmo::kit::Context::Background(), cmd);
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || !r->Success()) {
      std::fprintf(stderr, "workloom %s failed: %s\n", args[0].c_str(), r ? r->err.c_str() : r.error().Text().c_str());
      std::exit(1);
    }
    return r->out;
  };
  // Reads the first "id" in the answer: 5 is the length of the quoted key with its colon, and
  // atoll stops at the first character after the digits.
  auto id_of = [](const std::string& json) {
    const size_t at = json.find("\"id\":");
    return std::atoll(json.c_str() + at + 5);
  };

  // What any process start costs on this machine right now, for scale.
  std::vector<double> spawn_ms;
  for (int i = 0; i < 100; ++i) {
    platform::Command cmd;
    cmd.argv = {"/bin/true"};
    const auto t0 = Clock::now();
    (void)platform::Run(pelmo::kit::Context::Background(), cmd);
    spawn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  std::vector<double> create_ms, status_ms, query_ms, query_open_ms;
  std::vector<long long> ids;
  // The root's own creation is a sample too, so create reports as many calls as there are tasks.
  const long long root = id_of(run({"create", "bench root", "--format", "json"}, create_ms));
  ids.push_back(root);
  std::vector<long long> groups;
  for (int i = 1; i < o.tasks; ++i) {
    std::vector<std::string> args = {"create", fmt::format("task {}", i), "--format", "json"};
    // Tasks 1 to 20 go below the root and become the groups; later ones are dealt round them, so
    // task 21 goes to groups[1] and task 40 to groups[0].
    const long long parent = groups.size() < 20 ? root : groups[static_cast<size_t>(i) % groups.size()];
    args.insert(args.end(), {"--parent", std::to_string(parent), "--desc", "a task of the benchmark tree",
                             "--extra", fmt::format("purpose=measure,deliverable=d{}.md,depends_on={},{}", i,
                                                    ids.back(), root)});
    const long long id = id_of(run(args, create_ms));
    if (groups.size() < 20) groups.push_back(id);
    ids.push_back(id);
  }
  const char* words[] = {"in_progress", "done", "failed", "skipped"};
  for (int i = 0; i < o.statuses; ++i) {
    // The 1 + keeps the root out. Steps of 7 spread the changes: with 999 tasks below the root,
    // calls 0, 1 and 143 take ids[1], ids[8] and ids[3], and 200 calls meet 200 different tasks.
    const long long id = ids[1 + static_cast<size_t>(i * 7) % (ids.size() - 1)];
    run({"status", std::to_string(id), words[i % 4], "--format", "json", "--note", "bench"}, status_ms);
  }
  size_t bytes = 0;
  for (int i = 0; i < o.queries; ++i) {
    // Only the size of the last full answer is kept, for the label of the report. The two kinds of
    // query alternate, so both are timed over the same stretch.
    bytes = run({"query", "--format", "json", "--node", std::to_string(root)}, query_ms).size();
    run({"query", "--format", "json", "--node", std::to_string(root), "--exclude-status", "done"}, query_open_ms);
  }

  std::printf("workloom CLI round trip, %d-task tree (whole processes, wall time)\n", o.tasks);
  Report("/bin/true (baseline)", spawn_ms);
  Report("create", create_ms);
  Report("status", status_ms);
  Report(fmt::format("query (all, {} KiB)", bytes / 1024).c_str(), query_ms);
  Report("query --exclude-status", query_open_ms);

  (*serve)->Terminate(std::chrono::seconds(2));
  // Comes after Terminate, because the service keeps its data below this folder.
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
