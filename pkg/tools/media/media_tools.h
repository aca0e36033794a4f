// The media tools: image_generate, image_edit and text_to_speech make files
// through the session's media providers (ExecEnv image_gen, image_edit, tts)
// and keep them under <cwd>/.pelmo/output/images or .../audio, answering
// with "saved: <path> (<n> bytes)" and "MEDIA:<path>" lines (paths relative
// to the working directory, with forward slashes). describe_image sends
// local or fetched pictures to the vision model (ExecEnv vision_model_llm)
// and answers with its text.
//
// The three making tools write files and spend the user's paid quota, so
// they count as mutating for the permission gate. A vendor's format becomes
// a file extension only from a fixed list, so no answer can steer a file out
// of the output folder.
//
// Safe for concurrent use: the tools keep no state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpclient/client.h"
#include "pkg/platform/env.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::media {

inline constexpr int64_t kMaxReferenceImages = 3;
inline constexpr int64_t kMaxReferenceBytes = 10 << 20;
inline constexpr int64_t kMaxDescribeImages = 8;
inline constexpr int64_t kMaxDescribeImageBytes = 5 << 20;
inline constexpr int64_t kMaxDescribeTotalBytes = 16 << 20;
inline constexpr int64_t kDescribeAnswerTokens = 1500;

// The file extension for a vendor's format: lower-cased and trimmed, one of
// png, jpeg, jpg, webp, gif, mp3, wav, ogg, flac, pcm; empty gives fallback;
// anything else is refused ("unsupported format %q").
errs::Result<std::string> MediaExtension(std::string_view format, std::string_view fallback);

// Why ReadImageFile refused a file it could read (errs::Is tells): what it
// holds is no picture, or may not reach a model; the text says which.
inline constexpr errs::Sentinel kNotSentAsImage{"not sent as an image"};

struct ImageFile {
  std::string data;
  std::string media_type;  // by its content: image/png, image/jpeg, image/gif or image/webp
};

// A picture the model names, read whole to go whole to a model: a regular
// file of at most limit bytes, never a FIFO or a device; a link is followed
// as read_file follows one (platform::Env::ReadBounded; info says what was
// found when it is refused). It goes only when it is a PNG, JPEG, GIF or
// WEBP image by its content (whatever its name says), and never when the
// model's view of it (builtin::ModelView, of env's session) would differ:
// pelmo's secret files and files holding its secret values are refused
// (kNotSentAsImage), since a picture cannot be sent masked.
errs::Result<ImageFile> ReadImageFile(const std::string& path, int64_t limit, const ExecEnv& env,
                                      platform::FileInfo& info);

// The media type of a picture by its first bytes (its signature): one of
// the four above, or empty.
std::string ImageTypeOf(std::string_view bytes);

// The first 8 hexadecimal digits of the SHA-1 of text.
std::string ShortHash(std::string_view text);

class ImageGenerateTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "image_generate"; }
  Safety GetSafety() const override { return Safety::kMutating; }
};

class ImageEditTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "image_edit"; }
  Safety GetSafety() const override { return Safety::kMutating; }
};

class TextToSpeechTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "text_to_speech"; }
  Safety GetSafety() const override { return Safety::kMutating; }
};

// describe_image. Web images are fetched through http, whose address filter
// decides which peers may be reached (NewDescribeImageHTTPClient: public
// addresses only, checked on the address connected to at every redirect).
class DescribeImageTool : public Tool, public HasSafety {
 public:
  explicit DescribeImageTool(std::shared_ptr<const httpclient::Client> http);

  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary, kModeWorker, kModePlan}; }
  std::string Name() const override { return "describe_image"; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kRead}; }
  Safety GetSafety() const override { return Safety::kReadOnly; }

 private:
  struct Fetched {
    std::string data;
    std::string media_type;
  };
  errs::Result<Fetched> FetchImage(const kit::Context& ctx, const std::string& url) const;

  std::shared_ptr<const httpclient::Client> http_;
};

// The client of a session's describe_image: web_fetch's address policy
// (public peers only, on every hop), at most 10 redirects, 20 s per image.
std::shared_ptr<httpclient::Client> NewDescribeImageHTTPClient();

}  // namespace pelmo::tools::media
