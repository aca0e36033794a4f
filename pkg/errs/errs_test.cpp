/*
 * Pins the exact text of errors, how kinds and sentinels are found through layers of wrapping, and
 * that a trace id stays out of the text. The tests build chains with the named constructors and
 * then query the outermost error. Texts are compared whole, so changing a single separator in
 * Error::Text fails them.
 */
#include "pkg/errs/errs.h"

#include <gtest/gtest.h>

namespace pelmo::errs {
namespace {

// An empty op vanishes together with its separator ("auth: bad key"), unlike an empty message.
TEST(ErrorText, OptionalPartsTable) {
  const Error cause = Error::Plain("boom");
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::Wrap(Kind::kConfig, "config.Load", cause, "getwd"), "config: config.Load: getwd: boom"},
      {Error::New(Kind::kConfig, "config.Validate", "providers[0] (x): missing type"),
       "config: config.Validate: providers[0] (x): missing type"},
      {Error::Wrap(Kind::kNetwork, "", cause, "dial"), "network: dial: boom"},
      {Error::New(Kind::kAuth, "", "bad key"), "auth: bad key"},
      // An empty message still prints its separators.
      {Error::Wrap(Kind::kProtocol, "op", cause, ""), "protocol: op: : boom"},
      {Error::Wrap("load config", Error::New(Kind::kConfig, "config.merge", "/x.toml")),
       "load config: config: config.merge: /x.toml"},
      {Error::Of(kCanceled), "context canceled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

TEST(ErrorChain, KindAndRetryAlongCauses) {
  const Error net = Error::New(Kind::kNetwork, "anthropic.ChatStream", "reset");
  const Error wrapped = Error::Wrap("stream", net);
  EXPECT_TRUE(IsRetryable(wrapped));
  // The outer error is plain, so KindOf steps over it to the network record it wraps.
  EXPECT_EQ(KindOf(wrapped), Kind::kNetwork);
  EXPECT_TRUE(IsRetryable(Error::New(Kind::kRateLimit, "", "")));
  EXPECT_FALSE(IsRetryable(Error::Plain("plain")));
  EXPECT_FALSE(IsRetryable(Error::New(Kind::kProtocol, "", "")));
  EXPECT_FALSE(IsRetryable(Error::New(Kind::kContextTooLong, "", "")));
  // With no record anywhere in the chain, KindOf falls back to kInternal.
  EXPECT_EQ(KindOf(Error()), Kind::kInternal);
  // The outermost record decides the kind, not the innermost.
  EXPECT_EQ(KindOf(Error::Wrap(Kind::kConfig, "a", net, "m")), Kind::kConfig);
  // KindOf calls this same chain kConfig; Is still finds the network record because it goes on
  // past the outer one.
  EXPECT_TRUE(Is(Error::Wrap(Kind::kConfig, "a", net, "m"), Kind::kNetwork));
}

// Two plain prefixes lie above the sentinel, so Is has to follow two causes to reach it.
TEST(ErrorChain, SentinelsSurviveWrapping) {
  const Error e = Error::Wrap("resolve --resume", Error::Wrap("outer", Error::Of(kDeadlineExceeded)));
  EXPECT_TRUE(Is(e, kDeadlineExceeded));
  EXPECT_FALSE(Is(e, kCanceled));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error::Plain("context canceled"), kCanceled));
  // A sentinel's error that says what happened keeps its identity.
  const Error told = Error::Wrap("outer", Error::Of(kEOF, "unexpected end of frame"));
  // The given text replaces the sentinel's own "EOF" in the output, while the stored address still
  // identifies it below.
  EXPECT_EQ(told.Text(), "outer: unexpected end of frame");
  EXPECT_TRUE(Is(told, kEOF));
  EXPECT_FALSE(Is(told, kClosed));
}

// WithTraceID returns a changed copy, so the id is read from its result.
TEST(ErrorRecord, TraceIdIsNeverPrinted) {
  const Error e = Error::New(Kind::kNetwork, "op", "m").WithTraceID("0123456789abcdef");
  EXPECT_EQ(e.trace_id(), "0123456789abcdef");
  EXPECT_EQ(e.Text(), "network: op: m");
}

}  // namespace
}  // namespace pelmo::errs
