// The version manifest of the self-update: the record the update server
// publishes, how it is fetched, which entry belongs to this build and how
// two version texts are ordered.
//
// Where a manifest may come from is narrow on purpose: only https://, or
// http:// to this machine's loopback (a local mirror, the tests), and the
// address is never taken from a project's own settings (the caller passes
// the user's). A manifest is small: its body is capped, and a longer one is
// refused rather than cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::selfupdate {

// One platform's build.
struct PlatformEntry {
  std::string url{};       // the ZIP package; required
  std::string filename{};  // the main program inside the package and beside the executable; empty: kMainProgram
  std::string version{};   // compared with the running version
  std::string sha256{};    // hexadecimal digest of the package, any letter case
};

struct Manifest {
  std::string version;  // of the release as a whole; informative
  std::string notes;    // shown to the user
  // Platform key to its entry; nullopt where the manifest has null.
  std::map<std::string, std::optional<PlatformEntry>> platforms;
};

// The key of this build's platform ("linux_amd64").
std::string_view PlatformKey();
// The main program's name in a package when the entry names none.
inline constexpr std::string_view kMainProgram = "pelmo";

// Bytes of a manifest body accepted; a longer body is an error.
inline constexpr int64_t kMaxManifestBytes = int64_t{1} << 20;

// The fetch's whole exchange.
inline constexpr std::chrono::seconds kManifestTimeout{30};

// Fetches and decodes the manifest at url. Errors (texts as shown):
//   "未配置升级清单地址（upgrade.manifest_url）"   url is empty: no update server is built in
//   the address policy's error                     see CheckAddress
//   "拉取升级清单失败: <cause>"                     transport failure, time limit included
//   "拉取升级清单失败: HTTP <status>"               any status but 200
//   "拉取升级清单失败: 清单超过 1048576 字节"        the body is longer than kMaxManifestBytes
//   "解析升级清单失败: <cause>"                     not a manifest (bad JSON, a member of the wrong type)
// Safe for concurrent use.
errs::Result<Manifest> FetchManifest(const kit::Context& ctx, const std::string& url);

// Decodes a manifest body; the error is the decoder's text (without the
// "解析升级清单失败" prefix). Members it does not know are ignored.
errs::Result<Manifest> ParseManifest(std::string_view body);

// This build's entry: "升级清单里没有本平台 \"<key>\" 的构建" when it is absent
// or null, "升级清单 \"<key>\" 缺少下载地址" when its url is empty.
errs::Result<PlatformEntry> EntryForHost(const Manifest& m);

// -1 when a is older than b, 0 when equal, 1 when newer. Surrounding white
// space and one leading lower-case "v" are ignored; dotted parts compare as
// numbers when both are whole decimal numbers within 64 bits, else as bytes;
// a missing part counts as "0".
int CompareVersions(std::string_view a, std::string_view b);

// True when the running version is a development build (empty or exactly
// "dev").
bool IsDevVersion(std::string_view running);

// Whether the entry should replace the running version: always for a
// development build, else when the entry's version is newer.
bool IsNewer(const PlatformEntry& entry, std::string_view running);

// The running version as shown: "dev" for an empty one.
std::string DisplayVersion(std::string_view version);

// Whether an update may be fetched from url: https://, or http:// whose host
// is a loopback name or address ("localhost", 127.0.0.0/8, [::1]). Every
// other address (another scheme, plain http to anywhere else, user
// information in the address) is refused with
// "拒绝升级地址 <address>：只接受 https://（http:// 仅限本机回环地址）", the
// address shown without its query or user information.
errs::Status CheckAddress(std::string_view url);

// url without user information, query and fragment: for messages, since a
// signed download address carries its credential in the query.
std::string RedactAddress(std::string_view url);

}  // namespace pelmo::selfupdate
