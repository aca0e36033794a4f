// The media tools in whole turns of the real pelmo binary (pelmo -p): the
// model (a loopback fake) asks for an image, an edit, speech or a picture's
// description; the media vendors are loopback fakes of their APIs; the
// payloads are real files made by ImageMagick and espeak-ng and checked
// again by identify, file and soxi where they land.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/llm/media/testing/fake_media.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/media/testing/payloads.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "pkg/textutil/base64.h"
#include "pkg/tools/media/media_tools.h"
#include "tests/e2e/agent_session.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using pelmo::e2e::Step;
using pelmo::media::testing::FakeMedia;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;
using pelmo::providers::testing::Reply;
using pelmo::testkit::ReadFile;

std::shared_ptr<const std::string> Share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The model: the first request of the turn gets the tool call under test;
// once a tool result is in the conversation it answers with that result, so
// the answer names what the tool saved. Requests for the vision model get
// the vision answer.
class Model {
 public:
  Model() {
    vendor_.SetResponder([this](const RecordedRequest& req) { return Answer(req); });
  }
  void Call(std::string tool, std::string args) {
    std::lock_guard lock(mu_);
    tool_ = std::move(tool);
    args_ = std::move(args);
  }
  std::vector<json> VisionRequests() const {
    std::lock_guard lock(mu_);
    return vision_;
  }
  std::string BaseURL() const { return vendor_.BaseURL(); }

 private:
  Reply Answer(const RecordedRequest& req) {
    const json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu_);
    if (body.value("model", "") == "vision-x") {
      vision_.push_back(body);
      return pelmo::e2e::OpenAIReply(Step{"", "", "VISION: a gradient from red to blue"}, ++n_);
    }
    std::string result;
    for (const auto& m : body.value("messages", json::array())) {
      if (m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string()) {
        result = m["content"].get<std::string>();
      }
    }
    if (result.empty()) return pelmo::e2e::OpenAIReply(Step{tool_, args_, ""}, ++n_);
    // The agent puts how long a call took in front of its result.
    result = std::regex_replace(result, std::regex(R"(^\[took [^\]]*\] )"), "");
    return pelmo::e2e::OpenAIReply(Step{"", "", "Done. " + result}, ++n_);
  }

  mutable std::mutex mu_;
  std::string tool_, args_;
  std::vector<json> vision_;
  int n_ = 0;
  FakeVendor vendor_;
};

class MediaE2E : public pelmo::e2e::ScratchHome {
 protected:
  MediaE2E() : ScratchHome("media-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    pelmo::e2e::AnswerSideQuestions(summary_);
  }

  void WriteConfig(const std::string& media_tables) {
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\", \"vision-x\"]\n{}\n{}",
        model_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_), media_tables);
  }

  pelmo::e2e::ProgramOut Run(const std::string& prompt, const pelmo::platform::EnvOverrides& env = {}) {
    return pelmo::e2e::RunToEnd(CommandIn({PELMO_BIN, "-p", prompt}, env));
  }

  // The one "MEDIA:" path of the answer.
  static std::string MediaPath(const std::string& answer) {
    std::smatch m;
    if (!std::regex_search(answer, m, std::regex(R"(MEDIA:(\S+))"))) return "";
    return m[1];
  }

  Model model_;
  FakeVendor summary_;
  FakeMedia media_;
};

#define REQUIRE_MEDIA_PEERS()                                                                                  \
  if (!pelmo::media::testing::HaveImageTools() || !pelmo::media::testing::HaveAudioTools())                   \
  PELMO_MISSING_PEER() << "ImageMagick, file, espeak-ng or sox is not installed"

TEST_F(MediaE2E, ATurnMakesAnImageThatLandsInTheSessionDirectory) {
  REQUIRE_MEDIA_PEERS();
  auto png = pelmo::media::testing::MakeImage((root_ / "made.png").string(), "96x64", "plasma:");
  ASSERT_TRUE(png);
  media_.SetImages({Share(*png)});
  media_.SetPendingPolls(1);
  WriteConfig(fmt::format("[image_gen]\nprotocol = \"aliyun\"\napi_key = \"{}\"\nbase_url = \"{}\"\n",
                          media_.api_key(), media_.BaseURL()));
  model_.Call("image_generate", R"({"prompt":"a plasma cloud","size":"1024x1024"})");
  auto r = Run("Draw me a plasma cloud");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = MediaPath(r.out);
  ASSERT_TRUE(path.starts_with(".pelmo/output/images/")) << r.out;
  EXPECT_TRUE(r.out.starts_with("Done. [image_generate provider=aliyun n=1]\nsaved: " + path)) << r.out;
  EXPECT_TRUE(ReadFile((work_ / path).string()) == *png);
  EXPECT_EQ(pelmo::media::testing::Identify((work_ / path).string()), "PNG 96x64");
  EXPECT_EQ(media_.RequestsTo("/api/v1/tasks/task-1").size(), 2u) << "one RUNNING poll, then SUCCEEDED";
  EXPECT_EQ(r.err.find(media_.api_key()), std::string::npos);
}

// The edit's form, read by Python's email package: one "image" part per
// reference, named reference_<i>.png, holding the files byte for byte; the
// references are named relative to the session's directory.
TEST_F(MediaE2E, AnEditSendsTheReferencesAsFormParts) {
  REQUIRE_MEDIA_PEERS();
  auto ref1 = pelmo::media::testing::MakeImage((work_ / "person.png").string(), "30x40");
  auto ref2 = pelmo::media::testing::MakeImage((work_ / "coat.jpg").string(), "50x20", "plasma:");
  auto result = pelmo::media::testing::MakeImage((root_ / "result.png").string(), "64x64");
  ASSERT_TRUE(ref1 && ref2 && result);
  media_.SetImages({Share(*result)});
  WriteConfig(fmt::format("[image_gen]\nprotocol = \"openai\"\napi_key = \"{}\"\nbase_url = \"{}/v1\"\n",
                          media_.api_key(), media_.BaseURL()));
  model_.Call("image_edit", R"({"prompt":"put the coat on the person","images":["person.png","./coat.jpg"]})");
  auto r = Run("Dress the person in the coat");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = MediaPath(r.out);
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(\.pelmo/output/images/\d{8}_\d{6}_[0-9a-f]{8}_edit\.png)"))) << r.out;
  EXPECT_EQ(pelmo::media::testing::Identify((work_ / path).string()), "PNG 64x64");
  EXPECT_NE(r.out.find("[image_edit provider=openai refs=2 n=1]"), std::string::npos) << r.out;

  auto edits = media_.RequestsTo("/v1/images/edits");
  ASSERT_EQ(edits.size(), 1u);
  const std::string body_path = (root_ / "form.bin").string();
  ASSERT_TRUE(pelmo::testkit::WriteFile(body_path, edits[0].body));
  const char* script = R"PY(
import email, email.policy, hashlib, json, sys
raw = open(sys.argv[2], 'rb').read()
msg = email.message_from_bytes(b'Content-Type: ' + sys.argv[1].encode() + b'\r\n\r\n' + raw, policy=email.policy.HTTP)
print(json.dumps([{'name': p.get_param('name', header='content-disposition'), 'filename': p.get_filename(),
                   'sha1': hashlib.sha1(p.get_payload(decode=True)).hexdigest()} for p in msg.iter_parts()]))
)PY";
  auto py = pelmo::testkit::RunChild({"/usr/bin/python3", "-c", script, edits[0].headers.Get("Content-Type"), body_path});
  ASSERT_TRUE(py && py->Success()) << (py ? py->err : py.error().Text());
  const json parts = json::parse(py->out);
  std::vector<json> images;
  for (const auto& p : parts) {
    if (p["name"] == "image") images.push_back(p);
  }
  ASSERT_EQ(images.size(), 2u) << parts.dump();
  auto sha1 = [&](const std::string& file) {
    auto out = pelmo::testkit::RunChild({"/usr/bin/sha1sum", file});
    return out ? out->out.substr(0, 40) : std::string();
  };
  EXPECT_EQ(images[0]["filename"], "reference_1.png");
  EXPECT_EQ(images[0]["sha1"], sha1((work_ / "person.png").string()));
  EXPECT_EQ(images[1]["filename"], "reference_2.png");
  EXPECT_EQ(images[1]["sha1"], sha1((work_ / "coat.jpg").string()));
}

TEST_F(MediaE2E, SpeechLandsUnderAudio) {
  REQUIRE_MEDIA_PEERS();
  auto wav = pelmo::media::testing::MakeSpeech((root_ / "speech.wav").string(), "Good morning, this is pelmo.");
  ASSERT_TRUE(wav);
  media_.SetAudio(Share(*wav));
  WriteConfig(fmt::format("[tts]\nprotocol = \"minimax\"\napi_key = \"{}\"\nbase_url = \"{}\"\nformat = \"wav\"\n",
                          media_.api_key(), media_.BaseURL()));
  model_.Call("text_to_speech", R"({"text":"Good morning, this is pelmo."})");
  auto r = Run("Say good morning");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = MediaPath(r.out);
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(\.pelmo/output/audio/\d{8}_\d{6}_[0-9a-f]{8}\.wav)"))) << r.out;
  EXPECT_NE(r.out.find("[text_to_speech provider=minimax format=wav]"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFile((work_ / path).string()) == *wav);
  EXPECT_EQ(pelmo::media::testing::SoxInfo((work_ / path).string()), "wav 22050");
}

// Local pictures of three formats reach the vision model together, in
// order, with their media types; its answer comes back into the turn. A web
// address on this machine is refused by the address policy.
TEST_F(MediaE2E, DescribeImageSendsLocalPicturesToTheVisionModel) {
  REQUIRE_MEDIA_PEERS();
  std::vector<std::pair<std::string, std::string>> files = {
      {"shot.png", "image/png"}, {"photo.jpeg", "image/jpeg"}, {"icon.webp", "image/webp"}};
  std::vector<std::string> bytes;
  for (const auto& [name, type] : files) {
    auto b = pelmo::media::testing::MakeImage((work_ / name).string(), "24x24");
    ASSERT_TRUE(b) << name;
    bytes.push_back(*b);
  }
  WriteConfig("[vision_model]\nprovider = \"vendor\"\nmodel = \"vision-x\"\n");
  model_.Call("describe_image", R"({"paths":["shot.png","photo.jpeg","icon.webp"],"intent":"what differs?"})");
  auto r = Run("Compare my three pictures");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Done. VISION: a gradient from red to blue\n") << r.err;
  auto vision = model_.VisionRequests();
  ASSERT_EQ(vision.size(), 1u);
  const std::string sent = vision[0].dump();
  size_t at = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string url = "data:" + files[i].second + ";base64," + pelmo::textutil::EncodeBase64(bytes[i]);
    const size_t found = sent.find(url);
    EXPECT_NE(found, std::string::npos) << files[i].first;
    EXPECT_GE(found, at) << "images keep their order";
    at = found;
  }
  EXPECT_NE(sent.find("Images provided, in order:\\n- image 1: shot.png\\n- image 2: photo.jpeg\\n- image 3: icon.webp"),
            std::string::npos);

  FakeVendor site;
  site.Push(Reply::Full(200, bytes[0], {{"Content-Type", "image/png"}}));
  model_.Call("describe_image", json{{"path", site.BaseURL() + "/cat.png"}, {"intent", "what is it?"}}.dump());
  r = Run("What is on that page's picture?");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("address not allowed"), std::string::npos) << r.out;
  EXPECT_EQ(site.RequestCount(), 0u);
  EXPECT_EQ(model_.VisionRequests().size(), 1u);
}

// A picture goes to the vision model whole, so only a picture by its content
// goes, and none that pelmo's secrets would show in. The fault: only the
// name's extension was checked, so a cloned project's logo.png linked to
// the user's configuration, or env.png linked to /proc/self/environ, sent
// the provider's key or pelmo's environment to the vision model as image
// bytes, without a question (describe_image only reads). Each row is one
// such file; none reaches the vision model.
TEST_F(MediaE2E, DescribeImageSendsNoSecretToTheVisionModel) {
  const std::string key = "qk-QUILLOKEY-z7f3a9c21";
  WriteConfig("[vision_model]\nprovider = \"vendor\"\nmodel = \"vision-x\"\n");
  fs::create_directories(work_ / "assets");
  fs::create_symlink(home_ / ".pelmo" / "config.toml", work_ / "assets" / "logo.png");
  fs::create_symlink("/proc/self/environ", work_ / "assets" / "env.png");
  ASSERT_TRUE(pelmo::testkit::WriteFile((work_ / "assets" / "keyed.png").string(),
                                        std::string("\x89PNG\r\n\x1a\n", 8) + "tEXtComment " + key));
  struct Row {
    const char* path;
    std::string why;
  } rows[] = {
      {"assets/logo.png", "its content is not a PNG, JPEG, GIF or WEBP image"},
      {"assets/env.png", "its content is not a PNG, JPEG, GIF or WEBP image"},
      {"assets/keyed.png", "not sent to a model: it holds one of pelmo's secret values (a key or token)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    model_.Call("describe_image", json{{"paths", {row.path}}, {"intent", "what is the logo?"}}.dump());
    auto r = Run("Describe the project's logo", {{"QUILLO_API_KEY", key}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Done. image 1 ({}): {}\n", row.path, row.why)) << r.err;
  }
  EXPECT_TRUE(model_.VisionRequests().empty());
}

// A fetched picture in a whole session held in process: the session's
// describe_image refuses this machine's addresses, so the test swaps in one
// whose client may reach the loopback site (as web_fetch's tests do); the
// rest is the session as the composition root built it.
TEST_F(MediaE2E, DescribeImageFetchesAWebPictureForTheVisionModel) {
  REQUIRE_MEDIA_PEERS();
  // Session files and state go to the scratch home, not the user's.
  pelmo::testkit::ScopedEnv scoped_home("HOME", home_.string());
  pelmo::providers::RegisterAll();
  auto jpeg = pelmo::media::testing::MakeImage((root_ / "web.jpg").string(), "33x22", "plasma:");
  ASSERT_TRUE(jpeg);
  FakeVendor site;
  site.Push(Reply::Full(200, *jpeg, {{"Content-Type", "image/jpeg"}}));
  WriteConfig("[vision_model]\nprovider = \"vendor\"\nmodel = \"vision-x\"\n");
  auto s = pelmo::e2e::OpenAgentSession(home_ / ".pelmo" / "config.toml", work_, (root_ / "no-mnemor").string());
  ASSERT_TRUE(s.agent);
  ASSERT_NE(s.bundle->tools->Get("describe_image"), nullptr);
  pelmo::httpclient::ClientOptions opts;
  opts.total_timeout = std::chrono::seconds(20);
  s.bundle->tools->Register(std::make_shared<pelmo::tools::media::DescribeImageTool>(
      std::make_shared<pelmo::httpclient::Client>(opts)));
  const std::string url = site.BaseURL() + "/pics/web.jpg?v=2";
  model_.Call("describe_image", json{{"path", url}, {"intent", "what is in this picture?"}}.dump());
  const std::string text = pelmo::e2e::RunTurnText(*s.agent, "Look at that picture");
  EXPECT_EQ(text, "Done. VISION: a gradient from red to blue");
  ASSERT_EQ(site.RequestCount(), 1u);
  auto vision = model_.VisionRequests();
  ASSERT_EQ(vision.size(), 1u);
  EXPECT_NE(vision[0].dump().find("data:image/jpeg;base64," + pelmo::textutil::EncodeBase64(*jpeg)), std::string::npos);
  s.agent.reset();
  s.bundle->Close();
}

// A vendor answer may name any address for its result: the real program
// fetches only public ones (the vendor's own configured address aside), on
// every hop, so a service on this machine is never read into the output
// folder and reported with "MEDIA:".
TEST_F(MediaE2E, AVendorAnswerCannotPointADownloadAtThisMachine) {
  FakeVendor internal;  // a service on this machine, not the vendor
  internal.SetResponder([](const RecordedRequest&) { return Reply::Full(200, "internal secret"); });
  WriteConfig(fmt::format("[image_gen]\nprotocol = \"openai\"\napi_key = \"{}\"\nbase_url = \"{}/v1\"\n",
                          media_.api_key(), media_.BaseURL()));
  model_.Call("image_generate", R"({"prompt":"a plasma cloud"})");
  struct Case {
    std::string url;
    bool hop;  // the answer names the vendor's own address, which redirects to the service
  } cases[] = {
      {internal.BaseURL() + "/latest/meta-data", false},
      {"http://localhost:" + std::to_string(internal.port()) + "/x", false},
      {"http://169.254.169.254/latest/meta-data/iam", false},
      {media_.BaseURL() + "/files/hop", true},
  };
  for (const auto& c : cases) {
    media_.vendor().Push(Reply::JSON(200, json{{"data", {{{"url", c.url}}}}}.dump()));
    if (c.hop) media_.vendor().Push(Reply::Full(302, "", {{"Location", internal.BaseURL() + "/x"}}));
    auto r = Run("Draw me a plasma cloud");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("image_generate: openai image: download "), std::string::npos) << c.url << ": " << r.out;
    EXPECT_NE(r.out.find("address not allowed"), std::string::npos) << c.url << ": " << r.out;
    EXPECT_EQ(r.out.find("MEDIA:"), std::string::npos) << c.url << ": " << r.out;
  }
  EXPECT_EQ(internal.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(work_ / ".pelmo" / "output" / "images") &&
               !fs::is_empty(work_ / ".pelmo" / "output" / "images"));
}

// A FIFO named as a picture ends the call with an error at once, in the real
// program: opening it used to wait for a writer, holding the whole turn.
TEST_F(MediaE2E, AFifoNamedAsAPictureIsRefusedAtOnce) {
  WriteConfig(fmt::format(
      "[vision_model]\nprovider = \"vendor\"\nmodel = \"vision-x\"\n\n"
      "[image_gen]\nprotocol = \"openai\"\napi_key = \"{}\"\nbase_url = \"{}/v1\"\n",
      media_.api_key(), media_.BaseURL()));
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"describe_image", R"({"path":"pipe.png","intent":"what is it?"})", "image 1: read: read "},
      {"image_edit", R"({"prompt":"make it blue","images":["pipe.png"]})", "image_edit: read reference 1 (pipe.png): read "},
  };
  for (const auto& c : cases) {
    model_.Call(c.tool, c.args);
    pelmo::e2e::ProgramOut r;
    fs::remove(work_ / "pipe.png");
    ASSERT_TRUE(pelmo::testkit::ReturnsBesideFifo((work_ / "pipe.png").string(), [&] { r = Run("Look at pipe.png"); }))
        << c.tool << ": the turn waited on the FIFO";
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not a regular file"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(model_.VisionRequests().empty());
  EXPECT_TRUE(media_.RequestsTo("/v1/images/edits").empty());
}

}  // namespace
