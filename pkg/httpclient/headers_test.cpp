/*
 * Checks the header set and both redaction functions against fixed examples. The first test covers
 * lookup, replacement and removal in Headers; the other two run tables of inputs, where each
 * failure prints the input that caused it.
 */
#include "pkg/httpclient/headers.h"

#include <gtest/gtest.h>

namespace pelmo::httpclient {
namespace {

TEST(HttpHeaders, NamesMatchWithoutCaseAndSetReplacesEveryCopy) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("Accept", "json");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("ACCEPT"), "json");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));

  // Two copies of the name exist here, spelled "X-A" and "x-a"; one Set must leave a single field.
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string>{"3"}));
  // The replacement keeps the first copy's place.
  EXPECT_EQ(h.fields().front(), (Headers::Field{"X-A", "3"}));

  h.Del("x-A");
  // Accept must survive the removal, hence the size of 1.
  EXPECT_FALSE(h.Has("X-A"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(HttpHeaders, SecretNamesAndRedaction) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"Authorization", true},  {"proxy-authorization", true}, {"x-api-key", true},   {"X-Goog-Api-Key", true},
      {"Cookie", true},         {"Set-Cookie", true},          {"X-Auth-Token", true}, {"client-secret", true},
      {"Content-Type", false},  {"Retry-After", false},        {"X-Pelmo-Session-Id", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretHeader(c.name), c.secret) << c.name;

  // The order of fields and the spelling of names must come through unchanged, with no newline
  // after the last line.
  Headers h{{"Authorization", "Bearer sk-abc"}, {"Accept", "text/event-stream"}, {"x-api-key", "sk-def"}};
  EXPECT_EQ(RedactHeaders(h), "Authorization: [redacted]\nAccept: text/event-stream\nx-api-key: [redacted]");
}

TEST(HttpHeaders, RedactURLDropsCredentialsAndQuery) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://api.example.com/v1/chat", "https://api.example.com/v1/chat"},
      {"https://api.example.com/v1/models?key=sk-1&x=2", "https://api.example.com/v1/models?[redacted]"},
      {"http://user:pw@host:8080/p#frag", "http://host:8080/p"},
      {"http://host?key=1", "http://host?[redacted]"},
      {"http://a@b@host/x", "http://host/x"},
      {"", ""},
  };
  // The table includes a query directly after the host, a fragment dropped without a marker, and
  // two '@' signs.
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelmo::httpclient
