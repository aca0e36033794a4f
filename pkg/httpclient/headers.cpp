/*
 * Decides which header names are secret and builds the redacted text forms of header sets and
 * URLs. RedactHeaders asks IsSecretHeader about each name, while RedactURL works by position in
 * the text and does not look at parameter names.
 */
#include "pkg/httpclient/headers.h"

#include <algorithm>

#include "pkg/textutil/ascii.h"

namespace pelmo::httpclient {

bool IsSecretHeader(std::string_view name) {
  // Matched anywhere in the name, so a harmless "X-Author" is hidden too, because it contains
  // "auth".
  static constexpr std::string_view kMarks[] = {"auth", "key", "token", "secret", "password", "cookie"};
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view mark) { return textutil::ContainsFoldASCII(name, mark); });
}

std::string RedactHeaders(const Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += '\n';
    out += name;
    out += ": ";
    out += IsSecretHeader(name) ? std::string_view("[redacted]") : std::string_view(value);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string out;
  size_t authority = 0;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    authority = scheme_end + 3;
  }
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view host = url.substr(authority, authority_end - authority);
  // The last '@' ends the user information: "a@b@host" leaves "host".
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  out.append(url.substr(0, authority));
  out.append(host);
  size_t path_end = url.find_first_of("?#", authority_end);
  if (path_end == std::string_view::npos) path_end = url.size();
  out.append(url.substr(authority_end, path_end - authority_end));
  // A bare fragment is dropped without a marker.
  if (path_end < url.size() && url[path_end] == '?') out.append("?[redacted]");
  return out;
}

}  // namespace pelmo::httpclient
