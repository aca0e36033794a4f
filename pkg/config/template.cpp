#include "pkg/config/template.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pelmo_config_resources.h"
#include "pkg/config/config.h"
#include "pkg/platform/env.h"

namespace pelmo::config {
namespace fs = std::filesystem;
namespace {

// A TOML basic string: the value in double quotes with the characters TOML
// requires escaped.
std::string TomlString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{:04X}", b);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

void ReplaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (size_t pos = text.find(placeholder); pos != std::string::npos;
       pos = text.find(placeholder, pos + value.size())) {
    text.replace(pos, placeholder.size(), value);
  }
}

errs::Error SysError(std::string_view what, const std::string& path, int err) {
  return errs::Error::Plain(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

std::string DefaultUserConfigTOML() {
  std::string text(res::Resource("default_config.toml"));
  const std::pair<std::string_view, std::string_view> values[] = {
      {"{{DEFAULT_PROVIDER}}", kFreeProviderName},
      {"{{DEFAULT_MODEL}}", kFreeModel},
      {"{{EXAMPLE_PROVIDER}}", kFreeProviderName},
      {"{{EXAMPLE_MODEL}}", kFreeModel},
      {"{{FALLBACK_REF}}", kFreeFallbackRef},
      {"{{GATEWAY_NAME}}", kFreeProviderName},
      {"{{GATEWAY_BASE_URL}}", kFreeBaseURL},
      {"{{GATEWAY_API_KEY}}", kFreeAPIKey},
      {"{{GATEWAY_MODEL}}", kFreeModel},
      {"{{UPGRADE_MANIFEST_URL}}", kDefaultUpgradeManifestURL},
  };
  for (const auto& [placeholder, value] : values) ReplaceAll(text, placeholder, TomlString(value));
  return text;
}

errs::Result<bool> EnsureUserConfigFile(const std::string& path, platform::Env& env) {
  // lstat: a dangling link counts as something there, so the template is
  // never written through a link to wherever it points.
  platform::FileInfo info;
  if (const int err = env.Stat(path, info, /*follow_links=*/false); err != ENOENT) {
    if (err == 0) return false;
    return errs::Fail(SysError("stat", path, err));
  }

  const std::string dir = fs::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto s = env.EnsureDir(dir, 0700); !s) return errs::Fail(s.error());
  }
  // Written whole or not at all: a torn template would be taken for the
  // user's own file at every later start. Never over a file that appeared
  // since the look above (a second pelmo starting at the same moment, or the
  // user's own file being put in place).
  return env.CreateFileAtomic(path, DefaultUserConfigTOML(), 0600);
}

}  // namespace pelmo::config
