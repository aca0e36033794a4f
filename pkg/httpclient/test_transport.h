// The client's tests run each case over both transports of plain http://:
// the built-in one and libcurl. A suite's fixture derives from Transports and
// is instantiated with PELMO_BOTH_TRANSPORTS. For test code only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/httpclient/client.h"

namespace pelmo::httpclient::testing {

enum class Transport { kBuiltin, kCurl };

class Transports : public ::testing::TestWithParam<Transport> {
 protected:
  // The client's options for this run's transport.
  ClientOptions Options() const {
    ClientOptions o;
    o.builtin_http = GetParam() == Transport::kBuiltin;
    return o;
  }
};

inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kBuiltin ? "Builtin" : "Curl";
}

}  // namespace pelmo::httpclient::testing

#define PELMO_BOTH_TRANSPORTS(Suite)                                                                         \
  INSTANTIATE_TEST_SUITE_P(Transport, Suite,                                                                \
                           ::testing::Values(::pelmo::httpclient::testing::Transport::kBuiltin,              \
                                             ::pelmo::httpclient::testing::Transport::kCurl),                \
                           ::pelmo::httpclient::testing::TransportName)
