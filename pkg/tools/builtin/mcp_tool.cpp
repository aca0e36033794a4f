#include "pkg/tools/builtin/mcp_tool.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "pkg/textutil/utf8.h"

namespace pelmo::tools::builtin {

namespace {

constexpr size_t kMaxToolName = 64;
constexpr size_t kSuffixHex = 8;

bool ValidChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every code point other than the valid characters becomes one "_".
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (ValidChar(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    const auto rune = textutil::DecodeRune(s.substr(i));
    i += rune.width > 0 ? rune.width : 1;
  }
  return out;
}

}  // namespace

bool ValidToolName(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolName) return false;
  for (unsigned char c : name) {
    if (!ValidChar(c)) return false;
  }
  return true;
}

std::string MCPToolName(std::string_view server, std::string_view tool, int salt) {
  std::string joined = std::string(server) + "__" + std::string(tool);
  if (salt == 0 && ValidToolName(joined)) return joined;

  std::string keyed = std::string(server) + '\0' + std::string(tool);
  if (salt > 0) keyed += '\0' + std::to_string(salt);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
  std::string suffix = "_";
  for (size_t i = 0; i < kSuffixHex / 2; ++i) suffix += fmt::format("{:02x}", digest[i]);

  std::string cleaned = Clean(server) + "__" + Clean(tool);
  const size_t room = kMaxToolName - suffix.size();
  if (cleaned.size() > room) cleaned.resize(room);
  return cleaned + suffix;
}

std::string MCPContentText(const std::vector<mcp::ContentBlock>& content) {
  std::string out;
  for (const auto& b : content) {
    if (b.type == "text") {
      out += b.text;
    } else if (b.type == "image") {
      out += fmt::format("[mcp image content omitted: mime={}, {} bytes base64]", b.mime_type, b.data.size());
    } else if (b.type == "resource") {
      out += fmt::format("[mcp resource: {}]", b.text.empty() ? b.uri : b.text);
    } else if (b.type == "resource_link") {
      // A link carries no body; its URI is what the model can act on.
      const std::string& uri = b.uri.empty() ? b.text : b.uri;
      out += b.name.empty() ? fmt::format("[mcp resource link: {}]", uri)
                            : fmt::format("[mcp resource link: {} ({})]", uri, b.name);
    } else {
      out += fmt::format("[mcp content type={} omitted]", b.type);
    }
    out += '\n';
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) out = "(mcp tool returned no content)";
  return out;
}

MCPTool::MCPTool(std::shared_ptr<mcp::Client> client, mcp::Tool desc, std::string name)
    : cli_(std::move(client)), desc_(std::move(desc)), name_(std::move(name)), server_(cli_->ServerName()) {}

std::string MCPTool::Description() const {
  std::string d(textutil::TrimSpace(desc_.description));
  if (d.empty()) d = "(MCP tool \u2014 no description)";
  return fmt::format("[mcp:{}] {}", server_, d);
}

std::string MCPTool::InputSchema() const {
  return desc_.input_schema.empty() ? std::string(kOpenObjectSchema) : desc_.input_schema;
}

errs::Result<Result> MCPTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv&) {
  const std::string_view args = input.empty() ? std::string_view("{}") : input;
  auto reply = cli_->CallTool(ctx, desc_.name, args);
  if (!reply) return ErrorResult(fmt::format("mcp[{}] {}: {}", server_, desc_.name, reply.error().Text()));
  Result r = TextResult(MCPContentText(reply->content));
  r.is_error = reply->is_error;
  return r;
}

}  // namespace pelmo::tools::builtin
