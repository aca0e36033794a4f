/*
 * Asks the session's providers for images or speech and turns their answers into files, and holds
 * the picture reader that image_edit shares with describe_image. Each Execute checks its
 * arguments, calls the provider, maps the returned format to an extension, creates the output
 * folder and lets Save claim a free name and write the answer lines. image_edit first loads its
 * references through ReadImageFile, which judges a picture by its content. Parallel calls meet
 * only in file names, and Save settles those.
 */
#include "pkg/tools/media/media_tools.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "pkg/llm/media/media.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/env.h"
#include "pkg/platform/system.h"
#include "pkg/platform/fd.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/model_view.h"
#include "pkg/tools/builtin/paths.h"
#include "pkg/tools/builtin/resources.h"
#include "pelmo_tools_media_resources.h"

namespace pelmo::tools::media {

namespace {

constexpr char kImagesDir[] = "output/images";
constexpr char kAudioDir[] = "output/audio";

// Local time to the second, as eight digits, "_" and six digits: 15 characters, well within buf.
// localtime_r fills the caller's own tm, so parallel calls do not overwrite each other as they
// could with localtime's shared one.
std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// An empty cwd becomes ".", which also keeps back() from being called on an empty string. "/work"
// and "/work/" both give "/work/output" for "output".
std::string Join(const std::string& cwd, std::string_view rel) {
  std::string base = cwd.empty() ? std::string(".") : cwd;
  if (base.back() != '/') base += '/';
  return base + std::string(rel);
}

// Where a result of one kind goes: `sub` in the session's project state
// folder (the working folder's own .pelmo at a project's top), never a
// .pelmo the search passed over; and how the answer names it: relative to
// the working folder when it lies in it (".pelmo/output/images"), else in
// full.
struct OutputDir {
  std::string full;
  std::string shown;
};

// With cwd "/w" and no project_dir the shown folder is ".pelmo/output/images". With cwd "/w/sub"
// and project_dir "/w/.pelmo" the relative form would be "../.pelmo/output/images", so
// "/w/.pelmo/output/images" is shown instead.
OutputDir OutputDirFor(const std::string& cwd, const std::string& project_dir, std::string_view sub) {
  const std::string state = project_dir.empty() ? Join(cwd, ".pelmo") : project_dir;
  OutputDir out;
  out.full = Join(state, sub);
  std::error_code ec;
  // The normal and relative forms are worked out on the text of the paths, so links are not
  // resolved and the output folder need not exist yet; the callers create it only afterwards.
  const std::filesystem::path base = std::filesystem::absolute(cwd.empty() ? "." : cwd, ec).lexically_normal();
  const std::filesystem::path full = std::filesystem::absolute(out.full, ec).lexically_normal();
  const std::filesystem::path rel = full.lexically_relative(base);
  // Compares the whole first element, so a folder whose name merely begins with two dots still
  // counts as inside. rel must be known to be non-empty before begin() is read.
  const bool inside = !ec && !rel.empty() && *rel.begin() != "..";
  out.shown = inside ? rel.string() : full.string();
  return out;
}

// One file of a result under <stem>.<ext>, the answer lines for it. The
// name is the call's second and its prompt: a name already taken (the same
// prompt in the same second, by a parallel call or an earlier one) gets
// "-2", "-3", ... before the extension, so no result replaces another.
errs::Result<std::string> Save(std::string_view tool, const OutputDir& dir, const std::string& stem,
                               const std::string& ext, std::string_view data) {
  // Bounds the search: each taken name costs one attempt to create a file, and after "-1000" the
  // call fails instead of going on.
  constexpr int kMaxNameTries = 1000;
  for (int k = 1; k <= kMaxNameTries; ++k) {
    // The suffix follows any position in the stem: a taken "<stem>_1.png" leads to
    // "<stem>_1-2.png".
    const std::string name = k == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}-{}.{}", stem, k, ext);
    const std::string shown = dir.shown + "/" + name;
    const std::string full = dir.full + "/" + name;
    // Three outcomes: an error ends the search, false means the name is taken and the next one is
    // tried, true means the file is written. Testing for the name in a separate step first would
    // leave a gap in which a parallel call could take it.
    auto created = platform::CreateFileAtomic(full, data, platform::UserFileMode());
    if (!created) return errs::Fail(fmt::format("{}: write {}: {}", tool, full, created.error().Text()));
    // Ends in a newline so that SaveImages can join the lines of several files;
    // TrimTrailingNewlines removes the last one from the finished answer.
    if (*created) return fmt::format("saved: {} ({} bytes)\nMEDIA:{}\n", shown, data.size(), shown);
  }
  return errs::Fail(fmt::format("{}: write {}: every name is taken", tool, dir.full + "/" + stem));
}

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The images of one answer saved as <stamp>_<hash>[_edit][_i].<ext>.
errs::Result<std::string> SaveImages(std::string_view tool, const ExecEnv& env, const std::string& prompt, bool edit,
                                     const std::vector<pelmo::media::ImageResult>& images) {
  // Every extension is checked before anything is written: a refused
  // answer leaves no half of itself on disk.
  std::vector<std::string> exts;
  for (const auto& img : images) {
    // An empty format counts as png. exts keeps the order of images, since the saving loop pairs
    // them by index.
    auto ext = MediaExtension(img.format, "png");
    if (!ext) return errs::Fail(fmt::format("{}: {}", tool, ext.error().Text()));
    exts.push_back(std::move(*ext));
  }
  const OutputDir dir = OutputDirFor(env.cwd, env.project_dir, kImagesDir);
  if (auto d = platform::EnsureDir(dir.full, platform::UserDirMode()); !d) {
    return errs::Fail(fmt::format("{}: mkdir: {}", tool, d.error().Text()));
  }
  // Built once for the whole answer, so its images share one stamp even when saving them runs into
  // the next second. The hash is of the prompt as given, surrounding spaces included.
  const std::string stem = Stamp() + "_" + ShortHash(prompt) + (edit ? "_edit" : "");
  std::string out;
  for (size_t i = 0; i < images.size(); ++i) {
    // A lone image has no position in its name; two images get "_1" and "_2".
    const std::string name = images.size() == 1 ? stem : fmt::format("{}_{}", stem, i + 1);
    auto lines = Save(tool, dir, name, exts[i], images[i].bytes);
    if (!lines) return errs::Fail(lines.error());
    out += *lines;
  }
  return out;
}

}  // namespace

std::string ImageTypeOf(std::string_view bytes) {
  // The signatures contain no zero byte, so each plain literal is compared at its full length, all
  // eight bytes of this one included.
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  // RIFF also wraps other formats such as WAV, so the form name at bytes 8 to 11 has to match too;
  // bytes 4 to 7 hold a length and are skipped. The size test goes first because substr(8, 4)
  // throws on a view shorter than 8 bytes.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

errs::Result<ImageFile> ReadImageFile(const std::string& path, int64_t limit, const ExecEnv& env,
                                      platform::FileInfo& info) {
  // The model names it as it names a file for read_file: a link is followed
  // like there; only what it leads to must be a regular file within limit.
  auto read = platform::RealEnv().ReadBounded(path, {.max_bytes = limit}, &info);
  if (!read) return errs::Fail(read.error());
  // A read may succeed and still hold no file. That becomes an ordinary "no such file or
  // directory" error, so callers have one failure path to handle.
  if (!*read) return errs::Fail(errs::Errorf("open {}: {}", path, platform::ErrnoText(ENOENT)));
  ImageFile image{std::move((*read)->data), ""};
  // A name ending in .png says nothing of what it holds: a link so named
  // may lead to a configuration file or to /proc/self/environ.
  image.media_type = ImageTypeOf(image.data);
  if (image.media_type.empty()) {
    return errs::Fail(errs::Error::Of(kNotSentAsImage, "its content is not a PNG, JPEG, GIF or WEBP image"));
  }
  // The file is identified by the device and inode that were read, not by its name, so a link
  // called "logo.png" to a configuration file is still recognised. The bytes are passed as well,
  // to be searched for secret values. A returned reason means refusal.
  if (auto why = builtin::ModelView(env).WholeRefusal(info.dev, info.ino, image.data)) {
    return errs::Fail(errs::Error::Of(kNotSentAsImage, "not sent to a model: " + *why));
  }
  return image;
}

errs::Result<std::string> MediaExtension(std::string_view format, std::string_view fallback) {
  std::string f(textutil::TrimSpace(format));
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char may hold.
  std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::tolower(c); });
  if (f.empty()) return std::string(fallback);
  static constexpr std::string_view kAllowed[] = {"png", "jpeg", "jpg", "webp", "gif",
                                                  "mp3", "wav",  "ogg", "flac", "pcm"};
  // Only a match of the whole word counts, so "wav.sh" and "png/../../evil" are refused although
  // they begin with a known format. What is returned is therefore one of the listed words, with no
  // separator or dot in it.
  for (auto a : kAllowed) {
    if (f == a) return f;
  }
  return errs::Fail(fmt::format("unsupported format {} from the provider", textutil::Quote(std::string(format))));
}

// Four digest bytes give eight digits; "02x" keeps leading zeros, so a byte of 9 prints as "09"
// and the length stays fixed. "abc" gives "a9993e36". Different prompts may share these digits;
// Save then gives the later file a suffix.
std::string ShortHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < 4 && i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// ---- image_generate ---------------------------------------------------------

std::string ImageGenerateTool::Description() const { return builtin::ToolDescription(media_res::Resource, Name()); }
std::string ImageGenerateTool::InputSchema() const { return builtin::ToolInputSchema(media_res::Resource, Name()); }

errs::Result<Result> ImageGenerateTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  pelmo::media::ImageGenRequest req;
  ArgDecoder args(input);
  args.Field("prompt", &req.prompt).Field("size", &req.size).Field("n", &req.n);
  if (!args.ok()) return args.InvalidArgs();
  // Trimming serves only the test for blank input: the provider and the file name's hash get the
  // prompt unchanged.
  if (textutil::TrimSpace(req.prompt).empty()) return ErrorResult("prompt required");
  if (!env.image_gen) return ErrorResult("image_generate: provider not configured ([image_gen] missing in config.toml)");
  // The provider is called before the output folder is made, so a failed generation leaves no
  // empty folder behind.
  auto resp = env.image_gen->Generate(ctx, req);
  if (!resp) return ErrorResult("image_generate: " + resp.error().Text());
  if (resp->images.empty()) return ErrorResult("image_generate: provider returned no images");
  auto saved = SaveImages("image_generate", env, req.prompt, false, resp->images);
  // SaveImages puts the tool's name into its errors itself, so no prefix is added here, unlike for
  // the provider's error above.
  if (!saved) return ErrorResult(saved.error().Text());
  // n is the number of images that came back, which need not be the number asked for.
  return TextResult(TrimTrailingNewlines(fmt::format("[image_generate provider={} n={}]\n{}", env.image_gen->Name(),
                                                     resp->images.size(), *saved)));
}

// ---- image_edit -------------------------------------------------------------

std::string ImageEditTool::Description() const { return builtin::ToolDescription(media_res::Resource, Name()); }
std::string ImageEditTool::InputSchema() const { return builtin::ToolInputSchema(media_res::Resource, Name()); }

// Count and provider are checked before any reference is read. All references are then loaded
// whole, at most 3 times 10485760 bytes, and one bad reference ends the call before the provider
// is asked.
errs::Result<Result> ImageEditTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  pelmo::media::ImageEditRequest req;
  std::vector<std::string> paths;
  ArgDecoder args(input);
  args.Field("prompt", &req.prompt)
      .Field("images", &paths)
      .Field("size", &req.size)
      .Field("n", &req.n)
      .Field("negative_prompt", &req.negative_prompt);
  if (!args.ok()) return args.InvalidArgs();
  if (textutil::TrimSpace(req.prompt).empty()) return ErrorResult("prompt required");
  if (paths.empty()) return ErrorResult("images required: pass 1-3 local reference image paths");
  if (static_cast<int64_t>(paths.size()) > kMaxReferenceImages) {
    return ErrorResult(fmt::format("too many reference images: {} (max {})", paths.size(), kMaxReferenceImages));
  }
  if (!env.image_edit) {
    return ErrorResult("image_edit: provider not configured ([image_gen] protocol does not support editing)");
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // Relative to the session's working directory, which need not be the
    // process's (an ACP server serves sessions of many folders).
    auto abs = builtin::ResolvePath(env.cwd, paths[i]);
    if (!abs) return ErrorResult(fmt::format("image_edit: read reference {} ({}): {}", i + 1, paths[i], abs.error().Text()));
    platform::FileInfo info;
    auto data = ReadImageFile(*abs, kMaxReferenceBytes, env, info);
    if (!data) {
      if (errs::Is(data.error(), platform::kFileTooLarge)) {
        return ErrorResult(fmt::format("image_edit: reference {} ({}) is {} bytes, exceeds the 10 MB per-image cap",
                                       i + 1, paths[i], info.size));
      }
      // A directory gets a plain reason of its own, taken from info; other failures keep the
      // reader's text.
      const std::string why =
          info.type == platform::FileInfo::Type::kDirectory ? "is a directory" : data.error().Text();
      return ErrorResult(fmt::format("image_edit: read reference {} ({}): {}", i + 1, paths[i], why));
    }
    // Pushed in argument order, so the provider sees the references as the caller numbered them.
    // Only the bytes go on; the type found by content is not passed.
    req.images.push_back(std::move(data->data));
  }
  auto resp = env.image_edit->Edit(ctx, req);
  if (!resp) return ErrorResult("image_edit: " + resp.error().Text());
  if (resp->images.empty()) return ErrorResult("image_edit: provider returned no images");
  // true adds "_edit" to the names, which keeps an edit apart from a generated image with the same
  // prompt and second.
  auto saved = SaveImages("image_edit", env, req.prompt, true, resp->images);
  if (!saved) return ErrorResult(saved.error().Text());
  return TextResult(TrimTrailingNewlines(fmt::format("[image_edit provider={} refs={} n={}]\n{}",
                                                     env.image_edit->Name(), req.images.size(), resp->images.size(),
                                                     *saved)));
}

// ---- text_to_speech ---------------------------------------------------------

std::string TextToSpeechTool::Description() const { return builtin::ToolDescription(media_res::Resource, Name()); }
std::string TextToSpeechTool::InputSchema() const { return builtin::ToolInputSchema(media_res::Resource, Name()); }

errs::Result<Result> TextToSpeechTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  pelmo::media::TTSRequest req;
  ArgDecoder args(input);
  args.Field("text", &req.text).Field("voice", &req.voice).Field("format", &req.format);
  if (!args.ok()) return args.InvalidArgs();
  if (textutil::TrimSpace(req.text).empty()) return ErrorResult("text required");
  if (!env.tts) return ErrorResult("text_to_speech: provider not configured ([tts] missing in config.toml)");
  auto resp = env.tts->Synthesize(ctx, req);
  if (!resp) return ErrorResult("text_to_speech: " + resp.error().Text());
  if (resp->audio.empty()) return ErrorResult("text_to_speech: provider returned empty audio");
  // The extension follows the format the provider reports, not the one requested, and an empty one
  // means mp3. It is settled before the folder is created, so a refused format leaves nothing on
  // disk.
  auto ext = MediaExtension(resp->format, "mp3");
  if (!ext) return ErrorResult("text_to_speech: " + ext.error().Text());
  const OutputDir dir = OutputDirFor(env.cwd, env.project_dir, kAudioDir);
  if (auto d = platform::EnsureDir(dir.full, platform::UserDirMode()); !d) {
    return ErrorResult("text_to_speech: mkdir: " + d.error().Text());
  }
  auto lines = Save("text_to_speech", dir, Stamp() + "_" + ShortHash(req.text), *ext, resp->audio);
  if (!lines) return ErrorResult(lines.error().Text());
  // The format shown is the extension in use, lower-cased and with the fallback applied.
  return TextResult(TrimTrailingNewlines(
      fmt::format("[text_to_speech provider={} format={}]\n{}", env.tts->Name(), *ext, *lines)));
}

}  // namespace pelmo::tools::media
