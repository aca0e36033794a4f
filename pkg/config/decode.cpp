#include "pkg/config/decode.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "pkg/config/source.h"

namespace pelmo::config::detail {
namespace {

std::string_view TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "nothing";
  }
}

// Walks the parsed document into a Config. Every getter leaves its target
// untouched when the key is absent; the first type mismatch is remembered
// and reported (later ones are not, so the user fixes one thing at a time).
class Decoder {
 public:
  const std::string& error() const { return err_; }

  void Document(const toml::table& root, Config& c) {
    if (auto* t = Table(root, "agent", "")) Agent(*t, c.agent);
    if (auto* a = TableArray(root, "providers", "")) {
      c.providers.reserve(a->size());
      ForEachTable(*a, "providers", [&](const toml::table& t, const std::string& at) {
        c.providers.push_back(Provider(t, at));
      });
    }
    if (auto* a = TableArray(root, "models", "")) {
      c.models.reserve(a->size());
      ForEachTable(*a, "models", [&](const toml::table& t, const std::string& at) {
        ModelOverride m;
        Text(t, "name", at, m.name);
        Text(t, "provider", at, m.provider);
        Effort(t, "effort", at, m.effort);
        Int(t, "context_window", at, m.context_window);
        c.models.push_back(std::move(m));
      });
    }
    if (auto* t = Table(root, "terminal", "")) {
      Bool(*t, "prefer_tessmux", "terminal.", c.terminal.prefer_tessmux);
      Text(*t, "default_shell", "terminal.", c.terminal.default_shell);
      Text(*t, "bash_path", "terminal.", c.terminal.bash_path);
    }
    if (auto* t = Table(root, "tools", "")) {
      TextList(*t, "disabled", "tools.", c.tools.disabled);
      TextList(*t, "worker_whitelist", "tools.", c.tools.worker_whitelist);
      TextMap(*t, "aliases", "tools.", c.tools.aliases);
    }
    if (auto* t = Table(root, "memory", "")) {
      const std::string at = "memory.";
      Bool(*t, "enable", at, c.memory.enable);
      Text(*t, "user_path", at, c.memory.user_path);
      Text(*t, "project_path", at, c.memory.project_path);
      Text(*t, "extractor_provider", at, c.memory.extractor_provider);
      Text(*t, "extractor_model", at, c.memory.extractor_model);
    }
    if (auto* t = Table(root, "embedding", "")) Embedding(*t, c.embedding);
    if (auto* t = Table(root, "compression", "")) Compression(*t, c.compression);
    if (auto* t = Table(root, "summary_model", "")) {
      const std::string at = "summary_model.";
      Text(*t, "provider", at, c.summary_model.provider);
      Text(*t, "model", at, c.summary_model.model);
      Bool(*t, "thinking", at, c.summary_model.thinking);
      TextList(*t, "fallback_models", at, c.summary_model.fallback_models);
    }
    if (auto* t = Table(root, "vision_model", "")) {
      const std::string at = "vision_model.";
      Text(*t, "provider", at, c.vision_model.provider);
      Text(*t, "model", at, c.vision_model.model);
      Int(*t, "max_bytes", at, c.vision_model.max_bytes);
      TextList(*t, "fallback_models", at, c.vision_model.fallback_models);
    }
    if (auto* t = Table(root, "image_gen", "")) {
      const std::string at = "image_gen.";
      auto& g = c.image_gen;
      Text(*t, "protocol", at, g.protocol);
      Text(*t, "provider", at, g.provider);
      Text(*t, "model", at, g.model);
      Text(*t, "api_key", at, g.api_key);
      Text(*t, "base_url", at, g.base_url);
      Int(*t, "timeout_seconds", at, g.timeout_seconds);
    }
    if (auto* t = Table(root, "tts", "")) {
      const std::string at = "tts.";
      auto& s = c.tts;
      Text(*t, "protocol", at, s.protocol);
      Text(*t, "provider", at, s.provider);
      Text(*t, "model", at, s.model);
      Text(*t, "api_key", at, s.api_key);
      Text(*t, "base_url", at, s.base_url);
      Int(*t, "timeout_seconds", at, s.timeout_seconds);
      Text(*t, "voice", at, s.voice);
      Text(*t, "format", at, s.format);
    }
    if (auto* t = Table(root, "leader", "")) {
      const std::string at = "leader.";
      auto& l = c.leader;
      Text(*t, "provider", at, l.provider);
      Text(*t, "model", at, l.model);
      Text(*t, "workloom_server", at, l.workloom_server);
      Text(*t, "workloom_token", at, l.workloom_token);
      Int(*t, "max_rounds", at, l.max_rounds);
    }
    if (auto* t = Table(root, "browser", "")) {
      Text(*t, "artifact_dir", "browser.", c.browser.artifact_dir);
      TextMap(*t, "operations", "browser.", c.browser.operations);
    }
    if (auto* a = TableArray(root, "mcp_servers", "")) {
      c.mcp_servers.reserve(a->size());
      ForEachTable(*a, "mcp_servers", [&](const toml::table& t, const std::string& at) {
        MCPServerConfig s;
        Text(t, "name", at, s.name);
        Text(t, "command", at, s.command);
        TextList(t, "args", at, s.args);
        TextMap(t, "env", at, s.env);
        Bool(t, "disabled", at, s.disabled);
        Text(t, "type", at, s.type);
        Text(t, "url", at, s.url);
        TextMap(t, "headers", at, s.headers);
        Int(t, "timeout_seconds", at, s.timeout_seconds);
        c.mcp_servers.push_back(std::move(s));
      });
    }
    if (auto* a = TableArray(root, "acp_servers", "")) {
      c.acp_servers.reserve(a->size());
      ForEachTable(*a, "acp_servers", [&](const toml::table& t, const std::string& at) {
        ACPServerConfig s;
        Text(t, "name", at, s.name);
        Text(t, "command", at, s.command);
        TextList(t, "args", at, s.args);
        TextMap(t, "env", at, s.env);
        Bool(t, "disabled", at, s.disabled);
        Int(t, "timeout_seconds", at, s.timeout_seconds);
        Text(t, "tool_name", at, s.tool_name);
        Text(t, "description", at, s.description);
        c.acp_servers.push_back(std::move(s));
      });
    }
    if (auto* t = Table(root, "backup", "")) {
      Int(*t, "retention_days", "backup.", c.backup.retention_days);
    }
    if (auto* t = Table(root, "upgrade", "")) {
      Text(*t, "manifest_url", "upgrade.", c.upgrade.manifest_url);
      OptBool(*t, "auto_check", "upgrade.", c.upgrade.auto_check);
    }
    if (auto* t = Table(root, "log", "")) {
      const std::string at = "log.";
      Text(*t, "level", at, c.log.level);
      Bool(*t, "console", at, c.log.console);
      Bool(*t, "color", at, c.log.color);
      Text(*t, "path", at, c.log.path);
    }
  }

 private:
  void Agent(const toml::table& t, AgentConfig& a) {
    const std::string at = "agent.";
    Text(t, "default_provider", at, a.default_provider);
    Text(t, "default_model", at, a.default_model);
    Text(t, "default_mode", at, a.default_mode);
    Int(t, "max_loop_steps", at, a.max_loop_steps);
    Int(t, "sub_agent_timeout_seconds", at, a.sub_agent_timeout_seconds);
    TextList(t, "available_models", at, a.available_models);
    Text(t, "default_effort", at, a.default_effort);
    OptBool(t, "show_tools", at, a.show_tools);
    OptBool(t, "show_think", at, a.show_think);
    if (t.get("fallback_models") != nullptr) {
      std::vector<std::string> list;
      TextList(t, "fallback_models", at, list);
      a.fallback_models = std::move(list);
    }
    Int(t, "fallback_cooldown_seconds", at, a.fallback_cooldown_seconds);
  }

  ProviderConfig Provider(const toml::table& t, const std::string& at) {
    ProviderConfig p;
    Text(t, "name", at, p.name);
    Text(t, "label", at, p.label);
    Text(t, "type", at, p.type);
    Text(t, "base_url", at, p.base_url);
    Text(t, "api_key", at, p.api_key);
    TextList(t, "models", at, p.models);
    Int(t, "timeout_seconds", at, p.timeout_seconds);
    Effort(t, "effort", at, p.effort);
    return p;
  }

  void Embedding(const toml::table& t, EmbeddingConfig& e) {
    const std::string at = "embedding.";
    Bool(t, "enable", at, e.enable);
    Text(t, "provider", at, e.provider);
    Text(t, "base_url", at, e.base_url);
    Text(t, "api_key", at, e.api_key);
    Text(t, "model", at, e.model);
    Int(t, "dim", at, e.dim);
    Int(t, "timeout_seconds", at, e.timeout_seconds);
    Float32(t, "similarity_threshold", at, e.similarity_threshold);
    Float32(t, "recall_threshold", at, e.recall_threshold);
    Int(t, "recall_top_k", at, e.recall_top_k);
  }

  void Compression(const toml::table& t, CompressionConfig& c) {
    const std::string at = "compression.";
    Bool(t, "enable", at, c.enable);
    Float(t, "trigger_token_ratio", at, c.trigger_token_ratio);
    Int(t, "light_max_tool_bytes", at, c.light_max_tool_bytes);
    Int(t, "light_keep_recent_turns", at, c.light_keep_recent_turns);
    Int(t, "light_keep_recent", at, c.light_keep_recent);
    Int(t, "keep_recent_turns", at, c.keep_recent_turns);
    Int(t, "cold_stub_threshold", at, c.cold_stub_threshold);
    if (auto* m = Table(t, "cold_stub_thresholds_by_tool", at)) {
      const std::string inner = at + "cold_stub_thresholds_by_tool.";
      for (auto&& [k, v] : *m) {
        int64_t n = 0;
        if (IntValue(v, inner + std::string(k.str()), n)) c.cold_stub_thresholds_by_tool[std::string(k.str())] = n;
      }
    }
    Int(t, "display_max_bytes", at, c.display_max_bytes);
    Bool(t, "sub_agent_thinking", at, c.sub_agent_thinking);
    if (auto* m = Table(t, "sub_agent_extra_body", at)) {
      c.sub_agent_extra_body = JsonObject(ToJson(*m));
    }
    Text(t, "provider", at, c.provider);
    Text(t, "model", at, c.model);
    Bool(t, "classifier_enabled", at, c.classifier_enabled);
    Text(t, "classifier_provider", at, c.classifier_provider);
    Text(t, "classifier_model", at, c.classifier_model);
    Int(t, "classifier_min_bytes", at, c.classifier_min_bytes);
    Int(t, "classifier_min_subturns", at, c.classifier_min_subturns);
    Int(t, "classifier_timeout_sec", at, c.classifier_timeout_sec);
    Int(t, "summary_timeout_sec", at, c.summary_timeout_sec);
    Int(t, "classifier_max_output_tokens", at, c.classifier_max_output_tokens);
  }

  void Effort(const toml::table& t, std::string_view key, const std::string& at,
              std::optional<EffortMap>& out) {
    const toml::table* m = Table(t, key, at);
    if (m == nullptr) return;
    const std::string inner = at + std::string(key) + ".";
    EffortMap e;
    Text(*m, "type", inner, e.type);
    Text(*m, "low", inner, e.low);
    Text(*m, "medium", inner, e.medium);
    Text(*m, "high", inner, e.high);
    Text(*m, "xhigh", inner, e.xhigh);
    Text(*m, "max", inner, e.max);
    out = std::move(e);
  }

  void Mismatch(const std::string& key, std::string_view want, const toml::node& got) {
    if (err_.empty()) err_ = fmt::format("{}: expected {}, got {}", key, want, TypeName(got));
  }

  const toml::table* Table(const toml::table& t, std::string_view key, const std::string& at) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return nullptr;
    if (const toml::table* tt = n->as_table()) return tt;
    Mismatch(at + std::string(key), "table", *n);
    return nullptr;
  }

  const toml::array* TableArray(const toml::table& t, std::string_view key, const std::string& at) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return nullptr;
    if (const toml::array* a = n->as_array()) return a;
    Mismatch(at + std::string(key), "array of tables", *n);
    return nullptr;
  }

  template <typename Fn>
  void ForEachTable(const toml::array& a, std::string_view key, Fn&& fn) {
    for (size_t i = 0; i < a.size(); ++i) {
      const toml::node& el = *a.get(i);
      std::string at = fmt::format("{}[{}]", key, i);
      if (const toml::table* t = el.as_table()) {
        fn(*t, at + ".");
      } else {
        Mismatch(at, "table", el);
      }
    }
  }

  void Text(const toml::table& t, std::string_view key, const std::string& at, std::string& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    if (auto* s = n->as_string()) {
      out = s->get();
    } else {
      Mismatch(at + std::string(key), "string", *n);
    }
  }

  bool IntValue(const toml::node& n, const std::string& key, int64_t& out) {
    if (auto* i = n.as_integer()) {
      out = i->get();
      return true;
    }
    Mismatch(key, "integer", n);
    return false;
  }

  void Int(const toml::table& t, std::string_view key, const std::string& at, int64_t& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    IntValue(*n, at + std::string(key), out);
  }

  // A whole number is accepted where a fraction is expected; users write
  // "ratio = 1" as readily as "ratio = 1.0".
  void Float(const toml::table& t, std::string_view key, const std::string& at, double& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    if (auto* f = n->as_floating_point()) {
      out = f->get();
    } else if (auto* i = n->as_integer()) {
      out = static_cast<double>(i->get());
    } else {
      Mismatch(at + std::string(key), "float", *n);
    }
  }

  void Float32(const toml::table& t, std::string_view key, const std::string& at, float& out) {
    double d = out;
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    Float(t, key, at, d);
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
      if (err_.empty()) err_ = fmt::format("{}{}: value out of range for a 32-bit float", at, key);
      return;
    }
    out = static_cast<float>(d);
  }

  void Bool(const toml::table& t, std::string_view key, const std::string& at, bool& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    if (auto* b = n->as_boolean()) {
      out = b->get();
    } else {
      Mismatch(at + std::string(key), "boolean", *n);
    }
  }

  void OptBool(const toml::table& t, std::string_view key, const std::string& at,
               std::optional<bool>& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    if (auto* b = n->as_boolean()) {
      out = b->get();
    } else {
      Mismatch(at + std::string(key), "boolean", *n);
    }
  }

  void TextList(const toml::table& t, std::string_view key, const std::string& at,
                std::vector<std::string>& out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return;
    const std::string name = at + std::string(key);
    const toml::array* a = n->as_array();
    if (a == nullptr) {
      Mismatch(name, "array", *n);
      return;
    }
    out.reserve(out.size() + a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      const toml::node& el = *a->get(i);
      if (auto* s = el.as_string()) {
        out.push_back(s->get());
      } else {
        Mismatch(fmt::format("{}[{}]", name, i), "string", el);
      }
    }
  }

  void TextMap(const toml::table& t, std::string_view key, const std::string& at,
               std::map<std::string, std::string>& out) {
    const toml::table* m = Table(t, key, at);
    if (m == nullptr) return;
    const std::string inner = at + std::string(key) + ".";
    for (auto&& [k, v] : *m) {
      if (auto* s = v.as_string()) {
        out[std::string(k.str())] = s->get();
      } else {
        Mismatch(inner + std::string(k.str()), "string", v);
      }
    }
  }

  // TOML values as JSON, for tables passed on as request fields. Dates and
  // times have no JSON form and travel as their TOML text. toml++ bounds the
  // nesting depth of what it parses, which bounds this recursion.
  static nlohmann::json ToJson(const toml::node& n) {
    switch (n.type()) {
      case toml::node_type::table: {
        nlohmann::json obj = nlohmann::json::object();
        for (auto&& [k, v] : *n.as_table()) obj[std::string(k.str())] = ToJson(v);
        return obj;
      }
      case toml::node_type::array: {
        nlohmann::json arr = nlohmann::json::array();
        for (auto&& el : *n.as_array()) arr.push_back(ToJson(el));
        return arr;
      }
      case toml::node_type::string: return n.as_string()->get();
      case toml::node_type::integer: return n.as_integer()->get();
      case toml::node_type::floating_point: return n.as_floating_point()->get();
      case toml::node_type::boolean: return n.as_boolean()->get();
      default: {
        std::ostringstream out;
        if (auto* d = n.as_date()) out << d->get();
        else if (auto* tm = n.as_time()) out << tm->get();
        else if (auto* dt = n.as_date_time()) out << dt->get();
        return out.str();
      }
    }
  }

  std::string err_;
};

}  // namespace

errs::Result<Config> DecodeText(std::string_view text, std::string_view source) {
  if (auto st = CheckConfigText(text); !st) return errs::Fail(st.error());
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return errs::Fail(fmt::format("line {}, column {}: {}", at.line, at.column, e.description()));
  } catch (const std::exception& e) {
    return errs::Fail(std::string(e.what()));
  }
  Config c;
  Decoder d;
  d.Document(root, c);
  if (!d.error().empty()) return errs::Fail(d.error());
  return c;
}

errs::Result<Config> DecodeFile(const std::string& path) {
  auto data = ReadConfigFile(path);
  if (!data) return errs::Fail(data.error());
  return DecodeText(*data, path);
}

}  // namespace pelmo::config::detail
