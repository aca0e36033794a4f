/*
 * Maps a server entry to one file path and moves its tool list to and from that file. Saving and
 * loading both build the path from the cleaned name and a hash of how the server is started, so an
 * edited command, argument or environment value leads to another file and reads as a miss. Only
 * the "tools" member is read back; the other members are written but not checked on load. The list
 * itself is turned to and from JSON by EncodeTools and DecodeTools.
 */
#include "pkg/mcp/tool_cache.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/mcp/wire.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::mcp {

using nlohmann::ordered_json;

namespace {
// A server's tool list with its schemas; a file past this is not one of ours.
constexpr int64_t kMaxCacheFileBytes = 16 << 20;
}  // namespace

std::string CacheKey(const ServerSpec& spec) {
  // The zero byte after every piece keeps ("ab","c") and ("a","bc") apart.
  std::string fed;
  auto feed = [&](std::string_view s) {
    fed.append(s);
    fed.push_back('\0');
  };
  feed(spec.command);
  for (const auto& a : spec.args) feed(a);
  for (const auto& [k, v] : spec.env) {  // std::map: ascending byte order
    feed(k);
    feed(v);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(fed.data(), fed.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Eight bytes give sixteen digits, high half first: the byte 0xA7 becomes "a7".
  for (unsigned i = 0; i < 8 && i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string SanitizeName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    auto r = textutil::DecodeRune(name);
    char c = name[0];
    // Width 1 also covers a stray byte such as 0xFF, which the ASCII ranges then turn into '_'. A
    // three-byte character is consumed whole and gives a single '_'.
    bool keep = r.width == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_');
    out.push_back(keep ? c : '_');
    name.remove_prefix(r.width);
  }
  return out.empty() ? "server" : out;
}

std::string CacheFilePath(const std::string& dir, const ServerSpec& spec) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + SanitizeName(spec.name) + "_" + CacheKey(spec) + ".json";
}

std::optional<std::vector<Tool>> LoadCachedTools(const std::string& dir, const ServerSpec& spec,
                                                 platform::Env& env) {
  if (dir.empty()) return std::nullopt;
  auto read = env.ReadBounded(CacheFilePath(dir, spec), {.max_bytes = kMaxCacheFileBytes, .follow_links = false});
  if (!read || !*read) return std::nullopt;
  auto doc = jsonkit::ParseOrDiscarded<ordered_json>((*read)->data);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("tools");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  auto tools = DecodeTools(*it);
  // DecodeTools drops nameless entries, so a file holding nothing but those is a miss too.
  if (!tools || tools->empty()) return std::nullopt;
  return std::move(*tools);
}

errs::Status SaveCachedTools(const std::string& dir, const std::vector<Tool>& tools, const ServerSpec& spec,
                             platform::Env& env) {
  if (dir.empty() || tools.empty()) return {};
  // The lists name what the user's servers can do, and with their commands
  // and arguments: the user's state, kept like the rest of it.
  if (auto made = env.EnsurePrivateDir(dir); !made) return made;
  // Members keep their insertion order, so the file starts with "server". The environment is not
  // written; it shows only through the hash in the file name.
  ordered_json doc = ordered_json::object();
  doc["server"] = spec.name;
  doc["command"] = spec.command;
  doc["args"] = spec.args.empty() ? ordered_json(nullptr) : ordered_json(spec.args);
  doc["tools"] = EncodeTools(tools);
  std::string text = jsonkit::Dump(doc, 2);
  return env.WriteFileAtomic(CacheFilePath(dir, spec), text, 0600);
}

}  // namespace pelmo::mcp
