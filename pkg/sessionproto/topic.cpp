#include "pkg/sessionproto/topic.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "pkg/textutil/utf8.h"

namespace pelmo::sessionproto {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // Elements kept so far; ".." stays only where nothing is left to remove
  // (a relative path climbing above its start).
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string TopicID(std::string_view path) {
  if (path.empty()) return "";
  std::string text = textutil::ToLower(CleanPath(path));
  std::replace(text.begin(), text.end(), '\\', '/');

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over a buffer in memory fails only with a broken libcrypto. The
  // empty id then makes the client refuse to connect, rather than mixing
  // this directory's turns into a shared made-up topic.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(16);
  for (int k = 0; k < 8; ++k) {
    id += kHex[digest[k] >> 4];
    id += kHex[digest[k] & 0xF];
  }
  return id;
}

bool ValidTopicID(std::string_view id) {
  if (id.size() != 16) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace pelmo::sessionproto
