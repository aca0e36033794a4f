// web_fetch: the readable text of a web page for the model. A plain GET that
// presents itself as a desktop browser (or, when [tools].aliases maps
// "web_fetch" to another registered tool, a call of that tool), the body
// decompressed (gzip, zlib deflate) and stripped to text, a notice for pages
// that are only a script-rendered shell, and either the text (at most 64 KiB,
// cut on a character boundary) or, with an `intent`, the summary model's
// answer to it.
//
// Only public addresses are fetched: the default HTTP client refuses
// loopback, link-local, private and other non-global peers at connect time,
// on every redirect hop (see httpclient::PublicAddressesOnly).
//
// Safe for concurrent use: the tool keeps no state between calls; it shares
// only its HTTP client and the read-only alias map.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpclient/client.h"
#include "pkg/tools/registry.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

inline constexpr size_t kWebFetchBodyLimit = 1048576;
inline constexpr size_t kWebFetchTextLimit = 65536;
inline constexpr size_t kWebFetchPromptLimit = 61440;
inline constexpr int64_t kWebFetchAnswerTokens = 1500;

class WebFetchTool : public Tool, public HasSafety {
 public:
  // http: the client every fetch uses (see NewWebFetchHTTPClient).
  // aliases: [tools].aliases; only the key "web_fetch" is read.
  // reg: the session's registry, where an alias target is looked up; held
  // weakly, since the registry holds this tool.
  WebFetchTool(std::shared_ptr<const httpclient::Client> http, std::map<std::string, std::string> aliases,
               std::weak_ptr<Registry> reg);

  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "web_fetch"; }
  ToolFacts Facts() const override {
    return {.kind = ToolKind::kFetch, .worker_default = true, .task_worker_default = true};
  }
  Safety GetSafety() const override { return Safety::kReadOnly; }

 private:
  struct Page;
  errs::Result<Page> Fetch(const kit::Context& ctx, const std::string& url, std::string_view input, ExecEnv& env) const;
  errs::Result<Page> FetchViaHTTP(const kit::Context& ctx, const std::string& url) const;

  std::shared_ptr<const httpclient::Client> http_;
  std::map<std::string, std::string> aliases_;
  std::weak_ptr<Registry> reg_;
};

// The client a session's web_fetch uses: 30 s for the whole exchange
// (redirects and body included), at most 10 redirects, no decompression of
// its own, no proxy, and only public peer addresses.
std::shared_ptr<httpclient::Client> NewWebFetchHTTPClient();

// The tool with NewWebFetchHTTPClient.
std::shared_ptr<WebFetchTool> NewWebFetchTool(std::map<std::string, std::string> aliases, std::weak_ptr<Registry> reg);

// The URL with every query piece re-escaped from its decoded form (a blank
// as "+", everything but letters, digits and "-_.~" percent-encoded) and the
// path and fragment written in their canonical escaped form. Fails (and the
// caller keeps the URL as given) when it does not parse.
errs::Result<std::string> NormalizeRequestURL(std::string_view url);

}  // namespace pelmo::tools::builtin
