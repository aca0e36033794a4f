/*
 * Reads the update manifest and decides which build suits this host and whether it is newer than
 * the running one. FetchManifest checks the address, downloads a size-limited body through
 * OpenChecked and passes it to ParseManifest; EntryForHost then picks the entry under PlatformKey,
 * and IsNewer weighs its version against the running one. CheckAddress holds the address rule,
 * which OpenChecked applies again at every hop. It and RedactAddress share SplitURL, so what is
 * refused and what is shown in the refusal come from the same split.
 */
#include "pkg/selfupdate/manifest.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "pkg/selfupdate/fetch.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/netkit/loopback.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::selfupdate {
namespace {

using J = nlohmann::ordered_json;
using Reader = jsonkit::Reader<J>;

void DecodeEntry(Reader& r, PlatformEntry& e) {
  if (!r.Object()) return;
  r.Get("url", e.url);
  r.Get("filename", e.filename);
  r.Get("version", e.version);
  r.Get("sha256", e.sha256);
}

void DecodeManifest(Reader& r, Manifest& m) {
  if (!r.Object()) return;
  r.Get("version", m.version);
  r.Get("notes", m.notes);
  r.Field("platforms", [&](Reader& platforms) {
    platforms.Each([&](const std::string& key, Reader& field) {
      // The slot is made before the null test, so a platform listed as null stays in the map
      // without an entry; EntryForHost treats it like a missing one.
      auto& slot = m.platforms[key];
      if (field.value().is_null()) return;
      DecodeEntry(field, slot.emplace());
    });
  });
}

// Gives at least one part, and empty parts are kept: "1..2" becomes "1", "", "2". The parts are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A whole decimal number: an optional sign, then digits, within int64.
std::optional<int64_t> WholeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Only digits may follow the sign. Without this test "+-5" would pass, as from_chars accepts the
  // "-5" left once the plus is gone.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // With the sign in place, so the most negative value still fits.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // A number beyond int64 gives no value, which makes CompareVersions compare that part as text.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view NormalizeVersion(std::string_view v) {
  // Trimmed first, so that the "v" of " v1.2" is at the front when it is looked for.
  v = textutil::TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

// The parts of an absolute URL this policy looks at.
struct URLParts {
  std::string scheme;     // lower case
  std::string authority;  // user information included
  std::string rest;       // path onwards, query and fragment cut
};

std::optional<URLParts> SplitURL(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URLParts p;
  p.scheme = textutil::ToLowerASCII(url.substr(0, colon));
  std::string_view tail = url.substr(colon + 3);
  size_t end = tail.find_first_of("/?#");
  p.authority = std::string(tail.substr(0, end));
  if (end != std::string_view::npos) {
    std::string_view rest = tail.substr(end);
    rest = rest.substr(0, rest.find_first_of("?#"));
    p.rest = std::string(rest);
  }
  return p;
}

errs::Error AddressRefused(std::string_view url) {
  return errs::Errorf("拒绝升级地址 {}：只接受 https://（http:// 仅限本机回环地址）", RedactAddress(url));
}

}  // namespace

// Fixed when the program is built, so it names the build's target. EntryForHost looks it up as is,
// so the manifest's keys must be spelled exactly like this.
std::string_view PlatformKey() {
#if defined(__aarch64__)
  return "linux_arm64";
#else
  return "linux_amd64";
#endif
}

std::string RedactAddress(std::string_view url) {
  auto p = SplitURL(url);
  // Text that does not split may still carry a password or a token, so it is cut as well:
  // "u:p@h/x?t=1" is shown as "h/x".
  if (!p) {
    std::string_view cut = url.substr(0, url.find_first_of("?#"));
    size_t at = cut.rfind('@');
    return std::string(at == std::string_view::npos ? cut : cut.substr(at + 1));
  }
  std::string_view authority = p->authority;
  // The last '@' counts, so user information that itself contains one is dropped whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return p->scheme + "://" + std::string(authority) + p->rest;
}

errs::Status CheckAddress(std::string_view url) {
  auto p = SplitURL(url);
  if (!p || p->authority.empty()) return errs::Fail(AddressRefused(url));
  // User information makes the host hard to read at a glance
  // ("http://127.0.0.1@elsewhere/") and an update address has no use for it.
  if (p->authority.find('@') != std::string::npos) return errs::Fail(AddressRefused(url));
  if (p->scheme == "https") return {};
  if (p->scheme == "http" && netkit::IsLoopbackHost(p->authority)) return {};
  return errs::Fail(AddressRefused(url));
}

errs::Result<Manifest> ParseManifest(std::string_view body) {
  auto m = jsonkit::DecodeText<Manifest>(body, [](Reader& r, Manifest& out) { DecodeManifest(r, out); });
  if (!m) return errs::Fail(m.error());
  return std::move(*m);
}

errs::Result<Manifest> FetchManifest(const kit::Context& ctx, const std::string& url) {
  if (url.empty()) return errs::Fail("未配置升级清单地址（upgrade.manifest_url）");
  // OpenChecked repeats this check, but its errors get the download prefix below; checking here
  // reports a refused configured address in its own words.
  if (auto ok = CheckAddress(url); !ok) return errs::Fail(ok.error());
  // One byte above the cap is allowed through, so a manifest of exactly the cap is accepted while
  // a longer one shows itself. The excess may surface on opening, while reading or in the body's
  // size, and all three give the same message.
  auto stream = detail::OpenChecked(ctx, url, std::chrono::duration_cast<std::chrono::milliseconds>(kManifestTimeout),
                                    kMaxManifestBytes + 1);
  const auto too_large = [] { return errs::Fail(errs::Errorf("拉取升级清单失败: 清单超过 {} 字节", kMaxManifestBytes)); };
  if (!stream && errs::Is(stream.error(), httpclient::kResponseTooLarge)) return too_large();
  if (!stream) return errs::Fail(errs::Error::Wrap("拉取升级清单失败", stream.error()));
  if ((*stream)->status() != 200) return errs::Fail(errs::Errorf("拉取升级清单失败: HTTP {}", (*stream)->status()));
  auto body = (*stream)->ReadUpTo(static_cast<size_t>(kMaxManifestBytes) + 1);
  if (!body && errs::Is(body.error(), httpclient::kResponseTooLarge)) return too_large();
  if (!body) return errs::Fail(errs::Error::Wrap("拉取升级清单失败", body.error()));
  // Refused whole: a manifest cut at the cap could still parse as another one.
  if (static_cast<int64_t>(body->size()) > kMaxManifestBytes) return too_large();
  auto m = ParseManifest(*body);
  if (!m) return errs::Fail(errs::Error::Wrap("解析升级清单失败", m.error()));
  return m;
}

errs::Result<PlatformEntry> EntryForHost(const Manifest& m) {
  const std::string key(PlatformKey());
  auto it = m.platforms.find(key);
  if (it == m.platforms.end() || !it->second) {
    return errs::Fail(errs::Errorf("升级清单里没有本平台 {} 的构建", textutil::Quote(key)));
  }
  if (it->second->url.empty()) return errs::Fail(errs::Errorf("升级清单 {} 缺少下载地址", textutil::Quote(key)));
  // Returned as a copy, so the entry does not depend on the manifest staying alive.
  return *it->second;
}

// Compares part by part and gives -1, 0 or 1. For "v1.10" and "1.9.3" the first parts tie, then 10
// beats 9 as numbers, where text order would say the opposite. Missing parts count as "0", so
// "1.2" equals "1.2.0".
int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = SplitDots(NormalizeVersion(a));
  auto pb = SplitDots(NormalizeVersion(b));
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view x = i < pa.size() ? pa[i] : "0";
    std::string_view y = i < pb.size() ? pb[i] : "0";
    auto nx = WholeNumber(x), ny = WholeNumber(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
      continue;
    }
    // Reached when either part is not a whole number: both are then compared as text, and equal
    // ones leave the decision to the next part.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsDevVersion(std::string_view running) { return running.empty() || running == "dev"; }

// A development build has no version to compare, so any entry counts as newer; an equal or older
// entry does not for other builds.
bool IsNewer(const PlatformEntry& entry, std::string_view running) {
  return IsDevVersion(running) || CompareVersions(entry.version, running) == 1;
}

// For messages only; the comparisons take the raw version, where IsDevVersion treats empty and
// "dev" alike.
std::string DisplayVersion(std::string_view version) {
  return version.empty() ? std::string("dev") : std::string(version);
}

}  // namespace pelmo::selfupdate
