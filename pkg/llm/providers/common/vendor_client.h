// What the HTTP chat providers share: the entry's name, key and endpoint,
// one HTTP client, the retry policy, and the streamed POST of a body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/httpclient/client.h"
#include "pkg/kit/context.h"
#include "pkg/llm/client.h"
#include "pkg/llm/providers/common/retry.h"
#include "pkg/llm/providers/common/sse.h"
#include "pkg/llm/types.h"

namespace pelmo::providers::common {

// Holds no changing state after construction: safe for concurrent use, each
// stream with its own reader thread and channel.
class VendorClient : public llm::Client {
 public:
  // Checks nothing (the providers' New functions do). The key is added to
  // the retry policy's secrets, so no error text carries it.
  VendorClient(std::string name, std::string api_key, std::string base_url, int64_t timeout_seconds,
               RetryOptions retry);

  std::string Name() const override { return name_; }
  // The base URL requests go to (without trailing slashes).
  const std::string& base_url() const { return base_url_; }

 protected:
  const std::string& api_key() const { return api_key_; }
  // Texts to keep out of error messages (the key among them).
  const std::vector<std::string>& secrets() const { return retry_.secrets; }

  // POSTs body as JSON to base_url + path with headers (after content-type,
  // before accept: text/event-stream and the request's session headers),
  // through OpenStream under op, and decodes the reply with decode and end.
  errs::Result<llm::Stream> PostStream(const kit::Context& ctx, const llm::ChatRequest& req, std::string_view path,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string body, std::string_view op, DataFunc decode,
                                       EndFunc end = {}) const;

 private:
  std::string name_;
  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<httpclient::Client> http_;
  RetryOptions retry_;
};

}  // namespace pelmo::providers::common
