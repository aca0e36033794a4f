/*
 * Runs the tools on JSON arguments through Call and checks the answer text together with what
 * lands on disk or reaches a provider. Stubs serve where a test must fix or capture the bytes;
 * FakeMedia, a local HTTP server, serves where a provider's or web site's requests matter. Each
 * fixture test works in a temporary folder of its own, used as the session's working directory or
 * as its parent. Many messages are compared word for word, so rewording one in the tools means
 * changing it here too.
 */
#include "pkg/tools/media/media_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/config/secret_values.h"
#include "pkg/llm/media/media.h"
#include "pkg/llm/media/testing/fake_media.h"
#include "pkg/llm/media/testing/payloads.h"
#include "pkg/llm/media/vendors.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::media {
namespace {

namespace fs = std::filesystem;
using builtin::testing::Call;
using providers::testing::Reply;
using json = nlohmann::json;

// Wraps bytes in the shared constant string that FakeMedia's SetImages and SetAudio take.
std::shared_ptr<const std::string> Share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A picture's own first bytes: a file the tools send must be one by its
// content, whatever follows.
const std::string kPngHead("\x89PNG\r\n\x1a\n", 8);

// A provider that answers with what the test put in, and keeps what it got.
class StubImages : public pelmo::media::ImageGenProvider, public pelmo::media::ImageEditProvider {
 public:
  // Returned by both Generate and Edit until the test changes it. It starts empty, which is how
  // the "provider returned no images" case comes about.
  std::vector<pelmo::media::ImageResult> images;
  // The references of the latest Edit call. When it is still empty after a refusal, the tool did
  // not hand anything over.
  std::vector<std::string> refs;
  errs::Result<pelmo::media::ImageGenResponse> Generate(const kit::Context&,
                                                        const pelmo::media::ImageGenRequest&) override {
    return pelmo::media::ImageGenResponse{images};
  }
  errs::Result<pelmo::media::ImageGenResponse> Edit(const kit::Context&,
                                                    const pelmo::media::ImageEditRequest& req) override {
    refs = req.images;
    return pelmo::media::ImageGenResponse{images};
  }
  std::string Name() const override { return "stub"; }
};

class StubTTS : public pelmo::media::TTSProvider {
 public:
  // Filled as {audio, format}. The default has no audio and so leads to the "empty audio" error.
  pelmo::media::TTSResponse resp;
  std::string Name() const override { return "stub"; }
  errs::Result<pelmo::media::TTSResponse> Synthesize(const kit::Context&, const pelmo::media::TTSRequest&) override {
    return resp;
  }
};

// With the error_code form a missing folder gives an empty list instead of an exception. Only
// regular files are listed, so an empty folder does not count as output.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  return out;
}

// The relative paths of the "MEDIA:" lines.
std::vector<std::string> MediaLines(const std::string& text) {
  std::vector<std::string> out;
  // Takes everything up to the next white space, so the paths under test must not contain spaces.
  std::regex re(R"(MEDIA:(\S+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class MediaTools : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so registering the same vendors repeatedly in one
  // process has to work. BuildImageGen and BuildTTS find "openai" through it.
  void SetUp() override { pelmo::media::RegisterVendors(); }
  testkit::TempDir dir_{"media-tools"};
};

TEST(MediaToolFacts, MakersAreMutatingDescribeIsReadOnly) {
  // They write files and spend paid quota: a permission gate must ask.
  ImageGenerateTool gen;
  ImageEditTool edit;
  TextToSpeechTool tts;
  DescribeImageTool describe(NewDescribeImageHTTPClient());
  // Goes through the base pointer, as a caller holding only a Tool would, so SafetyOf has to find
  // the HasSafety side from there.
  for (const Tool* t : std::initializer_list<const Tool*>{&gen, &edit, &tts}) {
    EXPECT_EQ(SafetyOf(t), Safety::kMutating) << t->Name();
    EXPECT_TRUE(t->Facts().bookkeeping.empty()) << t->Name();
    EXPECT_EQ(t->Modes(), std::vector<std::string>{kModePrimary});
    EXPECT_FALSE(t->Description().empty());
    // Also proves that the schema is valid JSON: parse throws otherwise, which fails the test.
    EXPECT_TRUE(json::parse(t->InputSchema()).contains("required")) << t->Name();
  }
  EXPECT_EQ(SafetyOf(&describe), Safety::kReadOnly);
  // Neither `path` nor `paths` may be required, since either one alone can supply the picture.
  EXPECT_EQ(json::parse(describe.InputSchema())["required"], json::array({"intent"}));
  // A fixed value pins the file name format: the SHA-1 of "abc" begins with these eight digits.
  EXPECT_EQ(ShortHash("abc"), "a9993e36");
}

TEST(MediaExtension, OnlyKnownFormats) {
  // The rows cover trimming and case (" JPEG " gives "jpeg", "mp3" with a newline gives "mp3"),
  // both fallbacks for an empty format, and words that start like a known format but go on, such
  // as "wav.sh".
  struct Case {
    std::string format, fallback, want;  // want empty: refused
  } cases[] = {
      {"png", "png", "png"},   {" JPEG ", "png", "jpeg"}, {"", "png", "png"},      {"", "mp3", "mp3"},
      {"flac", "mp3", "flac"}, {"pcm", "mp3", "pcm"},     {"../../x", "png", ""},   {"png/../../evil", "png", ""},
      {"exe", "png", ""},      {"svg", "png", ""},        {"mp3\n", "mp3", "mp3"},  {"wav.sh", "mp3", ""},
  };
  for (const auto& c : cases) {
    auto got = MediaExtension(c.format, c.fallback);
    if (c.want.empty()) {
      // ASSERT, because error() is read on the next line and makes sense only for a refused
      // format.
      ASSERT_FALSE(got) << c.format;
      EXPECT_TRUE(got.error().Text().starts_with("unsupported format ")) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.format;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Real PNGs through the OpenAI fake: one image has no position in its name,
// two are numbered; the bytes land unchanged under .pelmo/output/images.
TEST_F(MediaTools, GenerateSavesUnderTheSessionDirectory) {
  if (!pelmo::media::testing::HaveImageTools()) PELMO_MISSING_PEER() << "ImageMagick is not installed";
  auto a = pelmo::media::testing::MakeImage(dir_ / "a.png", "32x16");
  auto b = pelmo::media::testing::MakeImage(dir_ / "b.png", "8x8", "plasma:");
  ASSERT_TRUE(a && b);
  pelmo::media::testing::FakeMedia fake;
  pelmo::media::ProviderCfg cfg;
  cfg.api_key = fake.api_key();
  cfg.base_url = fake.BaseURL();
  auto provider = pelmo::media::BuildImageGen("openai", cfg);
  ASSERT_TRUE(provider);
  // A folder below the temporary one, so the source pictures a.png and b.png stay outside the
  // session's directory.
  const std::string cwd = dir_ / "work";
  ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
  ExecEnv env;
  env.cwd = cwd;
  env.image_gen = *provider;
  ImageGenerateTool tool;
  // Both rounds use one prompt and may fall in the same second. They still do not collide: the
  // first saves "<stem>.png", the second "<stem>_1.png" and "<stem>_2.png", so no "-2" suffix can
  // upset the name patterns below.
  for (size_t count : {1u, 2u}) {
    fake.SetImages(count == 1 ? std::vector{Share(*a)} : std::vector{Share(*a), Share(*b)});
    // The unknown argument must not fail the call. The spaces around the prompt have to survive
    // into the hash, which is computed from " a fox " below.
    Result r = Call(tool, env, {{"prompt", " a fox "}, {"model_ignored", 1}});
    ASSERT_FALSE(r.is_error) << r.Text();
    EXPECT_TRUE(r.Text().starts_with(fmt::format("[image_generate provider=openai n={}]\nsaved: .pelmo/output/images/", count)))
        << r.Text();
    auto paths = MediaLines(r.Text());
    ASSERT_EQ(paths.size(), count);
    const std::string hash = ShortHash(" a fox ");
    for (size_t i = 0; i < count; ++i) {
      const std::string suffix = count == 1 ? ".png" : fmt::format("_{}.png", i + 1);
      EXPECT_TRUE(std::regex_match(paths[i], std::regex(R"(\.pelmo/output/images/\d{8}_\d{6}_)" + hash + suffix)))
          << paths[i];
      const std::string full = cwd + "/" + paths[i];
      EXPECT_EQ(testkit::FileMode(full), 0644);
      // Compared inside EXPECT_TRUE so that a failure does not print the raw image bytes.
      EXPECT_TRUE(testkit::ReadFile(full) == (i == 0 ? *a : *b));
      EXPECT_NE(r.Text().find(fmt::format("saved: {} ({} bytes)", paths[i], (i == 0 ? *a : *b).size())),
                std::string::npos);
    }
    // The first file holds picture a in both rounds, hence the same size each time.
    EXPECT_EQ(pelmo::media::testing::Identify(cwd + "/" + paths[0]), "PNG 32x16");
  }
  // A session in a sub-folder of its project keeps its output in the
  // project's state folder: a .pelmo made in the sub-folder would hide the
  // project's (and one there may be a link the search passed over). The
  // answer names the file in full.
  const std::string sub = cwd + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  env.cwd = sub;
  // Up to here project_dir was empty and the state folder was derived from cwd. Now the two
  // differ: output goes to the parent's .pelmo, which lies outside the sub-folder and so is named
  // by its full path.
  env.project_dir = cwd + "/.pelmo";
  fake.SetImages({Share(*a)});
  Result r = Call(tool, env, {{"prompt", "a fox"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  auto paths = MediaLines(r.Text());
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].starts_with(cwd + "/.pelmo/output/images/")) << paths[0];
  EXPECT_TRUE(testkit::ReadFile(paths[0]) == *a);
  EXPECT_FALSE(std::filesystem::exists(sub + "/.pelmo")) << "a second state folder was made in the sub-folder";
}

TEST_F(MediaTools, RefusalsAndMissingProviders) {
  // Both stubs start without content, which the last two rows of the table rely on.
  auto stub = std::make_shared<StubImages>();
  auto tts = std::make_shared<StubTTS>();
  ExecEnv env;
  env.cwd = dir_.path();
  ImageGenerateTool gen;
  ImageEditTool edit;
  TextToSpeechTool speak;
  // want is the beginning of the expected text. The reference names "a" to "d" do not exist: the
  // rows for four references and for the missing edit provider pass only because those checks come
  // before any file is read.
  struct Case {
    std::string name;
    Tool* tool;
    json args;
    bool with_providers;
    std::string want;
  } cases[] = {
      {"blank prompt", &gen, {{"prompt", "  "}}, true, "prompt required"},
      {"bad args", &gen, {{"prompt", 5}}, true, "invalid args: "},
      {"no gen provider", &gen, {{"prompt", "p"}}, false,
       "image_generate: provider not configured ([image_gen] missing in config.toml)"},
      {"no refs", &edit, {{"prompt", "p"}}, true, "images required: pass 1-3 local reference image paths"},
      {"four refs", &edit, {{"prompt", "p"}, {"images", {"a", "b", "c", "d"}}}, true,
       "too many reference images: 4 (max 3)"},
      {"no edit provider", &edit, {{"prompt", "p"}, {"images", {"a"}}}, false,
       "image_edit: provider not configured ([image_gen] protocol does not support editing)"},
      {"blank text", &speak, {{"text", ""}}, true, "text required"},
      {"no tts", &speak, {{"text", "hi"}}, false,
       "text_to_speech: provider not configured ([tts] missing in config.toml)"},
      {"no images back", &gen, {{"prompt", "p"}}, true, "image_generate: provider returned no images"},
      {"empty audio", &speak, {{"text", "hi"}}, true, "text_to_speech: provider returned empty audio"},
  };
  for (const auto& c : cases) {
    // Set afresh for each row, since all rows share one ExecEnv; a null provider is what an
    // unconfigured one looks like to the tools.
    env.image_gen = c.with_providers ? stub : nullptr;
    env.image_edit = c.with_providers ? stub : nullptr;
    env.tts = c.with_providers ? tts : nullptr;
    Result r = Call(*c.tool, env, c.args);
    EXPECT_TRUE(r.is_error) << c.name;
    EXPECT_TRUE(r.Text().starts_with(c.want)) << c.name << ": " << r.Text();
  }
  // Covers all rows at once, including the two in which the provider was called and gave nothing.
  EXPECT_TRUE(FilesUnder(dir_.path()).empty());

  // A vendor format that is not a known extension writes nothing at all.
  env.image_gen = stub;
  env.tts = tts;
  // The first image is fine and only the second is refused. Since extensions are checked before
  // saving begins, "good" must not reach the disk either, which the FilesUnder check below
  // confirms.
  stub->images = {{"", "good", "png"}, {"", "evil", "../../../escape"}};
  Result r = Call(gen, env, {{"prompt", "p"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "image_generate: unsupported format \"../../../escape\" from the provider");
  // Here the refusal comes from the format in the response; the one in the arguments is only
  // passed on to the provider.
  tts->resp = {"RIFF", "sh"};
  r = Call(speak, env, {{"text", "hi"}, {"format", "sh"}});
  EXPECT_EQ(r.Text(), "text_to_speech: unsupported format \"sh\" from the provider");
  EXPECT_TRUE(FilesUnder(dir_.path()).empty());
  // No format: png and mp3.
  stub->images = {{"", "x", ""}};
  tts->resp = {"ID3", ""};
  // at(0) throws when the answer names no file, so a refused call fails here instead of reading
  // past the end.
  EXPECT_TRUE(MediaLines(Call(gen, env, {{"prompt", "p"}}).Text()).at(0).ends_with(".png"));
  Result spoken = Call(speak, env, {{"text", "hi"}});
  EXPECT_TRUE(spoken.Text().starts_with("[text_to_speech provider=stub format=mp3]\nsaved: .pelmo/output/audio/"));
  EXPECT_TRUE(MediaLines(spoken.Text()).at(0).ends_with(".mp3"));
  // A single saved file must not leave a newline at the end of the answer.
  EXPECT_NE(spoken.Text().back(), '\n');
}

// References are read relative to the session's directory (not the
// process's), in order, each up to 10 MiB.
TEST_F(MediaTools, EditReferencesResolveAgainstTheSession) {
  auto stub = std::make_shared<StubImages>();
  stub->images = {{"", "\x89PNG", "png"}};
  const std::string cwd = dir_ / "session";
  ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
  ASSERT_TRUE(testkit::WriteFile(cwd + "/one.png", kPngHead + "ONE"));
  // Exactly at the cap: 8 signature bytes and 10485752 more make 10485760, which must be accepted.
  ASSERT_TRUE(testkit::WriteFile(cwd + "/cap.png", kPngHead + std::string(kMaxReferenceBytes - kPngHead.size(), 'c')));
  // One byte over and without a PNG signature, so the size error expected below also shows that
  // size is judged before content.
  ASSERT_TRUE(testkit::WriteFile(cwd + "/over.png", std::string(kMaxReferenceBytes + 1, 'o')));
  // A precondition: were the process already in the session's folder, relative names would resolve
  // there by accident and the test would prove nothing.
  ASSERT_NE(fs::current_path().string(), cwd);
  ExecEnv env;
  env.cwd = cwd;
  env.image_edit = stub;
  ImageEditTool tool;
  // Three references, the most allowed, mixing relative, absolute and "./" forms. Naming one file
  // twice is accepted and sends it twice.
  Result r = Call(tool, env, {{"prompt", "p"}, {"images", {"one.png", cwd + "/cap.png", "./one.png"}}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_TRUE(r.Text().starts_with("[image_edit provider=stub refs=3 n=1]\n")) << r.Text();
  ASSERT_EQ(stub->refs.size(), 3u);
  EXPECT_EQ(stub->refs[0], kPngHead + "ONE");
  EXPECT_EQ(stub->refs[1].size(), static_cast<size_t>(kMaxReferenceBytes));
  // The "$" right after the extension also checks that the answer ends there, without a newline.
  EXPECT_TRUE(std::regex_search(r.Text(), std::regex(R"(MEDIA:\.pelmo/output/images/\d{8}_\d{6}_[0-9a-f]{8}_edit\.png$)")))
      << r.Text();
  // The second row puts a missing file before an oversized one: the error must name reference 1,
  // because the references are read in order and the first failure ends the call.
  struct Case {
    std::vector<std::string> images;
    std::string want;
  } cases[] = {
      {{"one.png", "over.png"},
       fmt::format("image_edit: reference 2 (over.png) is {} bytes, exceeds the 10 MB per-image cap",
                   kMaxReferenceBytes + 1)},
      {{"missing.png", "over.png"}, "image_edit: read reference 1 (missing.png): open " + cwd + "/missing.png: no such file or directory"},
  };
  for (const auto& c : cases) {
    Result bad = Call(tool, env, {{"prompt", "p"}, {"images", c.images}});
    EXPECT_TRUE(bad.is_error);
    EXPECT_EQ(bad.Text(), c.want);
  }
}

TEST_F(MediaTools, SpeechSavesUnderAudio) {
  if (!pelmo::media::testing::HaveAudioTools()) PELMO_MISSING_PEER() << "espeak-ng or sox is not installed";
  auto flac = pelmo::media::testing::MakeSpeech(dir_ / "in.flac", "Testing one two three.");
  ASSERT_TRUE(flac);
  pelmo::media::testing::FakeMedia fake;
  fake.SetAudio(Share(*flac));
  pelmo::media::ProviderCfg cfg;
  cfg.api_key = fake.api_key();
  cfg.base_url = fake.BaseURL();
  auto provider = pelmo::media::BuildTTS("openai", cfg);
  ASSERT_TRUE(provider);
  ExecEnv env;
  env.cwd = dir_.path();
  env.tts = *provider;
  TextToSpeechTool tool;
  // The format is given in capitals while the file, the answer and the request to the provider all
  // show "flac".
  Result r = Call(tool, env, {{"text", "Testing one two three."}, {"format", "FLAC"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_TRUE(r.Text().starts_with("[text_to_speech provider=openai format=flac]\n")) << r.Text();
  auto paths = MediaLines(r.Text());
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].starts_with(".pelmo/output/audio/")) << paths[0];
  EXPECT_TRUE(paths[0].ends_with("_" + ShortHash("Testing one two three.") + ".flac")) << paths[0];
  // Reads the saved file back with its sample rate, so a damaged file fails even when its name is
  // right.
  EXPECT_EQ(pelmo::media::testing::SoxInfo(dir_ / paths[0]), "flac 22050");
  EXPECT_EQ(json::parse(fake.RequestsTo("/v1/audio/speech")[0].body)["response_format"], "flac");
}

// ---- describe_image ---------------------------------------------------------

// What the vision hook was handed.
struct Vision {
  // Holds copies of the requests, so the picture bytes can be checked after the tool has returned.
  // An empty list means the model was not asked.
  std::vector<CompletionRequest> calls;
  CompletionFunc Hook() {
    // The function keeps a pointer to this Vision, so the object has to outlive each call made
    // through the ExecEnv; the tests declare it before the ExecEnv.
    return [this](const kit::Context&, const CompletionRequest& req) -> errs::Result<std::string> {
      calls.push_back(req);
      return std::string("a picture of a gradient");
    };
  }
};

// The loopback site is reachable only through a client without the
// session's address filter; everything else is the session's setting.
std::shared_ptr<httpclient::Client> LoopbackClient() {
  // address_filter stays unset here; the time and size limits equal those of
  // NewDescribeImageHTTPClient.
  httpclient::ClientOptions opts;
  opts.total_timeout = std::chrono::seconds(20);
  opts.max_response_bytes = kMaxDescribeImageBytes + 1;
  return std::make_shared<httpclient::Client>(opts);
}

TEST_F(MediaTools, DescribeSendsLocalImagesInOrder) {
  if (!pelmo::media::testing::HaveImageTools()) PELMO_MISSING_PEER() << "ImageMagick is not installed";
  auto png = pelmo::media::testing::MakeImage(dir_ / "a.png", "20x10");
  // The capital extension checks that the name test ignores case while uri and label keep the
  // spelling.
  auto jpg = pelmo::media::testing::MakeImage(dir_ / "b.JPG", "20x10");
  auto webp = pelmo::media::testing::MakeImage(dir_ / "c.webp", "20x10");
  ASSERT_TRUE(png && jpg && webp);
  // Makes sure the converter really produced WebP; otherwise the media type check below would test
  // something else.
  EXPECT_NE(pelmo::media::testing::FileType(dir_ / "c.webp").find("Web/P"), std::string::npos);
  Vision vision;
  ExecEnv env;
  env.cwd = dir_.path();
  env.vision_model_llm = vision.Hook();
  DescribeImageTool tool(NewDescribeImageHTTPClient());
  // Gives both arguments at once: the entries of `paths` come first and `path` last, so a.png is
  // expected at index 2.
  Result r = Call(tool, env, {{"path", "a.png"}, {"paths", {"b.JPG", dir_ / "c.webp"}}, {"intent", " compare "}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text(), "a picture of a gradient");
  // Three pictures travel in one request, not in three.
  ASSERT_EQ(vision.calls.size(), 1u);
  const auto& call = vision.calls[0];
  ASSERT_EQ(call.images.size(), 3u);
  EXPECT_TRUE(call.images[0].data == *jpg);
  EXPECT_EQ(call.images[0].media_type, "image/jpeg");
  EXPECT_EQ(call.images[0].uri, dir_ / "b.JPG");
  EXPECT_TRUE(call.images[1].data == *webp);
  EXPECT_EQ(call.images[1].media_type, "image/webp");
  EXPECT_TRUE(call.images[2].data == *png);
  EXPECT_EQ(call.images[2].media_type, "image/png");
  // The intent keeps its spaces, and the labels show base names although c.webp was given by its
  // full path.
  EXPECT_EQ(call.user, " compare \n\nImages provided, in order:\n- image 1: b.JPG\n- image 2: c.webp\n- image 3: a.png");
  EXPECT_EQ(call.max_tokens, kDescribeAnswerTokens);
  // These words stand for the multi-picture prompt resource. They must stay in its text, and must
  // not occur in the single-picture prompt, or this check and the one below lose their meaning.
  EXPECT_NE(call.system.find("image 1, image 2"), std::string::npos);
  // One image: the intent alone, no multi-image part.
  r = Call(tool, env, {{"path", "a.png"}, {"intent", " what colour? "}});
  ASSERT_FALSE(r.is_error);
  EXPECT_EQ(vision.calls[1].user, " what colour? ");
  EXPECT_EQ(vision.calls[1].system.find("image 1, image 2"), std::string::npos);
}

TEST_F(MediaTools, DescribeRefusals) {
  ASSERT_TRUE(testkit::WriteFile(dir_ / "shot.bmp", "BM"));
  ASSERT_TRUE(testkit::WriteFile(dir_ / "noext", "x"));
  // A folder with an image extension gets past the name check and so reaches the directory
  // message.
  ASSERT_EQ(::mkdir((dir_ / "pics.png").c_str(), 0755), 0);
  // Exactly 5242880 bytes with its signature, accepted further below; over.png is one byte longer
  // and has no signature, so size has to be judged first.
  ASSERT_TRUE(testkit::WriteFile(dir_ / "cap.png", kPngHead + std::string(kMaxDescribeImageBytes - kPngHead.size(), 'a')));
  ASSERT_TRUE(testkit::WriteFile(dir_ / "over.png", std::string(kMaxDescribeImageBytes + 1, 'a')));
  // Each copy is under the cap for one picture. Three make 14155776 bytes and fit, the fourth
  // makes 18874368 and passes the total of 16777216.
  ASSERT_TRUE(testkit::WriteFile(dir_ / "big.png", kPngHead + std::string(4718592 - kPngHead.size(), 'b')));  // 4.5 MiB
  Vision vision;
  ExecEnv env;
  env.cwd = dir_.path();
  env.vision_model_llm = vision.Hook();
  DescribeImageTool tool(NewDescribeImageHTTPClient());
  // want is a prefix. Nine copies of cap.png would also break the total, so that row shows the
  // count is checked first. An empty string inside `paths` is kept and refused as image 1, while a
  // blank `path` counts as absent.
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"path", "cap.png"}, {"intent", "  "}}, "intent required — say what you want"},
      {{{"intent", "x"}}, "no image given — provide `path` (single) or `paths` (multiple)"},
      {{{"paths", std::vector<std::string>(9, "cap.png")}, {"intent", "x"}}, "too many images: 9 (cap 8) — send fewer per call"},
      {{{"path", "shot.bmp"}, {"intent", "x"}},
       "image 1 (shot.bmp): unsupported extension \".bmp\" — only .png .jpg .jpeg .gif .webp"},
      {{{"path", "noext"}, {"intent", "x"}}, "image 1 (noext): unsupported extension \"\""},
      {{{"paths", {"cap.png", "pics.png"}}, {"intent", "x"}}, "image 2 (pics.png) is a directory, not an image file"},
      {{{"path", "over.png"}, {"intent", "x"}},
       "image 1 (over.png) too large: 5242881 bytes (cap 5242880). Resize / crop it first."},
      {{{"paths", {"big.png", "big.png", "big.png", "big.png"}}, {"intent", "x"}},
       "images total too large: > 16777216 bytes across 4 images. Send fewer or smaller images."},
      {{{"paths", {""}}, {"intent", "x"}}, "image 1 (): empty path"},
  };
  for (const auto& c : cases) {
    Result r = Call(tool, env, c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_TRUE(r.Text().starts_with(c.want)) << r.Text();
  }
  // None of the refusals above may have reached the model.
  EXPECT_TRUE(vision.calls.empty());
  // The picture of exactly the permitted size goes through, which proves the limit is inclusive.
  EXPECT_FALSE(Call(tool, env, {{"path", "cap.png"}, {"intent", "x"}}).is_error);
  // Has neither a model nor a working directory, so the configuration error must come before the
  // path is looked at.
  ExecEnv bare;
  EXPECT_EQ(Call(tool, bare, {{"path", "cap.png"}, {"intent", "x"}}).Text(),
            "vision_model not configured — set [vision_model].provider and .model in config.toml");
  // Replaces the hook with a failing one; its text must reach the answer behind the tool's own
  // prefix.
  env.vision_model_llm = [](const kit::Context&, const CompletionRequest&) -> errs::Result<std::string> {
    return errs::Fail("vision model: all 1 candidate(s) failed: empty response");
  };
  EXPECT_EQ(Call(tool, env, {{"path", "cap.png"}, {"intent", "x"}}).Text(),
            "vision model failed: vision model: all 1 candidate(s) failed: empty response");
}

TEST_F(MediaTools, DescribeFetchesWebImages) {
  pelmo::media::testing::FakeMedia site;
  Vision vision;
  ExecEnv env;
  env.cwd = dir_.path();
  env.vision_model_llm = vision.Hook();
  DescribeImageTool tool(LoopbackClient());
  // The rows cover a header with capitals and parameters, the fallback to the address, a status
  // other than 200, a type that cannot be settled, and a body one byte over the cap. The address
  // fallback must drop "?size=large" before looking for ".jpg".
  struct Case {
    std::string path;
    Reply reply;
    std::string want_type;  // empty: an error starting with want_error
    std::string want_error;
  } cases[] = {
      {"/x/shot", Reply::Full(200, "PNGDATA", {{"Content-Type", "Image/PNG; charset=binary"}}), "image/png", ""},
      {"/x/photo.jpg?size=large", Reply::Full(200, "JPGDATA", {{"Content-Type", "text/html"}}), "image/jpeg", ""},
      {"/x/missing.png", Reply::Full(404, "<html>gone</html>"), "", "HTTP 404"},
      {"/x/page", Reply::Full(200, "<html/>", {{"Content-Type", "text/html; charset=utf-8"}}), "",
       "not a supported image (content-type \"text/html\", no known extension)"},
      {"/x/huge.png", Reply::Full(200, std::string(kMaxDescribeImageBytes + 1, 'h')), "",
       "too large (> 5242880 bytes) — provide a smaller image"},
  };
  for (auto& c : cases) {
    // Queued before the call, so that the fetch of this row gets this row's reply.
    site.vendor().Push(c.reply);
    const std::string url = site.BaseURL() + c.path;
    Result r = Call(tool, env, {{"path", url}, {"intent", "read it"}});
    if (c.want_type.empty()) {
      EXPECT_TRUE(r.is_error) << url;
      // An exact comparison: the error repeats the full address, query included, rather than the
      // short display name.
      EXPECT_EQ(r.Text(), fmt::format("image 1 ({}): {}", url, c.want_error));
      continue;
    }
    ASSERT_FALSE(r.is_error) << r.Text();
    // back() is this row's request, as earlier rows leave theirs in the list.
    EXPECT_EQ(vision.calls.back().images.at(0).media_type, c.want_type);
    EXPECT_EQ(vision.calls.back().images.at(0).uri, url);
  }
}

// The session's client keeps web_fetch's policy: nothing on this machine or
// its network is fetched, whatever the spelling.
TEST_F(MediaTools, DescribeRefusesPrivateAddresses) {
  pelmo::media::testing::FakeMedia site;
  Vision vision;
  ExecEnv env;
  env.cwd = dir_.path();
  env.vision_model_llm = vision.Hook();
  DescribeImageTool tool(NewDescribeImageHTTPClient());
  const std::string port = std::to_string(site.vendor().port());
  // The local server by its own address, by name, over IPv6 and through the unspecified address,
  // then a link-local address. The first four use the server's real port, so a missing filter
  // would let requests through to it.
  for (const std::string& url : std::vector<std::string>{site.BaseURL() + "/a.png", "http://localhost:" + port + "/a.png",
                                "http://[::1]:" + port + "/a.png", "http://0.0.0.0:" + port + "/a.png",
                                std::string("http://169.254.169.254/latest/meta-data/a.png")}) {
    Result r = Call(tool, env, {{"path", url}, {"intent", "x"}});
    EXPECT_TRUE(r.is_error) << url;
    // The "fetch: " prefix places the refusal in opening the connection, before any status or body
    // was looked at.
    EXPECT_TRUE(r.Text().starts_with("image 1 (" + url + "): fetch: ")) << r.Text();
    EXPECT_NE(r.Text().find("address not allowed"), std::string::npos) << r.Text();
  }
  // The server's own record shows that nothing arrived, which the error text alone could not
  // prove.
  EXPECT_TRUE(site.Requests().empty());
  EXPECT_TRUE(vision.calls.empty());
}

// Pictures the model names are read only when they are regular files: a
// FIFO is refused at once (opening it for reading would wait for a writer,
// beyond the turn's cancellation), and so is a device behind a link. Each
// row reads one such name through one tool.
TEST_F(MediaTools, PicturesThatAreNotRegularFilesAreRefusedAtOnce) {
  auto stub = std::make_shared<StubImages>();
  stub->images = {{"", "\x89PNG", "png"}};
  Vision vision;
  ExecEnv env;
  env.cwd = dir_.path();
  env.image_edit = stub;
  env.vision_model_llm = vision.Hook();
  ASSERT_TRUE(testkit::WriteFile(dir_ / "real.png", "REAL"));
  // The link has an acceptable name but leads to a device that never runs out of bytes, so the
  // refusal has to rest on the file's type.
  fs::create_symlink("/dev/zero", dir_ / "zero.png");
  ImageEditTool edit;
  DescribeImageTool describe(NewDescribeImageHTTPClient());
  // One picture by name through either tool, so that each table row can hold the call as a
  // function.
  auto edit_one = [&](const std::string& name) { return Call(edit, env, {{"prompt", "p"}, {"images", {name}}}); };
  auto describe_one = [&](const std::string& name) { return Call(describe, env, {{"path", name}, {"intent", "x"}}); };
  // The two tools word the same refusal differently: describe_image uses its general "read:" form
  // without the name, as this is neither a directory, nor too large, nor kNotSentAsImage.
  struct Case {
    std::string name;
    bool fifo;
    std::function<Result(const std::string&)> call;
    std::string want;
  } cases[] = {
      {"edit-pipe.png", true, edit_one,
       "image_edit: read reference 1 (edit-pipe.png): read " + (dir_ / "edit-pipe.png") + ": not a regular file"},
      {"describe-pipe.png", true, describe_one,
       "image 1: read: read " + (dir_ / "describe-pipe.png") + ": not a regular file"},
      {"zero.png", false, edit_one,
       "image_edit: read reference 1 (zero.png): read " + (dir_ / "zero.png") + ": not a regular file"},
      {"zero.png", false, describe_one, "image 1: read: read " + (dir_ / "zero.png") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    Result r;
    if (c.fifo) {
      // The helper reports whether the call came back while the FIFO had no writer. ASSERT stops
      // the test here, since r would hold no answer to check otherwise.
      ASSERT_TRUE(testkit::ReturnsBesideFifo(dir_ / c.name, [&] { r = c.call(c.name); }))
          << c.name << ": the tool waited for a writer";
    } else {
      r = c.call(c.name);
    }
    EXPECT_TRUE(r.is_error) << c.name;
    EXPECT_EQ(r.Text(), c.want);
  }
  // Checked once at the end, since nothing in the table may have been handed on.
  EXPECT_TRUE(stub->refs.empty());
  EXPECT_TRUE(vision.calls.empty());
}

// The model names a picture as it names a file for read_file: a link to a
// regular file is read through, by both tools.
TEST_F(MediaTools, PicturesAreReadThroughALinkAsReadFileDoes) {
  auto stub = std::make_shared<StubImages>();
  stub->images = {{"", "\x89PNG", "png"}};
  Vision vision;
  ExecEnv env;
  env.cwd = dir_.path();
  env.image_edit = stub;
  env.vision_model_llm = vision.Hook();
  fs::create_directories(dir_ / "assets");
  ASSERT_TRUE(testkit::WriteFile(dir_ / "assets/real.png", kPngHead + "REAL"));
  // Name and target lie in different folders, so the link really has to be followed to find the
  // bytes.
  fs::create_symlink(dir_ / "assets/real.png", dir_ / "link.png");
  ImageEditTool edit;
  Result edited = Call(edit, env, {{"prompt", "p"}, {"images", {"link.png"}}});
  EXPECT_FALSE(edited.is_error) << edited.Text();
  // The provider gets the content of the target, signature included.
  EXPECT_EQ(stub->refs, std::vector<std::string>{kPngHead + "REAL"});
  DescribeImageTool describe(NewDescribeImageHTTPClient());
  Result described = Call(describe, env, {{"path", "link.png"}, {"intent", "x"}});
  EXPECT_EQ(described.Text().find("symbolic link"), std::string::npos) << described.Text();
  // One request proves that the linked picture was sent, not merely that no error about links was
  // given.
  EXPECT_EQ(vision.calls.size(), 1u) << described.Text();
}

// A picture goes to a model whole or not at all, so what the model would
// be shown of the file must be the file: a name ending in .png says nothing
// (a link so named may lead to the environment or to pelmo's configuration),
// and a picture cannot be shown masked. Each row is one file, read by both
// tools that send pictures; a refused one reaches no one.
TEST_F(MediaTools, OnlyAPictureByItsContentAndFreeOfSecretsIsSent) {
  const std::string key = "qk-picture-key-0123456789";
  const std::string jpeg_head("\xFF\xD8\xFF\xE0", 4);
  const std::string project = testkit::MakeProjectRoot(dir_ / "project");
  // Starts with a PNG signature so that it passes the content check; only the recognition of
  // pelmo's own files can refuse it. It holds the key as well, and the message expected for
  // logo.png shows which reason is reported.
  ASSERT_TRUE(testkit::WriteFile(project + "/config.toml", kPngHead + "api_key = \"" + key + "\"\n"));
  ASSERT_TRUE(testkit::WriteFile(dir_ / "notes.png", "just some text\n"));
  fs::create_symlink("/proc/self/environ", dir_ / "env.png");
  fs::create_symlink(project + "/config.toml", dir_ / "logo.png");
  // An ordinary picture file with the key inside: its signature is right and it is none of pelmo's
  // own files, so the search of its bytes has to catch it.
  ASSERT_TRUE(testkit::WriteFile(dir_ / "keyed.png", kPngHead + "tEXt comment " + key));
  // Name and content disagree on purpose: the type sent must be image/jpeg, not what ".png"
  // suggests.
  ASSERT_TRUE(testkit::WriteFile(dir_ / "photo.png", jpeg_head + "JFIF pixels"));
  ASSERT_TRUE(testkit::WriteFile(dir_ / "anim.gif", "GIF89a pixels"));
  // The length is given because the RIFF size field contains zero bytes, at which a plain literal
  // would end: 4 for "RIFF", 4 for the size and 14 for the rest make 22.
  ASSERT_TRUE(testkit::WriteFile(dir_ / "still.webp", std::string("RIFF\x10\0\0\0WEBPVP8 pixels", 22)));
  auto values = std::make_shared<config::SecretValues>();
  // Makes the key known as a secret of this session; the tools reach it through env.secret_values.
  values->Add(key);
  auto stub = std::make_shared<StubImages>();
  stub->images = {{"", kPngHead, "png"}};
  Vision vision;
  ExecEnv env;
  env.cwd = dir_.path();
  env.project_dir = project;
  env.secret_values = values;
  env.image_edit = stub;
  env.vision_model_llm = vision.Hook();
  ImageEditTool edit;
  DescribeImageTool describe(NewDescribeImageHTTPClient());
  struct Row {
    const char* name;
    std::string refusal;     // the end of both tools' error; empty: sent
    std::string media_type;  // what describe_image sends it as
  } rows[] = {
      {"notes.png", "its content is not a PNG, JPEG, GIF or WEBP image", ""},
      {"env.png", "its content is not a PNG, JPEG, GIF or WEBP image", ""},
      {"logo.png", "not sent to a model: it is one of pelmo's own files that hold its secrets", ""},
      {"keyed.png", "not sent to a model: it holds one of pelmo's secret values (a key or token)", ""},
      {"photo.png", "", "image/jpeg"},
      {"anim.gif", "", "image/gif"},
      {"still.webp", "", "image/webp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share the stubs, so what the row before sent must go before emptiness can mean
    // anything.
    vision.calls.clear();
    stub->refs.clear();
    Result described = Call(describe, env, {{"path", row.name}, {"intent", "what is it?"}});
    Result edited = Call(edit, env, {{"prompt", "p"}, {"images", {row.name}}});
    if (row.refusal.empty()) {
      ASSERT_FALSE(described.is_error) << described.Text();
      ASSERT_FALSE(edited.is_error) << edited.Text();
      ASSERT_EQ(vision.calls.size(), 1u);
      EXPECT_EQ(vision.calls[0].images.at(0).media_type, row.media_type);
      EXPECT_EQ(stub->refs.size(), 1u);
      continue;
    }
    // Both tools end in the same reason, as both take it from ReadImageFile; only the words before
    // it differ.
    EXPECT_EQ(described.Text(), fmt::format("image 1 ({}): {}", row.name, row.refusal));
    EXPECT_EQ(edited.Text(), fmt::format("image_edit: read reference 1 ({}): {}", row.name, row.refusal));
    EXPECT_TRUE(vision.calls.empty());
    EXPECT_TRUE(stub->refs.empty());
  }
}

// File names carry the call's second and the prompt's hash, so calls with
// one prompt in one second meet on a name: each keeps a file of its own and
// nothing already saved is replaced. Every name this call could pick in the
// seconds around it is taken beforehand, as an earlier call would have.
TEST_F(MediaTools, EqualPromptsInOneSecondKeepTheirOwnFiles) {
  auto stub = std::make_shared<StubImages>();
  ExecEnv env;
  env.cwd = dir_.path();
  env.image_gen = stub;
  env.tts = std::make_shared<StubTTS>();
  ImageGenerateTool generate;
  TextToSpeechTool speak;
  std::vector<std::string> taken;
  const std::time_t now = std::time(nullptr);
  // From two seconds back to 120 ahead is 123 stamps, with four names each. The span has to cover
  // the whole run, because the tools read the clock themselves.
  for (std::time_t t = now - 2; t <= now + 120; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    // The name of a lone image and those of a pair. fmt::runtime is needed because the pattern is
    // a variable, not a constant the compiler could check.
    for (const char* name : {"_{}.png", "_{}_1.png", "_{}_2.png"}) {
      taken.push_back(dir_ / (".pelmo/output/images/" + std::string(stamp) + fmt::format(fmt::runtime(name), ShortHash("cat"))));
    }
    taken.push_back(dir_ / (".pelmo/output/audio/" + std::string(stamp) + "_" + ShortHash("hi") + ".mp3"));
  }
  for (const auto& path : taken) ASSERT_TRUE(testkit::WriteFile(path, "EARLIER"));
  // Order matters: the second row sets nothing and relies on the image the first one left in the
  // stub. As plain names are taken, the first call has to save under "-2", and the repeat under
  // "-3" if it falls in the same second.
  struct Case {
    std::string what;
    std::function<Result()> call;
    std::vector<std::string> want;  // the bytes of each file the answer names
  } cases[] = {
      {"one image",
       [&] {
         stub->images = {{"", "ONE", "png"}};
         return Call(generate, env, {{"prompt", "cat"}});
       },
       {"ONE"}},
      {"the same prompt again", [&] { return Call(generate, env, {{"prompt", "cat"}}); }, {"ONE"}},
      {"two images",
       [&] {
         stub->images = {{"", "A", "png"}, {"", "B", "png"}};
         return Call(generate, env, {{"prompt", "cat"}});
       },
       {"A", "B"}},
      {"speech",
       [&] {
         // env.tts is held as the provider interface; the cast back is valid because this test put
         // a StubTTS there.
         std::static_pointer_cast<StubTTS>(env.tts)->resp = {"SOUND", "mp3"};
         return Call(speak, env, {{"text", "hi"}});
       },
       {"SOUND"}},
  };
  // Collects the names over all cases, so a name given out twice shows even between different
  // calls.
  std::set<std::string> named;
  for (const auto& c : cases) {
    Result r = c.call();
    ASSERT_FALSE(r.is_error) << c.what << ": " << r.Text();
    std::vector<std::string> paths;
    const std::string text = r.Text();
    const std::regex media(R"(MEDIA:(\S+))");
    for (std::sregex_iterator m(text.begin(), text.end(), media), end; m != end; ++m) {
      paths.push_back((*m)[1]);
    }
    ASSERT_EQ(paths.size(), c.want.size()) << c.what << ": " << text;
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_TRUE(named.insert(paths[i]).second) << c.what << ": " << paths[i] << " named twice";
      // Each file must hold the bytes of its own call, in the order the answer lists them.
      EXPECT_EQ(testkit::ReadFile(dir_ / paths[i]), c.want[i]) << c.what << ": " << paths[i];
    }
  }
  // The other half of the promise: the new files have names of their own, and those that were
  // there before are unchanged.
  for (const auto& path : taken) EXPECT_EQ(testkit::ReadFile(path), "EARLIER") << path << " was replaced";
}

}  // namespace
}  // namespace pelmo::tools::media
