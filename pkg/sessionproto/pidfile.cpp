#include "pkg/sessionproto/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"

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
  });
  if (!rec) return errs::Fail(rec.error().Text());
  return *rec;
}

errs::Result<PIDFile> ReadPIDFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return errs::Fail(errs::Errorf("read {}: a symbolic link, not a pid file", path));
    return errs::Fail(errs::Errorf("read {}: {}", path, std::strerror(err)));
  }
  std::string text;
  struct stat st {};
  errs::Status status;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    status = errs::Fail(errs::Errorf("read {}: not a regular file", path));
  } else if (st.st_size > kMaxPIDFileBytes) {
    status = errs::Fail(errs::Errorf("read {}: pid file too large", path));
  } else {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = errs::Fail(errs::Errorf("read {}: {}", path, std::strerror(errno)));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The file may grow between fstat and here.
      if (text.size() > static_cast<size_t>(kMaxPIDFileBytes)) {
        status = errs::Fail(errs::Errorf("read {}: pid file too large", path));
        break;
      }
    }
  }
  ::close(fd);
  if (!status) return errs::Fail(status.error());
  auto rec = DecodePIDFile(text);
  if (!rec) return errs::Fail(errs::Error::Wrap("decode " + path, rec.error()));
  return rec;
}

}  // namespace pelmo::sessionproto
