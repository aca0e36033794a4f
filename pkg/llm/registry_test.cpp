/*
 * Checks how a registry resolves names, defaults and broken entries, and how the factory table
 * behaves under replacement and concurrent use. Fake factories stand in for real providers: they
 * succeed, fail, throw or return null according to the type word. The fake client keeps the entry
 * it was built from, so a test can tell by base_url which entry a lookup reached. The factory
 * table outlives each test, so type words must not clash between tests.
 */
#include "pkg/llm/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace pelmo::llm {
namespace {

// Identifies itself by the entry's base_url; streams the entry's model name.
class FakeClient : public Client {
 public:
  explicit FakeClient(config::ProviderConfig cfg) : cfg_(std::move(cfg)) {}

  // Yields one text event made of the entry's base_url, a colon and the requested model, which
  // shows that both reached the client; after it the stream is closed.
  errs::Result<Stream> ChatStream(const kit::Context&, const ChatRequest& req) override {
    StreamEvent ev;
    ev.type = StreamEventType::kTextDelta;
    ev.text = cfg_.base_url + ":" + req.model;
    return Stream::FromEvents({std::move(ev)});
  }
  std::string Name() const override { return cfg_.name; }
  std::string Type() const override { return cfg_.type; }
  const config::ProviderConfig& cfg() const { return cfg_; }

 private:
  config::ProviderConfig cfg_;
};

// Factories under type words of this test only; the table is process-wide.
void RegisterFakes() {
  // The static initialiser runs the registrations once per process, however many tests call this
  // function.
  static const bool once = [] {
    RegisterFactory("fake-ok", [](config::ProviderConfig cfg) -> errs::Result<std::shared_ptr<Client>> {
      return std::make_shared<FakeClient>(std::move(cfg));
    });
    // Like the HTTP providers: no client without a key.
    RegisterFactory("fake-keyed", [](config::ProviderConfig cfg) -> errs::Result<std::shared_ptr<Client>> {
      if (cfg.api_key.empty()) return errs::Fail(errs::Error::New(errs::Kind::kConfig, "fake.New", "api_key is required"));
      return std::make_shared<FakeClient>(std::move(cfg));
    });
    // Breaks the Factory contract by throwing, to reach the handler in Build that turns an
    // exception's text into an error.
    RegisterFactory("fake-throws", [](config::ProviderConfig) -> errs::Result<std::shared_ptr<Client>> {
      throw std::runtime_error("boom");
    });
    // Reports success but holds a null pointer, the case that Build has to turn into a failure
    // itself.
    RegisterFactory("fake-null", [](config::ProviderConfig) -> errs::Result<std::shared_ptr<Client>> {
      return std::shared_ptr<Client>();
    });
    return true;
  }();
  (void)once;
}

// The key defaults to a non-empty value, so an entry fails in "fake-keyed" only where a test
// passes "" on purpose.
config::ProviderConfig Entry(std::string name, std::string type, std::string url, std::string key = "k") {
  config::ProviderConfig p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.base_url = std::move(url);
  p.api_key = std::move(key);
  return p;
}

// Each case builds one registry and then runs several lookups on it. A lookup with an empty name
// goes through the default, so it tests the choice of default and the search together.
TEST(Registry, LookupTable) {
  RegisterFakes();
  // An expected failure sets ok to false and gives the full error text in want, so the wording and
  // the nesting of wrapped errors are checked as well.
  struct Lookup {
    std::string name;
    std::string want;  // base_url of the client, or the error text
    bool ok = true;
  };
  struct Case {
    const char* what;
    std::vector<config::ProviderConfig> providers;
    std::string default_provider;
    std::string want_default;
    std::vector<Lookup> lookups;
  } cases[] = {
      {"named entries, configured default",
       {Entry("a", "fake-ok", "u1"), Entry("b", "fake-ok", "u2")},
       "b",
       "b",
       {{"", "u2"}, {"a", "u1"}, {"b", "u2"}, {"zz", R"(config: llm.Registry.Get: provider "zz" not registered)", false}}},
      {"a nameless entry is found by type and is the first-entry default",
       {Entry("", "fake-ok", "u1"), Entry("x", "fake-ok", "u2")},
       "",
       "fake-ok",
       {{"", "u1"}, {"fake-ok", "u1"}, {"x", "u2"}}},
      {"the later of two entries with one name wins",
       {Entry("a", "fake-ok", "u1"), Entry("a", "fake-ok", "u2")},
       "",
       "a",
       {{"a", "u2"}}},
      {"no providers: empty default, empty key not registered",
       {},
       "",
       "",
       {{"", R"(config: llm.Registry.Get: provider "" not registered)", false}}},
      {"a default naming no entry is kept; only empty-name lookups fail",
       {Entry("a", "fake-ok", "u1")},
       "gone",
       "gone",
       {{"", R"(config: llm.Registry.Get: provider "gone" not registered)", false}, {"a", "u1"}}},
      {"broken entries fail only when used",
       {Entry("a", "fake-ok", "u1"), Entry("b", "fake-keyed", "u2", ""), Entry("c", "nope", "u3"),
        Entry("d", "fake-throws", "u4"), Entry("e", "fake-null", "u5")},
       "",
       "a",
       {{"", "u1"},
        {"a", "u1"},
        {"b", R"(config: llm.NewRegistry: init provider "b": config: fake.New: api_key is required)", false},
        {"c", R"(config: llm.NewRegistry: unknown provider type "nope" for "c")", false},
        {"d", R"(config: llm.NewRegistry: init provider "d": boom)", false},
        {"e", R"(config: llm.NewRegistry: init provider "e": provider factory returned no client)", false}}},
      {"a broken default fails on use of the default",
       {Entry("b", "fake-keyed", "u1", ""), Entry("a", "fake-ok", "u2")},
       "",
       "b",
       {{"", R"(config: llm.NewRegistry: init provider "b": config: fake.New: api_key is required)", false},
        {"a", "u2"}}},
      {"a later broken entry replaces a good one of the same name, and the reverse",
       {Entry("a", "fake-ok", "u1"), Entry("a", "fake-keyed", "u2", ""), Entry("b", "fake-keyed", "u3", ""),
        Entry("b", "fake-ok", "u4")},
       "",
       "a",
       {{"a", R"(config: llm.NewRegistry: init provider "a": config: fake.New: api_key is required)", false},
        {"b", "u4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Registry reg = NewRegistry(c.providers, c.default_provider);
    EXPECT_EQ(reg.DefaultName(), c.want_default);
    for (const auto& l : c.lookups) {
      SCOPED_TRACE("Get(\"" + l.name + "\")");
      auto got = reg.Get(l.name);
      if (l.ok) {
        ASSERT_TRUE(got) << got.error().Text();
        // The downcast holds because the clients in these cases come from factories that build a
        // FakeClient.
        EXPECT_EQ(static_cast<FakeClient&>(**got).cfg().base_url, l.want);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), l.want);
        // Both sources of failure, a broken entry and an unknown name, must report the same kind.
        EXPECT_EQ(errs::KindOf(got.error()), errs::Kind::kConfig);
      }
    }
  }
}

TEST(Registry, ReportsUsableAndFailedEntries) {
  RegisterFakes();
  // The entries are listed as b, a, c, so the results below also show that the order comes from
  // the keys. Only "a" can be built: "b" has an empty API key and "c" an unregistered type.
  const Registry reg = NewRegistry(
      {Entry("b", "fake-keyed", "", ""), Entry("a", "fake-ok", ""), Entry("c", "nope", "")}, "");
  EXPECT_EQ(reg.Names(), std::vector<std::string>{"a"});
  const auto failures = reg.Failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].key, "b");
  // The op is the one that Build wraps around the error, not the factory's own "fake.New".
  EXPECT_EQ(failures[0].error.op(), "llm.NewRegistry");
  EXPECT_EQ(failures[1].key, "c");
}

TEST(Registry, FactoryGetsTheWholeEntryAndClientStreams) {
  RegisterFakes();
  config::ProviderConfig p = Entry("a", "fake-ok", "http://127.0.0.1:1", "secret");
  // Fields that the Entry helper leaves alone are set here, so a factory call that passed on only
  // part of the entry would be caught.
  p.label = "A";
  p.models = {"m1", "m2"};
  p.timeout_seconds = 77;
  const Registry reg = NewRegistry({p}, "");
  auto client = reg.Get("a");
  ASSERT_TRUE(client);
  // This reference points into the client, which stays alive through the shared_ptr held in
  // client.
  const auto& got = static_cast<FakeClient&>(**client).cfg();
  EXPECT_EQ(got.label, "A");
  EXPECT_EQ(got.api_key, "secret");
  EXPECT_EQ(got.models, p.models);
  EXPECT_EQ(got.timeout_seconds, 77);
  EXPECT_EQ((*client)->Name(), "a");
  EXPECT_EQ((*client)->Type(), "fake-ok");

  ChatRequest req;
  req.model = "m1";
  auto stream = (*client)->ChatStream(kit::Context::Background(), req);
  ASSERT_TRUE(stream);
  auto ev = stream->Recv(kit::Context::Background());
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev.value->text, "http://127.0.0.1:1:m1");
  // The fake stream holds a single event, so the second receive must report the end and not
  // another event.
  EXPECT_EQ(stream->Recv(kit::Context::Background()).status, kit::RecvStatus::kClosed);
}

TEST(FactoryTable, RegisterReplacesAndLookupFindsOnlyRegistered) {
  // This word must stay unregistered in the whole test program, since the table is shared by its
  // tests.
  EXPECT_FALSE(LookupFactory("fake-never-registered").has_value());
  RegisterFactory("fake-replaced", [](config::ProviderConfig) -> errs::Result<std::shared_ptr<Client>> {
    return errs::Fail(errs::Error::Plain("first"));
  });
  // The two factories differ only in their error text, which lets the call below tell which one
  // the table kept.
  RegisterFactory("fake-replaced", [](config::ProviderConfig) -> errs::Result<std::shared_ptr<Client>> {
    return errs::Fail(errs::Error::Plain("second"));
  });
  auto f = LookupFactory("fake-replaced");
  ASSERT_TRUE(f.has_value());
  // The error comes back bare, without the "init provider" wrapping, because the factory is called
  // directly and not through Build.
  EXPECT_EQ((*f)(config::ProviderConfig{}).error().Text(), "second");
}

// Four readers look up and build while this thread changes the table. "fake-ok" is registered
// beforehand and not touched by the loop, so a single miss means that a lookup saw the table in a
// bad state.
TEST(FactoryTable, ConcurrentRegisterAndLookup) {
  RegisterFakes();
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!LookupFactory("fake-ok")) ++misses;
        (void)NewRegistry({Entry("a", "fake-ok", "")}, "");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The remainder limits the loop to eight words: the first 8 rounds insert new ones and the
    // other 192 replace them, so both kinds of write run against the readers.
    RegisterFactory("fake-churn-" + std::to_string(i % 8), [](config::ProviderConfig) -> errs::Result<std::shared_ptr<Client>> {
      return errs::Fail(errs::Error::Plain("x"));
    });
  }
  // The readers loop until this is set, so it has to come before the joins. The joins in turn come
  // before the final count is read and before the locals captured by reference go away.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses, 0);
}

}  // namespace
}  // namespace pelmo::llm
