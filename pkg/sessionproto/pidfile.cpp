#include "pkg/sessionproto/pidfile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelmo::sessionproto {

namespace {

// A pid file is a few lines; anything much larger is not one.
constexpr off_t kMaxPIDFileBytes = 64 << 10;

// One field: absent or null leaves out unchanged; the wrong type is an error.
template <typename T>
errs::Status Field(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return errs::Fail(errs::Errorf("pid file field \"{}\": want a string", key));
  } else {
    if (!it->is_number_integer()) return errs::Fail(errs::Errorf("pid file field \"{}\": want an integer", key));
  }
  out = it->get<T>();
  return {};
}

}  // namespace

std::string EncodePIDFile(const PIDFile& rec) {
  nlohmann::ordered_json j;
  j["pid"] = rec.pid;
  j["port"] = rec.port;
  j["started_at"] = rec.started_at;
  j["base_dir"] = rec.base_dir;
  j["token"] = rec.token;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

errs::Result<PIDFile> DecodePIDFile(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return errs::Fail("pid file is not valid JSON");
  if (!j.is_object()) return errs::Fail("pid file is not a JSON object");
  PIDFile rec;
  for (auto st : {Field(j, "pid", rec.pid), Field(j, "port", rec.port), Field(j, "started_at", rec.started_at),
                  Field(j, "base_dir", rec.base_dir), Field(j, "token", rec.token)}) {
    if (!st) return errs::Fail(st.error());
  }
  return rec;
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

errs::Result<std::string> NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return errs::Fail("random token: generator failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

bool TokenEqual(std::string_view expected, std::string_view got) {
  if (expected.empty()) return false;
  // The length of a token is no secret (always 64 digits); its contents are.
  if (expected.size() != got.size()) return false;
  return CRYPTO_memcmp(expected.data(), got.data(), expected.size()) == 0;
}

std::string BearerValue(std::string_view token) { return std::string(kAuthScheme) + std::string(token); }

std::string_view TokenFromBearer(std::string_view value) {
  constexpr std::string_view scheme = kAuthScheme;
  if (value.size() <= scheme.size() || strncasecmp(value.data(), scheme.data(), scheme.size()) != 0) return {};
  value.remove_prefix(scheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace pelmo::sessionproto
