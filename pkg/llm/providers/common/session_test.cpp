/*
 * Runs a table of requests through SetSessionHeaders and checks both headers by value and by
 * number of values, then checks that a null request adds nothing.
 */
#include "pkg/llm/providers/common/session.h"

#include <gtest/gtest.h>

namespace pelmo::providers::common {
namespace {

TEST(SetSessionHeadersTest, TagFormsAndAbsence) {
  struct Case {
    std::string session, kind, sub;
    std::string want_tag;  // "" = neither header
    std::string want_bare;
  };
  const Case cases[] = {
      {"abc", "main", "", "main.abc", "abc"},
      {"abc", "sub", "s1", "sub.abc.s1", "abc"},
      {"abc", "", "", "abc", "abc"},
      {"abc", "", "s1", "abc.s1", "abc"},
      {"", "main", "s1", "", ""},
  };
  for (const auto& c : cases) {
    llm::ChatRequest req;
    req.session_id = c.session;
    req.call_kind = c.kind;
    req.sub_id = c.sub;
    // The second name is in lower case, so the later count of one value also proves that setting
    // "X-Session-Id" replaces an entry spelled differently.
    httpclient::Headers h{{"X-Pelmo-Session-Id", "stale"}, {"x-session-id", "stale"}};
    // Without a session id the call leaves existing headers alone and "stale" would survive, so
    // that row starts from an empty set.
    if (c.want_tag.empty()) h = {};
    SetSessionHeaders(h, &req);
    EXPECT_EQ(h.Get("X-Pelmo-Session-Id"), c.want_tag) << c.session << "/" << c.kind << "/" << c.sub;
    EXPECT_EQ(h.Get("X-Session-Id"), c.want_bare);
    EXPECT_EQ(h.Values("X-Session-Id").size(), c.want_bare.empty() ? 0u : 1u) << "earlier values are replaced";
    EXPECT_EQ(h.Values("X-Pelmo-Session-Id").size(), c.want_tag.empty() ? 0u : 1u);
  }
  httpclient::Headers h;
  SetSessionHeaders(h, nullptr);
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace pelmo::providers::common
