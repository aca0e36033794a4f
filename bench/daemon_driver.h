// The history daemon driven from outside, for the benchmark programs:
// starting mnemor on a fresh home, finding its port and token in the pid
// file, health checks and one-frame exchanges.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/kit/context.h"
#include "pkg/netkit/test_client.h"
#include "pkg/netkit/websocket.h"
#include "pkg/platform/process.h"

namespace pelmo::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The port of the pid file once it names pid; 0 while it does not.
inline int PublishedPort(const fs::path& pid_file, pid_t pid) {
  try {
    const auto j = nlohmann::json::parse(Slurp(pid_file));
    if (j.at("pid").get<pid_t>() != pid) return 0;
    return j.at("port").get<int>();
  } catch (const std::exception&) {
    return 0;
  }
}

inline bool Healthy(int port) {
  pelmo::netkit::testing::RawClient c(port);
  if (!c.connected()) return false;
  c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  return pelmo::netkit::testing::StatusOf(c.ReadUntilClose(std::chrono::seconds(2))) == 200;
}

// A kB figure of /proc/<pid>/status ("VmHWM", "VmRSS").
inline long StatusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct Daemon {
  std::unique_ptr<pelmo::platform::Process> proc;
  int port = 0;
  std::string token;  // from the pid file; empty for a daemon without one
};

// The token of the pid file, or "".
inline std::string PublishedToken(const fs::path& pid_file) {
  try {
    const auto j = nlohmann::json::parse(Slurp(pid_file));
    auto it = j.find("token");
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

// The handshake fields that present the daemon's token.
inline std::vector<std::pair<std::string, std::string>> AuthHeaders(const Daemon& d) {
  if (d.token.empty()) return {};
  return {{"Authorization", "Bearer " + d.token}};
}

// Starts mnemor with a fresh home; prefix (a wrapper such as prlimit) goes
// before the program.
inline Daemon StartDaemon(const std::string& bin, const fs::path& home, Clock::time_point* healthy_at,
                          const std::vector<std::string>& prefix = {}) {
  Daemon d;
  const fs::path pid_file = home / ".pelmo" / "mnemor.pid";
  pelmo::platform::SpawnOptions o;
  o.argv = prefix;
  for (const std::string& a : {bin, std::string("--pid-file"), pid_file.string(), std::string("-idle-timeout"),
                               std::string("0")}) {
    o.argv.push_back(a);
  }
  o.env_overrides = {{"HOME", home.string()}};
  auto p = pelmo::platform::Spawn(o);
  if (!p) {
    std::fprintf(stderr, "daemon_bench: start %s: %s\n", bin.c_str(), p.error().Text().c_str());
    return d;
  }
  d.proc = std::move(*p);
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < give_up) {
    if (d.port == 0) d.port = PublishedPort(pid_file, d.proc->pid());
    if (d.port != 0 && Healthy(d.port)) {
      if (healthy_at) *healthy_at = Clock::now();
      d.token = PublishedToken(pid_file);
      return d;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::fprintf(stderr, "daemon_bench: mnemor did not become healthy within 10 s\n");
  d.proc->Terminate(std::chrono::seconds(1));
  d.proc.reset();
  return d;
}

inline std::string Ask(pelmo::netkit::WebSocket& ws, const std::string& frame) {
  if (!ws.SendText(pelmo::kit::Context(), frame)) return "";
  auto r = ws.Read(pelmo::kit::Context());
  return r ? r->data : "";
}

}  // namespace pelmo::bench
