// Loads libcurl before the first test, as linking it did at process start.
// The client's timed tests measure requests, not the one-time load, which on
// a busy machine can outlast their windows. The load on first use itself is
// tested by httpclient_load_test, a binary without this.
#include <gtest/gtest.h>

#include "pkg/httpclient/curl_api.h"

namespace pelmo::httpclient {
namespace {

class PreloadCurl : public ::testing::Environment {
 public:
  void SetUp() override {
    auto api = LoadCurl();
    ASSERT_TRUE(api) << api.error().Text();
  }
};

[[maybe_unused]] ::testing::Environment* const kPreload = ::testing::AddGlobalTestEnvironment(new PreloadCurl);

}  // namespace
}  // namespace pelmo::httpclient
