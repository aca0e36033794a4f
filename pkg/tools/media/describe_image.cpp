/*
 * Turns one describe_image call into one request to the vision model. Execute checks the
 * arguments, gathers the pictures one by one, from the web through FetchImage or from disk through
 * ReadImageFile, and sends them with the caller's intent. Both sources fill the same ImageInput
 * and count against one byte total. The first picture that fails ends the call with an error
 * naming its position, so the model gets the full set or is not called.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "pkg/httpclient/address.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/paths.h"
#include "pkg/tools/builtin/resources.h"
#include "pkg/tools/media/media_tools.h"
#include "pelmo_tools_media_resources.h"

namespace pelmo::tools::media {

namespace {

constexpr std::chrono::seconds kFetchLimit{20};

// Used in two ways: for a local file it only decides whether the name is acceptable, while the
// type sent comes from the content; for a web image it supplies the type when the Content-Type
// header names none of the four.
const std::map<std::string, std::string, std::less<>>& MimeByExt() {
  static const std::map<std::string, std::string, std::less<>> m = {{".png", "image/png"},
                                                                    {".jpg", "image/jpeg"},
                                                                    {".jpeg", "image/jpeg"},
                                                                    {".gif", "image/gif"},
                                                                    {".webp", "image/webp"}};
  return m;
}

bool IsHTTPURL(std::string_view s) {
  const std::string t = textutil::ToLowerASCII(textutil::TrimSpace(s));
  return t.starts_with("http://") || t.starts_with("https://");
}

// The display name of an address: its last path element, without query,
// fragment or trailing slashes; the whole address when that is empty.
std::string URLBase(const std::string& url) {
  std::string s = url.substr(0, url.find_first_of("?#"));
  while (!s.empty() && s.back() == '/') s.pop_back();
  const size_t slash = s.rfind('/');
  std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
  return base.empty() ? url : base;
}

// From the last "." after the last "/" or "\", lower-cased; empty without one.
std::string ExtensionOf(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "pics.v2/photo" has no extension,
  // "pics.v2/photo.PNG" has ".png".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return textutil::ToLowerASCII(path.substr(dot));
}

std::string_view Text(std::string_view name) { return media_res::Resource(name); }

}  // namespace

DescribeImageTool::DescribeImageTool(std::shared_ptr<const httpclient::Client> http) : http_(std::move(http)) {}

std::string DescribeImageTool::Description() const { return builtin::ToolDescription(media_res::Resource, Name()); }
std::string DescribeImageTool::InputSchema() const { return builtin::ToolInputSchema(media_res::Resource, Name()); }

errs::Result<DescribeImageTool::Fetched> DescribeImageTool::FetchImage(const kit::Context& ctx,
                                                                       const std::string& url) const {
  // The limit is derived from the caller's context, so cancelling the call also ends the fetch.
  auto [fctx, cancel] = kit::WithTimeout(ctx, kFetchLimit);
  // Cancels the derived context on every way out, the early error returns included.
  struct Cancel {
    kit::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  httpclient::Request req;
  req.url = url;
  // One byte above the cap, so that a picture of exactly 5242880 bytes passes while one of 5242881
  // can still be told from it.
  req.max_response_bytes = kMaxDescribeImageBytes + 1;
  auto stream = http_->Open(fctx, req);
  if (!stream) return errs::Fail(errs::Error::Wrap("fetch", stream.error()));
  if ((*stream)->status() != 200) return errs::Fail(fmt::format("HTTP {}", (*stream)->status()));
  auto body = (*stream)->ReadUpTo(static_cast<size_t>(kMaxDescribeImageBytes) + 1);
  if (!body) {
    // An oversized body shows in one of two ways: the client reports kResponseTooLarge, or the
    // read returns more than the cap and the size test below catches it. Both give the same
    // message.
    if (errs::Is(body.error(), httpclient::kResponseTooLarge)) {
      return errs::Fail(fmt::format("too large (> {} bytes) — provide a smaller image", kMaxDescribeImageBytes));
    }
    return errs::Fail(errs::Error::Wrap("read body", body.error()));
  }
  if (static_cast<int64_t>(body->size()) > kMaxDescribeImageBytes) {
    return errs::Fail(fmt::format("too large (> {} bytes) — provide a smaller image", kMaxDescribeImageBytes));
  }
  std::string ctype = (*stream)->headers().Get("Content-Type");
  // Cuts the parameters before comparing: "Image/PNG; charset=binary" becomes "image/png". Without
  // a ";" the whole value is kept.
  ctype = textutil::ToLowerASCII(textutil::TrimSpace(std::string_view(ctype).substr(0, ctype.find(';'))));
  std::string media_type;
  if (ctype == "image/png" || ctype == "image/jpeg" || ctype == "image/gif" || ctype == "image/webp") {
    media_type = ctype;
  } else if (auto it = MimeByExt().find(ExtensionOf(URLBase(url))); it != MimeByExt().end()) {
    media_type = it->second;
  } else {
    return errs::Fail(fmt::format("not a supported image (content-type {}, no known extension)", textutil::Quote(ctype)));
  }
  return Fetched{std::move(*body), std::move(media_type)};
}

// Arguments, intent, configuration and count are checked before any picture is read or fetched, so
// a call that cannot succeed costs no disk or network work.
errs::Result<Result> DescribeImageTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string path, intent;
  std::vector<std::string> paths;
  ArgDecoder args(input);
  args.Field("path", &path).Field("paths", &paths).Field("intent", &intent);
  if (!args.ok()) return args.InvalidArgs();
  if (textutil::TrimSpace(intent).empty()) {
    return ErrorResult(
        "intent required — say what you want from the image(s) (OCR / UI layout / compare differences / etc.)");
  }
  if (!env.vision_model_llm) {
    return ErrorResult("vision_model not configured — set [vision_model].provider and .model in config.toml");
  }
  // `path` goes after `paths`, and positions in labels and errors follow this order: path "a.png"
  // with paths "b.JPG" and "c.webp" makes a.png image 3. A blank `path` counts as not given.
  std::vector<std::string> entries = paths;
  if (!textutil::TrimSpace(path).empty()) entries.push_back(path);
  if (entries.empty()) return ErrorResult("no image given — provide `path` (single) or `paths` (multiple)");
  if (static_cast<int64_t>(entries.size()) > kMaxDescribeImages) {
    return ErrorResult(
        fmt::format("too many images: {} (cap {}) — send fewer per call", entries.size(), kMaxDescribeImages));
  }

  CompletionRequest req;
  std::vector<std::string> labels;
  int64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    const size_t n = i + 1;
    ImageInput img;
    std::string display;
    if (IsHTTPURL(entry)) {
      auto got = FetchImage(ctx, entry);
      if (!got) return ErrorResult(fmt::format("image {} ({}): {}", n, entry, got.error().Text()));
      img.data = std::move(got->data);
      img.media_type = std::move(got->media_type);
      img.uri = entry;
      display = URLBase(entry);
    } else {
      auto abs = builtin::ResolvePath(env.cwd, entry);
      if (!abs) return ErrorResult(fmt::format("image {} ({}): {}", n, entry, abs.error().Text()));
      const std::string ext = ExtensionOf(*abs);
      // The name is checked before the file is opened. A JPEG named "photo.png" passes here and is
      // later sent as image/jpeg.
      if (MimeByExt().find(ext) == MimeByExt().end()) {
        return ErrorResult(fmt::format("image {} ({}): unsupported extension {} — only .png .jpg .jpeg .gif .webp", n,
                                       entry, textutil::Quote(ext)));
      }
      platform::FileInfo info;
      // info is read on the failure path below: its type tells a directory from other errors, and
      // its size fills the message for a file over the cap.
      auto image = ReadImageFile(*abs, kMaxDescribeImageBytes, env, info);
      if (!image) {
        if (info.type == platform::FileInfo::Type::kDirectory) {
          return ErrorResult(fmt::format("image {} ({}) is a directory, not an image file", n, entry));
        }
        if (errs::Is(image.error(), platform::kFileTooLarge)) {
          return ErrorResult(fmt::format("image {} ({}) too large: {} bytes (cap {}). Resize / crop it first.", n,
                                         entry, info.size, kMaxDescribeImageBytes));
        }
        if (errs::Is(image.error(), kNotSentAsImage)) {
          return ErrorResult(fmt::format("image {} ({}): {}", n, entry, image.error().Text()));
        }
        return ErrorResult(fmt::format("image {}: read: {}", n, image.error().Text()));
      }
      img.data = std::move(image->data);
      // The type its content has: a vision model reads the bytes by it.
      img.media_type = std::move(image->media_type);
      img.uri = *abs;
      display = std::string(builtin::BaseName(*abs));
    }
    // Tested after each picture, so later ones are not read once the total is over. Three files of
    // 4718592 bytes make 14155776 and fit; a fourth makes 18874368, above 16777216. It must come
    // before the move below, which takes the data out of img.
    total += static_cast<int64_t>(img.data.size());
    if (total > kMaxDescribeTotalBytes) {
      return ErrorResult(fmt::format("images total too large: > {} bytes across {} images. Send fewer or smaller images.",
                                     kMaxDescribeTotalBytes, entries.size()));
    }
    req.images.push_back(std::move(img));
    labels.push_back(fmt::format("image {}: {}", n, display));
  }

  req.system = std::string(textutil::TrimSpace(Text("prompts/describe_system.txt")));
  req.user = intent;
  // A single picture needs no labels, so the intent goes out exactly as given; with several, the
  // labels tie the model's "image 2" to a file name.
  if (entries.size() > 1) {
    req.system += "\n\n" + std::string(textutil::TrimSpace(Text("prompts/describe_multi.txt")));
    req.user += "\n\nImages provided, in order:";
    for (const auto& l : labels) req.user += "\n- " + l;
  }
  req.max_tokens = kDescribeAnswerTokens;
  // Uses the caller's context: the 20 second limit covers each fetch, not the model's answer.
  auto answer = env.vision_model_llm(ctx, req);
  if (!answer) return ErrorResult("vision model failed: " + answer.error().Text());
  return TextResult(std::move(*answer));
}

std::shared_ptr<httpclient::Client> NewDescribeImageHTTPClient() {
  httpclient::ClientOptions opts;
  // The same limit as in FetchImage, here in the client's own milliseconds; max_response_bytes
  // likewise repeats the request's cap plus one byte.
  opts.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchLimit);
  opts.max_redirects = 10;
  opts.max_response_bytes = kMaxDescribeImageBytes + 1;
  // The model chooses the address: it must not reach this machine's or its
  // network's own services (the policy web_fetch keeps).
  opts.address_filter = httpclient::PublicAddressesOnly();
  return std::make_shared<httpclient::Client>(std::move(opts));
}

}  // namespace pelmo::tools::media
