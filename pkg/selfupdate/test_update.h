// Test helpers: ZIP packages written with libzip, a loopback update server
// and the state of an installation directory.
#pragma once

#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "pkg/httpclient/test_server.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::selfupdate::testing {

// name in the archive, content (a name ending in "/" is a directory)
using Files = std::vector<std::pair<std::string, std::string>>;

// Writes a ZIP archive of files (deflated) to path. modes gives an entry the
// Unix file type and permissions an archiver records for it (a link, a
// device), by name; the others carry libzip's defaults.
inline bool WriteZip(const std::string& path, const Files& files,
                     const std::map<std::string, uint32_t>& modes = {}) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return false;
  for (const auto& [name, content] : files) {
    if (!name.empty() && name.back() == '/') {
      if (zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return zip_discard(z), false;
      continue;
    }
    // libzip reads the buffer at zip_close: keep a copy alive until then.
    void* copy = std::malloc(content.size() + 1);
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), /*freep=*/1);
    if (src == nullptr) return zip_discard(z), false;
    const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return zip_discard(z), false;
    }
    if (auto mode = modes.find(name); mode != modes.end() &&
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                          mode->second << 16) != 0) {
      return zip_discard(z), false;
    }
  }
  return zip_close(z) == 0;
}

inline std::string ZipBytes(const Files& files) {
  testkit::TempDir scratch("zip");
  const std::string path = scratch / "p.zip";
  EXPECT_TRUE(WriteZip(path, files));
  return testkit::ReadFile(path);
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A loopback server of fixed documents by path; any other path is a 404.
// Counts the requests of each path.
class UpdateServer {
 public:
  UpdateServer()
      : server_([this](httpclient::testing::TestConn& c) {
          while (auto req = c.ReadRequest()) {
            std::string body;
            int status = 404;
            {
              std::lock_guard<std::mutex> lock(mu_);
              ++hits_[req->target];
              if (auto it = docs_.find(req->target); it != docs_.end()) {
                status = 200;
                body = it->second;
              }
            }
            if (!c.Send(httpclient::testing::Response(status, {}, body))) return;
          }
        }) {}

  void Put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    docs_[path] = std::move(body);
  }
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[path];
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> docs_;
  std::map<std::string, int> hits_;
  httpclient::testing::TestServer server_;
};

// Every entry of dir (recursively, relative names) with its content; a
// directory as "<name>/".
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = testkit::ReadFile(e.path().string());
    }
  }
  return out;
}

}  // namespace pelmo::selfupdate::testing
