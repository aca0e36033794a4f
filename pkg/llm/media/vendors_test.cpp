// The four media vendors against a loopback fake of their APIs, with real
// image and audio files made by ImageMagick and espeak-ng and checked again
// by identify, file and soxi after the round trip.
#include "pkg/llm/media/vendors.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/httpclient/client.h"
#include "pkg/llm/media/openai_scan.h"
#include "pkg/llm/media/testing/fake_media.h"
#include "pkg/llm/media/testing/payloads.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "pkg/textutil/base64.h"

namespace pelmo::media {
namespace {

using providers::testing::Reply;
using testing::FakeMedia;
using json = nlohmann::json;

kit::Context Ctx() { return kit::Context::Background(); }

ProviderCfg Cfg(const FakeMedia& fake, std::string base_suffix = "") {
  ProviderCfg c;
  c.api_key = fake.api_key();
  c.base_url = fake.BaseURL() + base_suffix;
  c.timeout_seconds = 30;
  return c;
}

std::shared_ptr<const std::string> Share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A clock for the DashScope poll loop that jumps instead of waiting.
struct JumpClock {
  // Held by shared pointer because the provider keeps copies of the functions Clock returns: they
  // go on using these counters after the JumpClock is gone, as with the temporary in
  // KeysStayOutOfErrors, and a test can still read waits.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int>> waits = std::make_shared<std::atomic<int>>(0);
  PollClock Clock() const {
    PollClock c;
    auto m = ms;
    auto w = waits;
    // Time starts at 0 and moves only when wait is called, so a two-minute limit is reached
    // without a real delay.
    c.now = [m] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load())); };
    c.wait = [m, w](const kit::Context& ctx, std::chrono::milliseconds d) -> errs::Status {
      // An ended context is looked at before anything is counted: such a wait leaves both counters
      // alone and returns the context's own error, as PollClock asks of wait.
      if (auto err = ctx.Err()) return errs::Fail(*err);
      ++*w;
      *m += d.count();
      return {};
    };
    return c;
  }
};

class Vendors : public ::testing::Test {
 protected:
  void SetUp() override { RegisterVendors(); }
  testkit::TempDir dir_{"media-vendors"};
};

TEST_F(Vendors, RegisteredNamesAndBlankKeys) {
  RegisterVendors();  // a second call registers nothing twice
  EXPECT_EQ(RegisteredImageGen(), "aliyun, minimax, openai");
  EXPECT_EQ(RegisteredImageEdit(), "openai");
  EXPECT_EQ(RegisteredTTS(), "aliyun, minimax, openai, xiaomi");
  ProviderCfg blank;
  blank.api_key = "   ";
  for (const char* name : {"aliyun", "minimax", "openai"}) {
    auto p = BuildImageGen(name, blank);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().Text(), std::string(name) + ": api_key required");
  }
  for (const char* name : {"aliyun", "minimax", "openai", "xiaomi"}) {
    auto p = BuildTTS(name, blank);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().Text(), std::string(name) + ": api_key required");
  }
  EXPECT_EQ(BuildImageEdit("openai", blank).error().Text(), "openai: api_key required");
  // Aliyun has no image editor, so the lookup by name fails first and the blank key is not what
  // the error speaks of.
  EXPECT_EQ(BuildImageEdit("aliyun", blank).error().Text(),
            "media: unknown image_edit provider \"aliyun\" (registered: openai)");
}

// A PNG and a JPEG made by ImageMagick come back byte for byte from every
// image vendor and are still the pictures they were.
TEST_F(Vendors, ImagesRoundTripUnchanged) {
  if (!testing::HaveImageTools()) PELMO_MISSING_PEER() << "ImageMagick (convert, identify) or file is not installed";
  auto png = testing::MakeImage(dir_ / "in.png", "64x48");
  auto jpg = testing::MakeImage(dir_ / "in.jpg", "40x30", "plasma:");
  ASSERT_TRUE(png && jpg);
  FakeMedia fake;
  fake.SetImages({Share(*png), Share(*jpg)});
  fake.SetPendingPolls(2);
  JumpClock clock;
  // Built directly and not through the registry, whose aliyun factory uses the real clock and
  // would make the polls wait in real time.
  auto aliyun = NewAliyunImageGen(Cfg(fake), clock.Clock());
  auto minimax = BuildImageGen("minimax", Cfg(fake));
  auto openai = BuildImageGen("openai", Cfg(fake));
  auto edit = BuildImageEdit("openai", Cfg(fake));
  ASSERT_TRUE(aliyun && minimax && openai && edit);
  struct Case {
    std::string name;
    // The calls run while the array is being filled, in row order, so the fake has seen their
    // requests before the loop below checks anything. The rows get two images whatever count they
    // ask for, since the fake answers with its whole list.
    errs::Result<ImageGenResponse> got;
    std::string second_format;  // what the vendor labels the JPEG
  } cases[] = {
      {"aliyun", (*aliyun)->Generate(Ctx(), {"a red fox", "1792x1024", 2}), "png"},
      {"minimax", (*minimax)->Generate(Ctx(), {"a red fox", "1792x1024", 2}), "jpeg"},
      {"openai", (*openai)->Generate(Ctx(), {"a red fox", "", 1}), "png"},
      {"openai edit", (*edit)->Edit(Ctx(), {"make it blue", {*png}, "", 2, ""}), "png"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().Text();
    ASSERT_EQ(c.got->images.size(), 2u) << c.name;
    EXPECT_TRUE(c.got->images[0].bytes == *png) << c.name;
    EXPECT_TRUE(c.got->images[1].bytes == *jpg) << c.name;
    EXPECT_EQ(c.got->images[0].format, "png") << c.name;
    // The label does not come from the bytes: the same JPEG is "jpeg" for minimax and "png" in the
    // other rows.
    EXPECT_EQ(c.got->images[1].format, c.second_format) << c.name;
    const std::string out = dir_ / ("out-" + std::to_string(&c - cases) + ".png");
    ASSERT_TRUE(testkit::WriteFile(out, c.got->images[0].bytes));
    EXPECT_EQ(testing::Identify(out), "PNG 64x48") << c.name;
    const std::string out2 = dir_ / ("out-" + std::to_string(&c - cases) + ".jpg");
    ASSERT_TRUE(testkit::WriteFile(out2, c.got->images[1].bytes));
    EXPECT_EQ(testing::Identify(out2), "JPEG 40x30") << c.name;
    EXPECT_NE(testing::FileType(out2).find("JPEG image data"), std::string::npos) << c.name;
  }
  // Three polls give three waits, so the loop waits before its first poll as well as between
  // polls.
  EXPECT_EQ(clock.waits->load(), 3) << "two RUNNING polls, then SUCCEEDED";
  // The DashScope submission: asynchronous, the size written with "*".
  auto submit = fake.RequestsTo("/api/v1/services/aigc/text2image/image-synthesis");
  ASSERT_EQ(submit.size(), 1u);
  EXPECT_EQ(submit[0].headers.Get("X-DashScope-Async"), "enable");
  EXPECT_EQ(json::parse(submit[0].body),
            (json{{"model", "qwen-image"}, {"input", {{"prompt", "a red fox"}}},
                  {"parameters", {{"n", 2}, {"size", "1792*1024"}}}}));
  // MiniMax is sent a ratio in place of the size: 1792 / 1024 is 1.75, nearer to 16:9 (1.78) than
  // to 4:3 (1.33) or 21:9 (2.33).
  EXPECT_EQ(json::parse(fake.RequestsTo("/v1/image_generation")[0].body)["aspect_ratio"], "16:9");
  // Result files are fetched without the key.
  for (const auto& r : fake.RequestsTo("/files/")) EXPECT_FALSE(r.headers.Has("Authorization"));
}

// Speech made by espeak-ng through every speech vendor: raw body (OpenAI),
// a file address (DashScope), hexadecimal (MiniMax), Base64 (MiMo).
TEST_F(Vendors, SpeechRoundTripsUnchanged) {
  if (!testing::HaveAudioTools()) PELMO_MISSING_PEER() << "espeak-ng or sox is not installed";
  auto wav = testing::MakeSpeech(dir_ / "in.wav", "Hello from the loopback vendor.");
  ASSERT_TRUE(wav);
  FakeMedia fake;
  fake.SetAudio(Share(*wav));
  struct Case {
    std::string name;
    TTSRequest req;
    // This need not be the format asked for: the xiaomi row asks for mp3 and must still report
    // wav, and the minimax row's " WAV " must come back trimmed and in lower case.
    std::string want_format;
  } cases[] = {
      {"aliyun", {"hello", "", ""}, "wav"},
      {"minimax", {"hello", "", " WAV "}, "wav"},
      {"openai", {"hello", "nova", "wav"}, "wav"},
      {"xiaomi", {"hello", "v", "mp3"}, "wav"},
  };
  for (const auto& c : cases) {
    auto p = BuildTTS(c.name, Cfg(fake));
    ASSERT_TRUE(p) << c.name;
    auto got = (*p)->Synthesize(Ctx(), c.req);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->format, c.want_format) << c.name;
    EXPECT_TRUE(got->audio == *wav) << c.name << " changed the audio";
    const std::string out = dir_ / ("out-" + c.name + ".wav");
    ASSERT_TRUE(testkit::WriteFile(out, got->audio));
    EXPECT_EQ(testing::SoxInfo(out), "wav 22050") << c.name;
  }
  // The request names 32000 Hz although the file has 22050: the fake returns the bytes it was
  // given whatever is asked, so the request is checked apart from the round trip.
  EXPECT_EQ(json::parse(fake.RequestsTo("/v1/t2a_v2")[0].body)["audio_setting"],
            (json{{"format", "wav"}, {"sample_rate", 32000}}));
  const json mimo = json::parse(fake.RequestsTo("/v1/chat/completions")[0].body);
  EXPECT_EQ(mimo, (json{{"model", "mimo-v2.5-tts"},
                        {"messages", json::array({{{"role", "user"}, {"content", "generate audio"}},
                                                  {{"role", "assistant"}, {"content", "hello"}}})},
                        {"max_tokens", 1000}}));
}

// The edit form, read by Python's email package rather than by our own code:
// the text fields in order, then one file part per reference, bytes intact.
TEST_F(Vendors, EditFormReadByAnIndependentParser) {
  if (::access("/usr/bin/python3", X_OK) != 0) PELMO_MISSING_PEER() << "/usr/bin/python3 is missing";
  FakeMedia fake;
  fake.SetImages({Share("\x89PNG-result")});
  // The base already carries "/v1" and a closing slash. Make strips the slash, and the provider
  // must then not add a second "/v1" to reach "/v1/images/edits".
  auto edit = BuildImageEdit("openai", Cfg(fake, "/v1/"));
  ASSERT_TRUE(edit);
  std::string ref3(300000, '\0');
  // Steps of 7 run through all 256 byte values, as 7 and 256 share no factor: 36 gives 252, and 37
  // gives 259, which wraps to 3. Zero bytes, CR and LF thus all occur in the third reference.
  for (size_t i = 0; i < ref3.size(); ++i) ref3[i] = static_cast<char>(i * 7);
  // The first reference looks like the start of a boundary line and must not end its part early.
  // The count of 0 must be sent as "1".
  auto got = (*edit)->Edit(Ctx(), {"swap the hat", {"first\r\n--x", "second", ref3}, "512x512", 0, "  "});
  ASSERT_TRUE(got) << got.error().Text();
  auto reqs = fake.RequestsTo("/v1/images/edits");
  ASSERT_EQ(reqs.size(), 1u) << "a base ending in /v1/ reaches the same path";
  // The body goes to Python in a file because it holds zero bytes, which a command-line argument
  // cannot carry.
  const std::string body_path = dir_ / "form.bin";
  ASSERT_TRUE(testkit::WriteFile(body_path, reqs[0].body));
  // The HTTP body starts at the first boundary, so the script puts the Content-Type header, which
  // names the boundary, in front to get a complete MIME message. Text is printed only for parts
  // under 64 bytes, decoded as Latin-1 because that accepts any byte.
  const char* script = R"PY(
import email, email.policy, hashlib, json, sys
ctype = sys.argv[1]
raw = open(sys.argv[2], 'rb').read()
msg = email.message_from_bytes(b'Content-Type: ' + ctype.encode() + b'\r\n\r\n' + raw, policy=email.policy.HTTP)
out = []
for part in msg.iter_parts():
    data = part.get_payload(decode=True)
    out.append({'name': part.get_param('name', header='content-disposition'),
                'filename': part.get_filename(), 'type': part.get('Content-Type'),
                'len': len(data), 'sha1': hashlib.sha1(data).hexdigest(),
                'text': data.decode('latin-1') if len(data) < 64 else None})
print(json.dumps(out))
)PY";
  auto r = testkit::RunChild({"/usr/bin/python3", "-c", script, reqs[0].headers.Get("Content-Type"), body_path});
  ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().Text());
  const json parts = json::parse(r->out);
  ASSERT_EQ(parts.size(), 8u) << parts.dump(1);
  const char* names[] = {"model", "prompt", "size", "n", "response_format", "image", "image", "image"};
  const char* texts[] = {"dall-e-3", "swap the hat", "512x512", "1", "b64_json"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(parts[i]["name"], names[i]) << i;
    if (i < 5) {
      EXPECT_EQ(parts[i]["text"], texts[i]) << i;
      EXPECT_TRUE(parts[i]["filename"].is_null()) << i;
    } else {
      EXPECT_EQ(parts[i]["filename"], "reference_" + std::to_string(i - 4) + ".png");
      EXPECT_EQ(parts[i]["type"], "application/octet-stream");
    }
  }
  EXPECT_EQ(parts[5]["text"], "first\r\n--x");
  EXPECT_EQ(parts[6]["text"], "second");
  EXPECT_EQ(parts[7]["len"], 300000);
}

// Download faults: an error page or an oversized file is never an image.
TEST_F(Vendors, DownloadsMustAnswer2xxWithinTheCap) {
  FakeMedia fake;
  auto minimax = BuildImageGen("minimax", Cfg(fake));
  auto openai = BuildImageGen("openai", Cfg(fake));
  ASSERT_TRUE(minimax && openai);
  // The fake has no image under this number, now or after the SetImages calls below, so the
  // address answers 404.
  const std::string missing = fake.BaseURL() + "/files/img9";
  // OpenAI: an entry that only names an address whose answer is a 404 page.
  fake.vendor().Push(Reply::JSON(200, json{{"data", {{{"url", missing}}}}}.dump()));
  // The queued reply answers the POST; the queue is then empty and the download gets the fake's
  // own 404.
  auto got = (*openai)->Generate(Ctx(), {"p", "", 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "openai image: download status=404");
  // MiniMax: a second image that fails discards the first.
  fake.SetImages({Share("\x89PNG")});
  fake.vendor().Push(Reply::JSON(
      200, json{{"data", {{"image_urls", {fake.BaseURL() + "/files/img0", missing}}}}}.dump()));
  // img0 is there and img9 is not, so the first download succeeds before the second fails, and the
  // call must give the error and not the one image it has.
  got = (*minimax)->Generate(Ctx(), {"p", "", 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "minimax image: download status=404");
  // A file over the cap.
  fake.SetImages({Share(std::string(static_cast<size_t>(kMaxMediaBody) + 1, 'x'))});
  // The file is 52428801 bytes, one more than 50 MiB. Nothing is queued, so the fake's own answer
  // names the file and serves it.
  got = (*minimax)->Generate(Ctx(), {"p", "", 1});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("minimax image: download http://127.0.0.1:")) << got.error().Text();
  EXPECT_TRUE(errs::Is(got.error(), httpclient::kResponseTooLarge)) << got.error().Text();
}

// A result address is whatever the answer says: only public peers are
// fetched, on every redirect hop, besides the base URL the user configured
// (the fake's own address and port, which the other tests download from).
// Each row names a place an answer could send a download on this machine.
TEST_F(Vendors, DownloadsReachOnlyPublicAddressesOrTheBase) {
  FakeMedia fake;
  FakeMedia internal;  // a service on this machine that is not the vendor
  internal.SetImages({Share("internal secret")});
  internal.SetAudio(Share("internal secret"));
  const std::string iport = std::to_string(internal.vendor().port());
  // This address lies on the configured base, so the filter lets the first hop through and the
  // refusal has to come from the check on the redirect.
  const std::string hop = fake.BaseURL() + "/files/hop";
  struct Target {
    std::string url;
    bool redirect;  // url is a hop on the base that redirects to the internal service
  } targets[] = {
      {internal.BaseURL() + "/files/img0", false},
      {"http://localhost:" + iport + "/files/img0", false},
      {"http://[::1]:" + iport + "/files/img0", false},
      {"http://169.254.169.254/latest/meta-data/iam", false},
      {hop, true},
  };
  struct Vendor {
    std::string name;
    std::function<void(const std::string& url)> answer;  // queues the vendor's answers naming url
    std::function<errs::Error()> call;
  };
  auto openai = BuildImageGen("openai", Cfg(fake));
  auto openai_edit = BuildImageEdit("openai", Cfg(fake));
  auto minimax = BuildImageGen("minimax", Cfg(fake));
  JumpClock clock;
  auto aliyun = NewAliyunImageGen(Cfg(fake), clock.Clock());
  auto aliyun_tts = BuildTTS("aliyun", Cfg(fake));
  ASSERT_TRUE(openai && openai_edit && minimax && aliyun && aliyun_tts);
  // A call that succeeds becomes a plain error, which does not match kAddressRefused, so it fails
  // the expectation instead of reading an error that is not there.
  auto failed = [](auto got) { return got ? errs::Error::Plain("no error") : got.error(); };
  auto push = [&](json body) { fake.vendor().Push(Reply::JSON(200, body.dump())); };
  Vendor vendors[] = {
      {"openai generate", [&](const std::string& url) { push({{"data", {{{"url", url}}}}}); },
       [&] { return failed((*openai)->Generate(Ctx(), {"p", "", 1})); }},
      {"openai edit", [&](const std::string& url) { push({{"data", {{{"url", url}}}}}); },
       [&] { return failed((*openai_edit)->Edit(Ctx(), {"p", {"ref"}, "", 1, ""})); }},
      {"minimax image", [&](const std::string& url) { push({{"data", {{"image_urls", {url}}}}}); },
       [&] { return failed((*minimax)->Generate(Ctx(), {"p", "", 1})); }},
      {"aliyun image",
       [&](const std::string& url) {
         // The image task takes two answers before a download: the submission with its task id,
         // then a poll that names the file.
         push({{"output", {{"task_id", "t-1"}, {"task_status", "PENDING"}}}});
         push({{"output", {{"task_status", "SUCCEEDED"}, {"results", {{{"url", url}}}}}}});
       },
       [&] { return failed((*aliyun)->Generate(Ctx(), {"p", "", 1})); }},
      {"aliyun speech", [&](const std::string& url) { push({{"output", {{"audio", {{"url", url}}}}}}); },
       [&] { return failed((*aliyun_tts)->Synthesize(Ctx(), {"hello", "", ""})); }},
  };
  for (const auto& v : vendors) {
    for (const auto& t : targets) {
      v.answer(t.url);
      // Queued after the vendor's answers, because replies are taken in the order pushed and the
      // hop is requested last.
      if (t.redirect) fake.vendor().Push(Reply::Full(302, "", {{"Location", internal.BaseURL() + "/files/img0"}}));
      const errs::Error err = v.call();
      EXPECT_TRUE(errs::Is(err, httpclient::kAddressRefused)) << v.name << " " << t.url << ": " << err.Text();
      // For the redirect target this also shows that the hop was fetched first and refused
      // afterwards. A reply left over would answer the next row's first request.
      EXPECT_EQ(fake.vendor().Pending(), 0u) << v.name << " " << t.url << ": every answer, the hop's included, was asked for";
    }
  }
  // A refusal that came after connecting could still have delivered a request, so the internal
  // service's own record is checked too.
  EXPECT_EQ(internal.Requests().size(), 0u);
}

// OpenAI's inline answers are read where they lie in the body (no parser
// copy of the Base64 text): every JSON spelling a vendor may use still
// gives the image, and a body that is not one JSON value is refused.
TEST_F(Vendors, OpenAIInlineAnswersInEveryJSONSpelling) {
  FakeMedia fake;
  auto openai = BuildImageGen("openai", Cfg(fake));
  ASSERT_TRUE(openai);
  // Three 0xFE bytes encode as "/v7+", which puts slashes into the Base64 text for the escaped
  // row. The 310 bytes leave one over after groups of three, so the text also ends in "==".
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\xfe') + "?>";
  const std::string b64 = textutil::EncodeBase64(png);
  ASSERT_NE(b64.find('/'), std::string::npos) << "the fixture must hold a slash";
  std::string slashed;  // "/" written as "\/", as some JSON writers do
  for (char c : b64) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: the image comes back
  };
  // Some refused rows are well-formed JSON. The nested "data" and the bad Base64 get past the scan
  // and fail later, with other texts; the 5000 balanced brackets must be refused as "invalid JSON
  // object" all the same. The line break row is not JSON because a string may not hold a raw
  // control character.
  const Case cases[] = {
      {"plain", R"({"created":1,"data":[{"b64_json":")" + b64 + R"("}]})", nullptr},
      {"blanks and other members first",
       " {\n \"usage\" : {\"n\": [1, 2.5e3, -3, true, null]},\n \"data\" : [ { \"revised_prompt\" : \"a \\\"fox\\\"\" ,"
       " \"b64_json\" : \"" + b64 + "\" } ] }\n",
       nullptr},
      {"escaped slashes", R"({"data":[{"b64_json":")" + slashed + R"("}]})", nullptr},
      {"data below the top is not the answer", R"({"x":{"data":[{"b64_json":")" + b64 + R"("}]}})",
       "openai image: empty data array"},
      {"cut short", R"({"data":[{"b64_json":")" + b64, "openai image: decode: invalid JSON object"},
      {"trailing garbage", R"({"data":[]} x)", "openai image: decode: invalid JSON object"},
      {"a raw line break in a string", "{\"data\":[{\"b64_json\":\"QQ\nQQ\"}]}", "openai image: decode: invalid JSON object"},
      {"bad Base64", R"({"data":[{"b64_json":"!!!!"}]})", "openai image: b64 decode"},
      {"deeply nested", std::string(5000, '[') + std::string(5000, ']'), "openai image: decode: invalid JSON object"},
  };
  for (const auto& c : cases) {
    fake.vendor().Push(Reply::JSON(200, c.body));
    auto got = (*openai)->Generate(Ctx(), {"p", "", 1});
    if (!c.error) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      ASSERT_EQ(got->images.size(), 1u) << c.name;
      EXPECT_EQ(got->images[0].bytes, png) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.name << ": " << got.error().Text();
  }
  // An address, escaped, is downloaded after the body is read.
  fake.SetImages({Share(png)});
  std::string url = fake.BaseURL() + "/files/img0";
  std::string escaped_url;
  for (char c : url) escaped_url += c == '/' ? std::string("\\/") : std::string(1, c);
  // The queued answer covers the POST alone. "\/" must be turned back into "/" before the address
  // is used, and the download then gets img0 from the fake.
  fake.vendor().Push(Reply::JSON(200, R"({"data":[{"url":")" + escaped_url + R"("}]})"));
  auto got = (*openai)->Generate(Ctx(), {"p", "", 1});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->images.at(0).bytes, png);
}

// A vendor that echoes a rejected key: the key never reaches an error text.
TEST_F(Vendors, KeysStayOutOfErrors) {
  FakeMedia fake;
  ProviderCfg cfg = Cfg(fake);
  // This is not the key the fake was built with, so its answers are 401 with a body that repeats
  // what was sent, the key included.
  cfg.api_key = "sk-live-SECRET-4242";
  auto aliyun = NewAliyunImageGen(cfg, JumpClock().Clock());
  auto minimax = BuildImageGen("minimax", cfg);
  auto openai = BuildImageGen("openai", cfg);
  auto edit = BuildImageEdit("openai", cfg);
  ASSERT_TRUE(aliyun && minimax && openai && edit);
  std::vector<std::pair<std::string, std::string>> errors;
  // ASSERT_FALSE inside the lambda returns from the lambda alone: a call that wrongly succeeds is
  // reported and left out, and the remaining vendors are still tried.
  auto keep = [&](std::string name, auto result) {
    ASSERT_FALSE(result) << name;
    errors.emplace_back(std::move(name), result.error().Text());
  };
  keep("aliyun image", (*aliyun)->Generate(Ctx(), {"p", "", 1}));
  keep("minimax image", (*minimax)->Generate(Ctx(), {"p", "", 1}));
  keep("openai image", (*openai)->Generate(Ctx(), {"p", "", 1}));
  keep("openai edit", (*edit)->Edit(Ctx(), {"p", {"x"}, "", 1, ""}));
  for (const char* name : {"aliyun", "minimax", "openai", "xiaomi"}) {
    auto tts = BuildTTS(name, cfg);
    ASSERT_TRUE(tts);
    keep(std::string(name) + " tts", (*tts)->Synthesize(Ctx(), {"hi", "", ""}));
  }
  for (const auto& [name, text] : errors) {
    // The status shows that the text was made from the vendor's answer; without it the next line
    // would also pass for an error that quoted nothing.
    EXPECT_NE(text.find("status=401"), std::string::npos) << name << ": " << text;
    // Looking for the middle of the key also catches one that was blanked or cut only in part.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << name << ": " << text;
  }
}

TEST_F(Vendors, AliyunPollingEnds) {
  FakeMedia fake;
  const std::string submitted = R"({"output":{"task_id":"t-9","task_status":"PENDING"}})";
  struct Case {
    std::string name;
    std::function<Reply(int poll)> poll;  // answer to the n-th poll
    std::string want;
    // Sixty polls within the 2 minutes of jumped time make one for every 2 s. The other rows end
    // at the first answer that settles the task, so a status the provider does not know is not
    // polled again.
    int want_polls;
  } cases[] = {
      {"pending for ever", [](int) { return Reply::JSON(200, R"({"output":{"task_status":"PENDING"}})"); },
       "aliyun image: polling timed out after 2m0s (task_id=t-9)", 60},
      {"empty status is pending, then FAILED",
       [](int n) {
         // Polls 1 and 2 carry no status and must count as pending; poll 3 settles the task.
         return n < 3 ? Reply::JSON(200, R"({"output":{}})")
                      : Reply::JSON(200, R"({"output":{"task_status":"FAILED","code":"E1","message":"bad"}})");
       },
       "aliyun image: task FAILED (code=E1 message=bad)", 3},
      {"unknown status", [](int) { return Reply::JSON(200, R"({"output":{"task_status":"CANCELED"}})"); },
       "aliyun image: unknown task_status \"CANCELED\"", 1},
      {"no results", [](int) { return Reply::JSON(200, R"({"output":{"task_status":"SUCCEEDED","results":[]}})"); },
       "aliyun image: SUCCEEDED but no result URLs in response", 1},
      {"poll status", [](int) { return Reply::Full(500, std::string(500, 'e')); },
       "aliyun image poll: status=500 body=" + std::string(400, 'e') + "...(truncated)", 1},
  };
  // Outlive the loop: the responder stays installed after it.
  std::atomic<int> polls{0};
  std::function<Reply(int)> poll;
  // Pushed replies are answered first, so the submission queued below does not reach this function
  // and is not counted. The counter is raised before use, which makes the first poll number 1.
  fake.vendor().SetResponder([&](const auto&) { return poll(++polls); });
  for (const auto& c : cases) {
    JumpClock clock;
    auto p = NewAliyunImageGen(Cfg(fake), clock.Clock());
    ASSERT_TRUE(p);
    polls = 0;
    // The responder reads poll without a lock while the fake answers, so it is replaced here,
    // between calls, when no request is under way.
    poll = c.poll;
    fake.vendor().Push(Reply::JSON(200, submitted));
    auto got = (*p)->Generate(Ctx(), {"p", "", 1});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    EXPECT_EQ(polls.load(), c.want_polls) << c.name;
  }
  // A context that ends between polls gives its own error, unwrapped.
  JumpClock clock;
  auto [ctx, cancel] = kit::WithCancel(Ctx());
  PollClock pc = clock.Clock();
  auto inner = pc.wait;
  pc.wait = [inner, cancel = cancel](const kit::Context& c, std::chrono::milliseconds d) {
    // Cancelling just before the jump clock is asked makes its first check see the ended context.
    // The submission has been answered by then, so the error comes from the wait.
    cancel();
    return inner(c, d);
  };
  auto p = NewAliyunImageGen(Cfg(fake), pc);
  fake.vendor().Push(Reply::JSON(200, submitted));
  auto got = (*p)->Generate(ctx, {"p", "", 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "context canceled");
}

// The answer scanner takes exactly JSON: each refused row is a body a
// vendor's decoder would refuse, each accepted row one it would take.
TEST(OpenAIScan, TakesExactlyJSON) {
  struct Case {
    // 2e5550 is far beyond a double's range and still valid, since the grammar sets no bound; what
    // counts is the spelling.
    std::string body;
    bool json;
  } cases[] = {
      {"0", true},          {"-0.5e-3", true},    {"1E+2", true},         {"10", true},
      {"2e5550", true},     {"[1,-2.0,3e0]", true},
      {"00", false},        {"01", false},        {"-01", false},        {"+1", false},
      {"-", false},         {"1.", false},        {".5", false},         {"1e", false},
      {"1e+", false},       {"1.e3", false},      {"1-2", false},        {"1.2.3", false},
      {"0x10", false},      {"[1,]", false},      {"{\"data\":[] ,}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ScanImageData(c.body).has_value(), c.json) << c.body;
    // The same text once more as a member's value, where it has to end at a brace and not at the
    // end of the input: "1." becomes {"usage":{"n":1.},"data":[]} and must be refused there too.
    const std::string wrapped = R"({"usage":{"n":)" + c.body + R"(},"data":[]})";
    EXPECT_EQ(internal::ScanImageData(wrapped).has_value(), c.json) << wrapped;
  }
}

// The entries are the ones a decoder sees: a repeated "data" member
// replaces the earlier one, and only objects of the array are entries.
TEST(OpenAIScan, EntriesAreTheDecodersEntries) {
  struct Case {
    std::string body;
    // Speaks of the "data" member that stands: a later null takes the earlier array away, entries
    // included, and one below the top does not count.
    bool saw_data;
    std::vector<std::pair<std::string, std::string>> entries;  // b64_json, url
  } cases[] = {
      {R"({"data":[{"url":"a"},{"url":"b"}],"data":[{"b64_json":"QQ=="}]})", true, {{"QQ==", ""}}},
      {R"({"data":[{"url":"a"}],"data":null})", false, {}},
      {R"({"data":[1,{"url":"a","url":"b"},"x"]})", true, {{"", "b"}}},
      {R"({"data":[{"b64_json":7,"url":"http:\/\/h\/p"}]})", true, {{"", "http://h/p"}}},
      {R"({"x":{"data":[{"url":"a"}]}})", false, {}},
  };
  for (const auto& c : cases) {
    auto got = internal::ScanImageData(c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->saw_data, c.saw_data) << c.body;
    // The items 1 and "x" are passed over, and within an object a repeated member keeps its last
    // value, so the third row leaves one entry with the url "b".
    ASSERT_EQ(got->entries.size(), c.entries.size()) << c.body;
    for (size_t k = 0; k < c.entries.size(); ++k) {
      const auto& e = got->entries[k];
      EXPECT_EQ(internal::UnescapeJSONString(e.b64, e.b64_escaped), c.entries[k].first) << c.body;
      EXPECT_EQ(internal::UnescapeJSONString(e.url, e.url_escaped), c.entries[k].second) << c.body;
    }
  }
}

TEST(MiniMaxAspectRatio, Table) {
  struct Case {
    std::string size, want;
  } cases[] = {
      {"1024x1024", "1:1"}, {"1792x1024", "16:9"}, {"1024x1792", "9:16"}, {"2560x1080", "21:9"},
      {"1x100", "9:16"},    {"100x1", "21:9"},     {"896x1024", "1:1"},   {"1024 x 768", "4:3"},
      {"1024*1024", ""},    {"0x512", ""},         {"1024x", ""},         {"abcxdef", ""},
      {"", ""},             {"1024X1024", ""},     {"-5x3", ""},
  };
  // Extreme sizes take the nearest end: 1x100 gives 9:16 and 100x1 gives 21:9. 896x1024 is 0.875,
  // exactly midway between 3:4 and 1:1, and must give 1:1. Blanks around the "x" are accepted;
  // "*", a capital "X", a zero, a negative or a missing number make the size unusable.
  for (const auto& c : cases) EXPECT_EQ(MiniMaxAspectRatio(c.size), c.want) << c.size;
}

// Answers that are errors although their status is 2xx, and requests each
// vendor shapes by rule.
TEST_F(Vendors, VendorRules) {
  FakeMedia fake;
  auto minimax = BuildTTS("minimax", Cfg(fake));
  auto xiaomi = BuildTTS("xiaomi", Cfg(fake));
  auto openai_tts = BuildTTS("openai", Cfg(fake));
  ASSERT_TRUE(minimax && xiaomi && openai_tts);
  struct Case {
    std::string name;
    std::shared_ptr<TTSProvider> p;
    // With a 200 the answer can still be an error. MiniMax's status_code 1004 outranks the audio
    // beside it; for MiMo the mere presence of "error", even empty, does the same, and audio in
    // the second choice is not accepted.
    Reply reply;
    std::string want;
  } cases[] = {
      {"minimax base_resp", *minimax,
       Reply::JSON(200, R"({"data":{"audio":"00ff"},"base_resp":{"status_code":1004,"status_msg":"auth"}})"),
       "minimax tts: status_code=1004 msg=auth"},
      {"minimax odd hex", *minimax, Reply::JSON(200, R"({"data":{"audio":"abc"},"base_resp":{"status_code":0}})"),
       "minimax tts: hex decode: encoding/hex: odd length hex string"},
      {"minimax empty", *minimax, Reply::JSON(200, R"({"data":{},"base_resp":{}})"), "minimax tts: empty data.audio"},
      {"xiaomi empty error object", *xiaomi,
       Reply::JSON(200, R"({"error":{},"choices":[{"message":{"audio":{"data":"AAAA"}}}]})"),
       "xiaomi tts: error code= msg="},
      {"xiaomi audio only in the second choice", *xiaomi,
       Reply::JSON(200, R"({"choices":[{"message":{}},{"message":{"audio":{"data":"AAAA"}}}]})"),
       R"(xiaomi tts: no audio in choices (body={"choices":[{"message":{}},{"message":{"audio":{"data":"AAAA"}}}]}))"},
      {"xiaomi bad base64", *xiaomi, Reply::JSON(200, R"({"choices":[{"message":{"audio":{"data":"!!"}}}]})"),
       "xiaomi tts: base64 decode: illegal base64 data at input byte 0"},
      {"openai error object", *openai_tts,
       Reply::JSON(400, R"({"error":{"message":"bad voice","type":"x","code":"invalid_voice"}})"),
       "openai tts: status=400 code=invalid_voice message=bad voice"},
      {"openai empty body", *openai_tts, Reply::Full(200, ""), "openai tts: empty response body"},
  };
  for (auto& c : cases) {
    fake.vendor().Push(c.reply);
    auto got = c.p->Synthesize(Ctx(), {"hello", "", ""});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // OpenAI's speech cap counts characters, not bytes; nothing is sent past it.
  const size_t before = fake.Requests().size();
  auto too_long = (*openai_tts)->Synthesize(Ctx(), {std::string(4097, 'a'), "", ""});
  EXPECT_EQ(too_long.error().Text(), "openai tts: text length 4097 exceeds 4096-char cap; split the input");
  EXPECT_EQ(fake.Requests().size(), before);
  fake.SetAudio(Share("ID3"));
  std::string chinese;
  // The character takes 3 bytes in UTF-8, so the text is 6000 bytes but 2000 characters, and a cap
  // on bytes would refuse it.
  for (int i = 0; i < 2000; ++i) chinese += "语";
  EXPECT_TRUE((*openai_tts)->Synthesize(Ctx(), {chinese, "", ""}));
  // The cap itself is included: 4096 passes where 4097 failed.
  EXPECT_TRUE((*openai_tts)->Synthesize(Ctx(), {std::string(4096, 'a'), "", ""}));
  // MiMo's token budget follows the text's bytes.
  for (auto [bytes, want] : std::vector<std::pair<size_t, int>>{{10, 1000}, {200, 1200}, {1000, 6000}, {1334, 8000}}) {
    ASSERT_TRUE((*xiaomi)->Synthesize(Ctx(), {std::string(bytes, 'a'), "", ""}));
    // The four pairs fit six tokens a byte, held between 1000 and 8000: 10 bytes make 60 and are
    // raised to 1000, 200 make 1200, and 1334 make 8004 and are cut to 8000.
    EXPECT_EQ(json::parse(fake.RequestsTo("/v1/chat/completions").back().body)["max_tokens"], want) << bytes;
  }
  // DALL-E 3 makes one image per request; other models get the count asked for.
  fake.SetImages({Share("\x89PNG")});
  // Cfg names no model, so the first and last rows use the provider's default, which must follow
  // the DALL-E 3 rule and turn a count of 4 into 1.
  ProviderCfg other = Cfg(fake);
  other.model = " gpt-image-1 ";
  for (auto [model_cfg, n, want] : std::vector<std::tuple<ProviderCfg, int64_t, int>>{
           {Cfg(fake), 4, 1}, {other, 4, 4}, {Cfg(fake), 0, 1}}) {
    auto p = BuildImageGen("openai", model_cfg);
    ASSERT_TRUE((*p)->Generate(Ctx(), {"p", "", n}));
    EXPECT_EQ(json::parse(fake.RequestsTo("/v1/images/generations").back().body)["n"], want);
  }
}

}  // namespace
}  // namespace pelmo::media
