#include "pkg/config/config.h"

#include <nlohmann/json.hpp>

namespace pelmo::config {

std::string EffortMap::Lookup(std::string_view effort) const {
  if (effort == "low") return low;
  if (effort == "medium") return medium;
  if (effort == "high") return high;
  if (effort == "xhigh") return xhigh;
  if (effort == "max") return max;
  return {};
}

std::string Lookup(const std::optional<EffortMap>& map, std::string_view effort) {
  return map ? map->Lookup(effort) : std::string();
}

Config Defaults() {
  Config c;
  c.agent.default_mode = "primary";
  c.agent.max_loop_steps = 99;

  c.terminal.prefer_tessmux = true;
  c.terminal.default_shell = "auto";

  // tools.worker_whitelist and compression.cold_stub_thresholds_by_tool
  // stay empty: each tool declares whether a worker gets it and its own
  // threshold (tools::ToolFacts), and a list or table the user gives
  // replaces those declarations.

  c.compression.light_keep_recent_turns = 3;
  c.compression.cold_stub_threshold = 4096;
  c.compression.display_max_bytes = 8192;
  c.compression.classifier_min_bytes = 50000;
  c.compression.classifier_min_subturns = 5;
  c.compression.classifier_timeout_sec = 90;
  c.compression.summary_timeout_sec = 60;

  c.vision_model.max_bytes = 5 * 1024 * 1024;

  c.log.level = "info";
  c.log.console = true;
  c.log.color = true;
  return c;
}

}  // namespace pelmo::config
