/*
 * Turns a tool call naming a web page into plain text, or into a model's answer about that text.
 * Execute checks the arguments, rewrites the URL with NormalizeRequestURL and hands it to Fetch,
 * which calls a registered alias tool if one is configured and found, and otherwise goes to
 * FetchViaHTTP. Both routes yield a Page, so stripping, the notice and the output layout are the
 * same whatever the source. The URL helpers at the top work on raw bytes, and Inflater decodes
 * compressed bodies chunk by chunk under the body limit.
 */
#include "pkg/tools/builtin/web_fetch.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pelmo_tools_builtin_resources.h"
#include "pkg/httpclient/address.h"
#include "pkg/httpkit/status.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/log/log.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/html_text.h"
#include "pkg/tools/builtin/resources.h"

namespace pelmo::tools::builtin {

namespace {

using errs::Error;

constexpr auto kHTTPTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;

// ---- URL normalisation ----

enum class Mode { kPath, kFragment, kQueryComponent };

// Spelled out as ASCII ranges rather than with isalnum, so the result does not depend on the
// locale and bytes from 0x80 up always count as reserved.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Decides per URL part, because a separator in one part is plain data in another. "/" stays in a
// path, but inside a query component it becomes "%2F", as "&" and "=" must become escapes there to
// keep from splitting the pair.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Among these separators only "?" would end a path early, so it alone is escaped there.
      if (mode == Mode::kPath) return c == '?';
      if (mode == Mode::kFragment) return false;
      return true;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The loop variable must be unsigned: a signed char from 0x80 up would make c >> 4 negative and
  // index outside kHex. The two bytes C3 A9 come out as "%C3%A9".
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict decoder: one malformed escape fails the whole text instead of being passed through. "+"
// becomes a blank only in query components; in paths and fragments it stays a plus sign.
errs::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text. For "%4" the size is 2 and i + 2 is 2, so it fails
      // before s[i + 2] is read; for "%41" the size is 3 and decoding gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return errs::Fail(Error::Plain(fmt::format("invalid URL escape \"{}\"", bad)));
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text may stand as it is in a URL of that part: only characters that
// need no escape there, and escapes.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    // "%" passes without a look at its digits, so callers must have run Unescape on the same text
    // first, as NormalizeRequestURL does.
    if (std::string_view("!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

// Decoding before escaping keeps existing escapes from being doubled: "%2F" becomes "/" and then
// "%2F" again. Text that does not decode is taken literally, so "100%" ends up as "100%25".
std::string DecodeIfEncoded(std::string_view s) {
  auto decoded = Unescape(s, Mode::kQueryComponent);
  return decoded ? *decoded : std::string(s);
}

// Splits on "&" and "=" before decoding, so an escaped "%26" stays part of its value. Order,
// duplicates and empty pieces survive: "a&&b=x y" becomes "a&&b=x+y", and a key without "=" does
// not gain one.
std::string NormalizeQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!piece.empty()) {
      // Only the first "=" separates key from value; later ones belong to the value, so "a=b=c"
      // becomes "a=b%3Dc".
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out += Escape(DecodeIfEncoded(piece), Mode::kQueryComponent);
      } else {
        out += Escape(DecodeIfEncoded(piece.substr(0, eq)), Mode::kQueryComponent);
        out += '=';
        out += Escape(DecodeIfEncoded(piece.substr(eq + 1)), Mode::kQueryComponent);
      }
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// ---- Fetching ----

std::string HeaderValueTrimLower(const httpclient::Headers& headers, std::string_view name) {
  return textutil::ToLowerASCII(textutil::TrimSpace(headers.Get(name)));
}

// The texts of the text blocks, each followed by a line break, trailing line
// breaks removed.
std::string BlocksAsText(const std::vector<llm::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.type != "text") continue;
    out += b.text;
    out += '\n';
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Streams a compressed body through zlib up to the body limit.
class Inflater {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; without it, it
  // expects a zlib header. A failed setup is remembered in ok_ and reported by Feed, since a
  // constructor has no status to return.
  explicit Inflater(bool gzip) : gzip_(gzip) {
    ok_ = inflateInit2(&z_, gzip ? 16 + MAX_WBITS : MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  // The z_stream refers to state that zlib allocated, so a copy would lead to inflateEnd releasing
  // the same state twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Appends what the input decodes to, up to limit bytes of out in all.
  // Errors name zlib's complaint; header errors come before any output.
  errs::Status Feed(std::string_view in, std::string& out, size_t limit) {
    if (!ok_) return errs::Fail(Error::Plain("zlib: cannot initialise"));
    // zlib's input pointer is not const by default, but inflate does not write through it. It
    // points into the caller's chunk, which must therefore outlive this call; the next Feed sets
    // it afresh.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[65536];
    while (z_.avail_in > 0 && out.size() < limit) {
      if (ended_) {
        // A gzip body may hold several members one after another; what
        // follows the end of a zlib stream is ignored.
        if (!gzip_) return {};
        // Reset keeps the allocated state and the gzip setting. Clearing ended_ matters too: a
        // following member that is cut short must again count as an incomplete body.
        inflateReset(&z_);
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t produced = sizeof buf - z_.avail_out;
      // The loop condition guarantees out.size() < limit, so the subtraction cannot wrap. With 10
      // bytes of room and 65536 produced, 10 are kept.
      out.append(buf, std::min(produced, limit - out.size()));
      total_out_ += produced;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      // Z_BUF_ERROR means that no progress was possible, not that the data is corrupt. Breaking
      // out lets the next chunk continue the stream, where another turn of the loop would get no
      // further.
      if (rc == Z_BUF_ERROR && produced == 0) break;
      if (rc != Z_OK) {
        return errs::Fail(Error::Plain(fmt::format("{}: {}", gzip_ ? "gzip" : "zlib",
                                                   z_.msg != nullptr ? z_.msg : "invalid data")));
      }
    }
    return {};
  }
  bool ended() const { return ended_; }
  size_t total_out() const { return total_out_; }

 private:
  // Must be zeroed before inflateInit2: null allocator fields tell zlib to use its default
  // allocator.
  z_stream z_{};
  bool gzip_;
  bool ok_ = false;
  bool ended_ = false;
  // Counts all bytes zlib produced, including those dropped at the limit, so it can exceed the
  // size of the output. The fetch code only tests it for zero.
  size_t total_out_ = 0;
};

std::string IntentSystemPrompt() {
  return std::string(textutil::TrimSpace(res::Resource("prompts/web_fetch_intent.txt")));
}

}  // namespace

// The common result of both fetch routes. The body is still unstripped, and the source is
// "builtin-http" or "mcp:" plus the alias tool's name.
struct WebFetchTool::Page {
  std::string body;
  std::string header;  // one line ending in a line break
  std::string source;
};

errs::Result<std::string> NormalizeRequestURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return errs::Fail(Error::Plain("net/url: invalid control character in URL"));
  }
  std::string_view rest = url;
  std::string_view fragment;
  bool has_fragment = false;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_fragment = true;
  }
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return errs::Fail(Error::Plain("missing protocol scheme"));
  const std::string scheme = textutil::ToLowerASCII(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  std::string_view query;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  std::string_view authority;
  bool has_authority = false;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    has_authority = true;
    std::string_view host = authority;
    // The last "@" ends the user information, so only what follows it is checked as a host. Bytes
    // from 0x80 up are let through, which admits host names written in UTF-8.
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    for (unsigned char c : host) {
      if (c >= 0x80 || IsUnreserved(c)) continue;
      if (std::string_view("!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos) continue;
      return errs::Fail(Error::Plain(fmt::format("invalid character \"{}\" in host name", static_cast<char>(c))));
    }
  }
  // Decoded even when the path is later kept as written, because this is what rejects malformed
  // escapes.
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return errs::Fail(path.error());
  std::string decoded_fragment;
  if (has_fragment) {
    auto f = Unescape(fragment, Mode::kFragment);
    if (!f) return errs::Fail(f.error());
    decoded_fragment = std::move(*f);
  }

  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    out += authority;
  }
  // Text that is already valid is kept byte for byte, so "/a%2Fb" does not turn into "/a/b".
  // Otherwise the decoded form is escaped anew: "/a b" becomes "/a%20b".
  std::string escaped_path = ValidEncoded(rest, Mode::kPath) ? std::string(rest) : Escape(*path, Mode::kPath);
  if (!escaped_path.empty() && escaped_path[0] != '/' && has_authority) out += '/';
  out += escaped_path;
  if (has_query) {
    out += '?';
    out += query.empty() ? std::string() : NormalizeQuery(query);
  }
  if (has_fragment) {
    out += '#';
    out += ValidEncoded(fragment, Mode::kFragment) ? std::string(fragment) : Escape(decoded_fragment, Mode::kFragment);
  }
  return out;
}

WebFetchTool::WebFetchTool(std::shared_ptr<const httpclient::Client> http, std::map<std::string, std::string> aliases,
                           std::weak_ptr<Registry> reg)
    : http_(std::move(http)), aliases_(std::move(aliases)), reg_(std::move(reg)) {}

std::string WebFetchTool::Description() const { return ToolDescription("web_fetch"); }
std::string WebFetchTool::InputSchema() const { return ToolInputSchema("web_fetch"); }

errs::Result<WebFetchTool::Page> WebFetchTool::FetchViaHTTP(const kit::Context& ctx, const std::string& url) const {
  httpclient::Request req;
  req.url = url;
  req.headers = {
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
       "Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"},
      // Named here, so the client leaves the body compressed: it is decoded
      // below, where the read limit applies to the decoded bytes.
      {"Accept-Encoding", "gzip, deflate"},
      {"Sec-Ch-Ua", "\"Chromium\";v=\"126\", \"Google Chrome\";v=\"126\", \"Not.A/Brand\";v=\"24\""},
      {"Sec-Ch-Ua-Mobile", "?0"},
      {"Sec-Ch-Ua-Platform", "\"Windows\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Connection", "keep-alive"},
  };
  // The stream is read only up to the limit; the rest is never received.
  req.max_response_bytes = 0;
  auto stream = http_->Open(ctx, req);
  if (!stream) return errs::Fail(stream.error());
  // A reference into the object that stream owns, so stream must stay alive until the body has
  // been read.
  httpclient::ResponseStream& s = **stream;

  const std::string encoding = HeaderValueTrimLower(s.headers(), "Content-Encoding");
  std::string body;
  if (encoding == "gzip" || encoding == "deflate") {
    Inflater inflater(encoding == "gzip");
    // Reaching the limit ends the loop without the check for a complete stream, so a long page cut
    // at the limit is a success, while one that ends early below it is an error.
    while (body.size() < kWebFetchBodyLimit) {
      auto chunk = s.Next();
      if (!chunk) return errs::Fail(Error::Wrap("read body", chunk.error()));
      if (chunk->empty()) {
        if (!inflater.ended()) {
          if (inflater.total_out() == 0) return errs::Fail(Error::Plain("decompress: unexpected EOF"));
          return errs::Fail(Error::Plain("read body: unexpected EOF"));
        }
        break;
      }
      // Taken before Feed, which changes the count, so that a failure with no earlier output is
      // reported as "decompress" and a later one as "read body".
      const bool before_output = inflater.total_out() == 0;
      if (auto st = inflater.Feed(*chunk, body, kWebFetchBodyLimit); !st) {
        return errs::Fail(Error::Wrap(before_output ? "decompress" : "read body", st.error()));
      }
    }
  } else {
    auto read = s.ReadUpTo(kWebFetchBodyLimit);
    if (!read) return errs::Fail(Error::Wrap("read body", read.error()));
    body = std::move(*read);
  }

  Page page;
  // No status code is treated as a failure: an error page is returned like any other, with its
  // status in this line. The byte count is that of the body after decoding and limiting.
  page.header = fmt::format("HTTP {} {}; content_type={}; bytes={}\n", s.status(), httpkit::StatusText(s.status()),
                            s.headers().Get("Content-Type"), body.size());
  page.source = "builtin-http";
  page.body = std::move(body);
  return page;
}

errs::Result<WebFetchTool::Page> WebFetchTool::Fetch(const kit::Context& ctx, const std::string& url,
                                                     std::string_view input, ExecEnv& env) const {
  // The lock keeps the registry alive for the whole call. If it is already gone, the alias is
  // skipped and the page is fetched directly.
  auto reg = reg_.lock();
  auto alias_it = aliases_.find("web_fetch");
  const std::string alias =
      alias_it == aliases_.end() ? std::string() : std::string(textutil::TrimSpace(alias_it->second));
  if (reg && !alias.empty()) {
    if (auto target = reg->Get(alias)) {
      // The alias tool gets the caller's own arguments, so extra fields reach it, but with the
      // normalised URL. "intent" and "raw" are removed because Execute handles them itself after
      // the fetch.
      nlohmann::ordered_json args = jsonkit::ParseOrDiscarded<nlohmann::ordered_json>(input);
      if (!args.is_object()) args = nlohmann::ordered_json::object();
      args["url"] = url;
      args.erase("intent");
      args.erase("raw");
      const std::string name = target->Name();
      auto result = target->Execute(ctx, jsonkit::Dump(args), env);
      // Once the alias tool has been found, its failure is final; only an unregistered target
      // falls back to the direct fetch.
      if (!result) return errs::Fail(Error::Wrap("mcp alias " + name, result.error()));
      if (result->is_error) return errs::Fail(Error::Plain(fmt::format("mcp alias {} returned error", name)));
      Page page;
      page.body = BlocksAsText(result->content);
      page.header = fmt::format("mcp_alias={}; bytes={}\n", name, page.body.size());
      page.source = "mcp:" + name;
      return page;
    }
    log::Warn(ctx, "web_fetch.alias_target_not_registered", "alias", alias, "hint",
              "ensure the MCP server is enabled and started");
  }
  return FetchViaHTTP(ctx, url);
}

errs::Result<Result> WebFetchTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string url, intent;
  bool raw = false;
  ArgDecoder args(input);
  args.Field("url", &url).Field("intent", &intent).Field("raw", &raw);
  if (!args.ok()) return args.InvalidArgs();
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return ErrorResult("url must start with http:// or https://");
  }
  // Normalisation is best effort: if it fails, the URL is used as given and the fetch itself
  // decides.
  if (auto normalized = NormalizeRequestURL(url); !normalized) {
    log::Debug(ctx, "web_fetch.url_normalize_failed", "url", url, "err", normalized.error().Text());
  } else if (*normalized != url) {
    log::Debug(ctx, "web_fetch.url_normalized", "from", url, "to", *normalized);
    url = std::move(*normalized);
  }

  auto page = Fetch(ctx, url, input, env);
  if (!page) return ErrorResult("fetch: " + page.error().Text());

  const std::string text = StripHTMLToText(page->body);
  // Needs both the page source and the stripped text, so it must run before the text is cut for
  // the prompt or the output.
  const std::string notice = DetectSPAShell(page->body, text);

  // "raw" wins over an intent. A missing model or a failed summary is no error either: control
  // falls through to the plain text below.
  if (!intent.empty() && !raw) {
    if (env.summary_model_llm) {
      std::string prompt_text = text;
      if (prompt_text.size() > kWebFetchPromptLimit) {
        // The marker is appended after the cut, so the prompt text can exceed the limit by the
        // marker's length.
        prompt_text = textutil::SafeCut(prompt_text, kWebFetchPromptLimit) + "\n...(page truncated for prompt budget)";
      }
      CompletionRequest req;
      req.system = IntentSystemPrompt();
      req.user = fmt::format("URL: {}\nIntent: {}\n\n--- 页面文本 ---\n{}", url, intent, prompt_text);
      req.max_tokens = kWebFetchAnswerTokens;
      auto answer = env.summary_model_llm(ctx, req);
      if (answer) {
        return TextResult(fmt::format("{}source={}\n{}[answer to intent]\n{}", page->header, page->source, notice,
                                      *answer));
      }
      log::Warn(ctx, "web_fetch.intent_summarize_failed", "url", url, "err", answer.error().Text());
    }
  }
  if (!intent.empty() && !env.summary_model_llm) {
    log::Debug(ctx, "web_fetch.intent_ignored_no_summary_model", "url", url);
  }

  std::string shown = text;
  if (shown.size() > kWebFetchTextLimit) {
    // Cut on a character boundary: a split character would reach the model
    // (and the vendor's JSON) as invalid UTF-8.
    shown = textutil::SafeCut(shown, kWebFetchTextLimit) + "\n...(stripped text truncated)";
  }
  return TextResult(fmt::format("{}source={}\n{}\n{}", page->header, page->source, notice, shown));
}

std::shared_ptr<httpclient::Client> NewWebFetchHTTPClient() {
  httpclient::ClientOptions opts;
  // The options take milliseconds, so 30 seconds is passed as 30000.
  opts.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPTimeout);
  opts.max_redirects = kMaxRedirects;
  opts.max_response_bytes = 0;
  opts.address_filter = httpclient::PublicAddressesOnly();
  return std::make_shared<httpclient::Client>(std::move(opts));
}

std::shared_ptr<WebFetchTool> NewWebFetchTool(std::map<std::string, std::string> aliases, std::weak_ptr<Registry> reg) {
  return std::make_shared<WebFetchTool>(NewWebFetchHTTPClient(), std::move(aliases), std::move(reg));
}

}  // namespace pelmo::tools::builtin
