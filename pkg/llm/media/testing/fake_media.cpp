/*
 * Plays several media vendors' HTTP APIs for tests, answering from one set of canned images and
 * one audio clip. The setters load the payloads and the number of pending polls; Answer then picks
 * a reply by the request's target. Both sides share that state under mu_, and Answer copies the
 * shared pointers first, so payloads may be replaced while a reply is being built. Addresses in
 * the replies lead back to the fake's own /files/ routes, so downloads arrive at Answer as well.
 */
#include "pkg/llm/media/testing/fake_media.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/textutil/base64.h"

namespace pelmo::media::testing {

using providers::testing::RecordedRequest;
using providers::testing::Reply;
using json = nlohmann::json;

namespace {

// Two lowercase digits per byte, high half first: 0xAF gives "af". Reading each char as unsigned
// keeps c >> 4 within 0 to 15; a negative char would index outside the table.
std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// compare clamps the length to what s has, so a target shorter than the prefix is simply unequal.
bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

FakeMedia::FakeMedia(std::string api_key) : key_(std::move(api_key)) {
  // The responder captures this, so the object must stay at its address while requests can still
  // come in.
  vendor_.SetResponder([this](const RecordedRequest& req) { return Answer(req); });
}

// The pointers must not be null, since the Base64 replies dereference them. An empty vector is
// fine and gives an empty "data" array, which ReadImages reports as an error.
void FakeMedia::SetImages(std::vector<std::shared_ptr<const std::string>> images) {
  std::lock_guard lock(mu_);
  images_ = std::move(images);
}
// Null stands for no audio: the file route then answers 404, and the other audio replies carry an
// empty payload.
void FakeMedia::SetAudio(std::shared_ptr<const std::string> audio) {
  std::lock_guard lock(mu_);
  audio_ = std::move(audio);
}
void FakeMedia::SetPendingPolls(int n) {
  std::lock_guard lock(mu_);
  pending_polls_ = n;
  // Restarts the count, so the new number applies in full even after earlier polls.
  polls_seen_ = 0;
}

std::vector<RecordedRequest> FakeMedia::RequestsTo(const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : vendor_.Requests()) {
    if (StartsWith(r.target, prefix)) out.push_back(std::move(r));
  }
  return out;
}

Reply FakeMedia::Answer(const RecordedRequest& req) {
  const std::string& t = req.target;
  std::unique_lock lock(mu_);
  const auto images = images_;
  const auto audio = audio_;
  if (StartsWith(t, "/files/")) {
    // The local copies keep the payloads alive, so file replies need the lock no longer.
    lock.unlock();
    if (StartsWith(t, "/files/audio")) {
      if (!audio) return Reply::Full(404, "no audio");
      return Reply::Full(200, "", {{"Content-Type", "application/octet-stream"}}).Shared(audio);
    }
    const size_t i = std::strtoul(t.c_str() + std::string_view("/files/img").size(), nullptr, 10);
    // With two images only img0 and img1 exist; index 2 already gets the 404.
    if (i >= images.size()) return Reply::Full(404, "<html>no such object</html>");
    return Reply::Full(200, "", {{"Content-Type", "image/png"}}).Shared(images[i]);
  }
  // Checked after the /files/ routes, so downloads work without a key while the API routes below
  // need it. The 401 message repeats the header received, so the key sent comes back inside the
  // error text.
  if (req.headers.Get("Authorization") != "Bearer " + key_) {
    return Reply::JSON(401, json{{"error", {{"message", "Incorrect API key provided: " +
                                                           req.headers.Get("Authorization")},
                                            {"code", "invalid_api_key"}}}}
                                .dump());
  }
  auto urls = [&] {
    json list = json::array();
    for (size_t i = 0; i < images.size(); ++i) list.push_back(fmt::format("{}/files/img{}", BaseURL(), i));
    return list;
  };
  // DashScope.
  if (t == "/api/v1/services/aigc/text2image/image-synthesis") {
    return Reply::JSON(200, R"({"output":{"task_id":"task-1","task_status":"PENDING"},"request_id":"r1"})");
  }
  if (StartsWith(t, "/api/v1/tasks/")) {
    // Counts under the lock and across all task ids. With pending_polls_ at 2, the first two polls
    // say RUNNING and the third SUCCEEDED.
    if (polls_seen_++ < pending_polls_) return Reply::JSON(200, R"({"output":{"task_status":"RUNNING"}})");
    json results = json::array();
    for (auto& u : urls()) results.push_back({{"url", u}, {"actual_prompt", "p"}});
    return Reply::JSON(200, json{{"output", {{"task_status", "SUCCEEDED"}, {"results", results}}}}.dump());
  }
  if (t == "/api/v1/services/aigc/multimodal-generation/generation") {
    return Reply::JSON(200, json{{"output", {{"audio", {{"url", BaseURL() + "/files/audio"}, {"data", ""}}}}}}.dump());
  }
  // MiniMax.
  if (t == "/v1/image_generation") {
    return Reply::JSON(200, json{{"data", {{"image_urls", urls()}}}, {"base_resp", {{"status_code", 0}}}}.dump());
  }
  if (t == "/v1/t2a_v2") {
    // Encoding a large clip can take a while; it uses only the local copy, so other requests and
    // setters need not wait.
    lock.unlock();
    auto body = std::make_shared<std::string>(R"({"data":{"status":2,"audio":")");
    *body += audio ? Hex(*audio) : "";
    *body += R"("},"base_resp":{"status_code":0,"status_msg":"success"}})";
    return Reply::Full(200, "", {{"Content-Type", "application/json"}}).Shared(body);
  }
  // OpenAI.
  if (t == "/v1/images/generations" || t == "/v1/images/edits") {
    lock.unlock();
    auto body = std::make_shared<std::string>(R"({"created":1,"data":[)");
    for (size_t i = 0; i < images.size(); ++i) {
      *body += i ? "," : "";
      *body += R"({"b64_json":")" + textutil::EncodeBase64(*images[i]) + R"("})";
    }
    *body += "]}";
    return Reply::Full(200, "", {{"Content-Type", "application/json"}}).Shared(body);
  }
  if (t == "/v1/audio/speech") {
    // A 200 with nothing in it, which Synthesize must turn into its empty-body error.
    if (!audio) return Reply::Full(200, "");
    return Reply::Full(200, "", {{"Content-Type", "audio/mpeg"}}).Shared(audio);
  }
  // MiMo.
  if (t == "/v1/chat/completions") {
    lock.unlock();
    json ans = {{"choices", json::array({{{"message", {{"role", "assistant"},
                                                       {"audio", {{"id", "a1"},
                                                                  {"data", audio ? textutil::EncodeBase64(*audio)
                                                                                 : std::string()}}}}},
                                          {"finish_reason", "stop"}}})}};
    return Reply::JSON(200, ans.dump());
  }
  // Names the unmatched target, so a wrong path shows up in the client's error.
  return Reply::Full(404, "fake media: no route for " + t);
}

}  // namespace pelmo::media::testing
