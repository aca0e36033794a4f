// FakeMedia: a loopback stand-in for the four media vendors' APIs, on top of
// FakeVendor. It serves, by request path, DashScope's image task (submit,
// polls answering PENDING a set number of times, then result addresses) and
// speech (an audio address), MiniMax's image addresses and hexadecimal
// speech, OpenAI's Base64 images (generation and multipart edit) and raw
// speech body, and MiMo's Base64 speech in a chat answer; result files are
// served from "/files/...". A request without "Authorization: Bearer <key>"
// of the configured key gets 401 with a body that echoes what it was sent,
// as some vendors do.
//
// Scripted replies pushed onto vendor() are answered first, so a test can
// put a failure anywhere in a sequence. Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/llm/providers/testing/fake_vendor.h"

namespace pelmo::media::testing {

class FakeMedia {
 public:
  explicit FakeMedia(std::string api_key = "sk-test-key-0123456789");

  providers::testing::FakeVendor& vendor() { return vendor_; }
  std::string BaseURL() const { return vendor_.BaseURL(); }
  const std::string& api_key() const { return key_; }

  // The image files every image answer returns (in order), and the audio
  // file of every speech answer. Shared, never copied per answer.
  void SetImages(std::vector<std::shared_ptr<const std::string>> images);
  void SetAudio(std::shared_ptr<const std::string> audio);
  // How many DashScope polls answer PENDING before SUCCEEDED.
  void SetPendingPolls(int n);

  std::vector<providers::testing::RecordedRequest> Requests() const { return vendor_.Requests(); }
  // The recorded requests whose target starts with prefix.
  std::vector<providers::testing::RecordedRequest> RequestsTo(const std::string& prefix) const;

 private:
  providers::testing::Reply Answer(const providers::testing::RecordedRequest& req);

  std::string key_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const std::string>> images_;
  std::shared_ptr<const std::string> audio_;
  int pending_polls_ = 0;
  int polls_seen_ = 0;
  providers::testing::FakeVendor vendor_;  // last: its threads stop before the state above goes
};

}  // namespace pelmo::media::testing
