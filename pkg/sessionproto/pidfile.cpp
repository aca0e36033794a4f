#include "pkg/sessionproto/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/platform/env.h"
#include "pkg/platform/system.h"

namespace pelmo::sessionproto {

namespace {

// A pid file is a few lines; anything much larger is not one.
constexpr off_t kMaxPIDFileBytes = 64 << 10;

}  // namespace

std::string EncodePIDFile(const PIDFile& rec) {
  nlohmann::ordered_json j;
  j["pid"] = rec.pid;
  j["port"] = rec.port;
  j["started_at"] = rec.started_at;
  j["base_dir"] = rec.base_dir;
  j["token"] = rec.token;
  if (!rec.pid_ns.empty()) j["pid_ns"] = rec.pid_ns;
  return jsonkit::Dump(j, 2);
}

errs::Result<PIDFile> DecodePIDFile(std::string_view text) {
  auto j = jsonkit::Parse<nlohmann::json>(text);
  if (!j) return errs::Fail("pid file is not valid JSON: " + j.error());
  if (!j->is_object()) return errs::Fail("not a JSON object");
  // A field of the wrong type makes the file unreadable: it is not ours, and
  // a zero port or pid taken from it would send the launcher astray.
  auto rec = jsonkit::Read<PIDFile>(*j, [](jsonkit::Reader<nlohmann::json>& r, PIDFile& v) {
    if (!r.Object()) return;
    r.Get("pid", v.pid);
    r.Get("port", v.port);
    r.Get("started_at", v.started_at);
    r.Get("base_dir", v.base_dir);
    r.Get("token", v.token);
    r.Get("pid_ns", v.pid_ns);
  });
  if (!rec) return errs::Fail(rec.error().Text());
  return *rec;
}

bool PidSeenHere(const PIDFile& rec) {
  if (rec.pid_ns.empty()) return true;
  const std::string ours = platform::PidNamespace();
  return ours.empty() || ours == rec.pid_ns;
}

errs::Result<PIDFile> ReadPIDFile(const std::string& path) {
  platform::ReadLimits limits;
  limits.max_bytes = kMaxPIDFileBytes;
  limits.follow_links = false;
  // Only the user's daemon writes it; one of another account's (or one
  // others may rewrite) is nothing of ours, whatever it says.
  limits.owned_by_us = true;
  auto read = platform::RealEnv().ReadBounded(path, limits);
  if (!read) {
    const errs::Error& e = read.error();
    if (errs::Is(e, platform::kLinkRefused)) return errs::Fail(errs::Errorf("read {}: a symbolic link, not a pid file", path));
    if (errs::Is(e, platform::kNotRegularFile)) return errs::Fail(errs::Errorf("read {}: not a regular file", path));
    if (errs::Is(e, platform::kFileTooLarge)) return errs::Fail(errs::Errorf("read {}: pid file too large", path));
    if (errs::Is(e, platform::kNotOurs)) return errs::Fail(errs::Error::Wrap("read " + path, e));
    return errs::Fail(e);
  }
  if (!*read) return errs::Fail(errs::Errorf("read {}: {}", path, std::strerror(ENOENT)));
  const std::string& text = (*read)->data;
  auto rec = DecodePIDFile(text);
  if (!rec) return errs::Fail(errs::Error::Wrap("decode " + path, rec.error()));
  return rec;
}

}  // namespace pelmo::sessionproto
