// libFuzzer target: any bytes as a configuration layer must give a
// configuration or an error value, never a crash or a hang; read as a
// project's layer, nothing a project may not set survives the sifting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/config/decode.h"
#include "pkg/config/fields.h"
#include "pkg/config/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pelmo::config::Config cfg = pelmo::config::Defaults();
  auto st = pelmo::config::MergeTOML(cfg, text, "fuzz.toml");
  if (st) (void)pelmo::config::Validate(cfg);

  auto layer = pelmo::config::detail::DecodeText(text, "project.toml");
  if (!layer) return 0;
  pelmo::config::Config user = pelmo::config::Defaults();
  user.project_models = pelmo::config::ProjectModels(user);
  (void)pelmo::config::detail::DropUserOnlyKeys(*layer, user);
  if (!pelmo::config::detail::DropUserOnlyKeys(*layer, user).empty()) __builtin_trap();
  pelmo::config::Config merged = pelmo::config::Defaults();
  pelmo::config::detail::MergeLayer(merged, *layer);
  if (!merged.mcp_servers.empty() || !merged.providers.empty() || !merged.terminal.bash_path.empty()) {
    __builtin_trap();
  }
  return 0;
}
