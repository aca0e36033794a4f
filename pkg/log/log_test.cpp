/*
 * Checks the process-wide logger through its public calls, by comparing the JSON file and the
 * captured console text of the same records. The fixture owns a scratch directory. MustInit
 * installs a logger over it that writes to a MemoryBuffer, the test logs through the free
 * functions or the returned instance, and JSONLines and Lines read both outputs back. The
 * installed logger is shared by the whole process, so tests replace it rather than add to it, and
 * TearDown puts a plain one back. Two tests run in a child process because they need one in which
 * no id was drawn or no logger installed yet.
 */
#include "pkg/log/log.h"
#include "pkg/testkit/testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace pelmo::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first twelve characters are the time, the event holds no blanks, and the optional rest needs
// a "=" and may not contain a line break, so two records run together do not match.
const std::regex kConsoleLine(R"(^\d\d:\d\d:\d\d\.\d{3} \[(DEBUG|INFO|WARN|ERROR)\] \S+( \S*=[^\n]*)?\n$)");
// The fraction is optional, has at most nine digits and may not end in zero: ".12" matches, ".120"
// does not. The zone is "Z" or a signed offset with a colon.
const std::regex kJSONTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)$)");

// getline strips the line break and it is put back here, so callers compare whole lines. Empty
// text gives no lines; a last line without a break gets one too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
  return out;
}

using testkit::ReadFile;

// The console line without its time stamp: "[INFO] event k=v\n".
std::string Untimed(const std::string& line) { return line.size() > 13 ? line.substr(13) : line; }

// Each test gets a fresh directory and leaves a start-up-like logger
// installed behind it.
class LogTest : public ::testing::Test {
 protected:
  // gtest runs this before the fixture's members are destroyed, so scratch_ still exists here and
  // removes its directory afterwards.
  void TearDown() override {
    // Replaces the test's logger, which may still point at a console buffer or descriptor that
    // ended with the test body.
    ASSERT_TRUE(Init(Level::kInfo, "", true, false).has_value());
    // A test may have locked its directory; the scratch removal needs it open.
    std::error_code ec;
    // The error_code overload reports failure in ec instead of throwing out of the tear-down.
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }

  // Installs the logger for the process as well as returning it, so both logger->Info and the free
  // Info reach the same outputs. A failure is recorded and null returned, hence the callers'
  // ASSERT_NE before they use it.
  std::shared_ptr<Logger> MustInit(Level level, bool console, const MemoryBuffer& console_buf) {
    auto logger = Init(level, (dir_ / "logs" / "pelmo.jsonl").string(), console, false, console_buf.writer());
    EXPECT_TRUE(logger.has_value()) << logger.error().Text();
    return logger.value_or(nullptr);
  }
  std::vector<std::string> JSONLines() { return Lines(ReadFile(dir_ / "logs" / "pelmo.jsonl")); }

  // Must stay declared before dir_, which is initialised from it; members are built in declaration
  // order.
  testkit::TempDir scratch_{"log-test"};
  fs::path dir_ = scratch_.path();
  kit::Context ctx_;
};

// A value type that counts how often it was turned into a log value.
struct Counted {
  // Static because the logged objects are temporaries that are gone when the test looks. The count
  // runs on across tests, so a test sets it to 0 before it relies on it.
  static inline std::atomic<int> conversions{0};
  Value LogValue() const {
    ++conversions;
    return Value(std::string("counted"));
  }
};

// Each row sets the logger's level against the record's. A record is dropped when its number is
// lower: info (0) under warn (4) writes nothing, while debug (-4) at debug (-4) is written.
// Notification depends on the error level.
TEST_F(LogTest, LevelAndConsoleDecideWhatIsWritten) {
  struct Case {
    const char* name;
    Level level;
    bool console;
    Level record;
    bool want_json;
    bool want_console;
    bool want_notify;
  } cases[] = {
      {"console off: JSON only", Level::kInfo, false, Level::kInfo, true, false, false},
      {"console on: both lines", Level::kInfo, true, Level::kWarn, true, true, false},
      {"below warn: nothing at all", Level::kWarn, true, Level::kInfo, false, false, false},
      {"debug below info", Level::kInfo, true, Level::kDebug, false, false, false},
      {"debug at debug", Level::kDebug, true, Level::kDebug, true, true, false},
      {"error notifies", Level::kInfo, true, Level::kError, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log files are opened for appending, so without this the previous row's line would be counted
    // again.
    fs::remove_all(dir_ / "logs");
    MemoryBuffer console;
    auto logger = MustInit(c.level, c.console, console);
    ASSERT_NE(logger, nullptr);
    int notified = 0;
    // The callback refers to a local of this loop pass, while the logger stays installed until the
    // next MustInit or TearDown. No error may be logged through it in between.
    logger->SetErrorNotify([&](std::string_view) { ++notified; });
    // Debug, Info, Warn and Error each fix their level; this call underneath them takes it from
    // the row.
    detail::Log(c.record, ctx_, "case.event", "k", 1);
    EXPECT_EQ(JSONLines().size(), c.want_json ? 1u : 0u);
    EXPECT_EQ(Lines(console.Text()).size(), c.want_console ? 1u : 0u);
    EXPECT_EQ(notified, c.want_notify ? 1 : 0);
  }
}

// The rows hold a function rather than data because the pairs differ in number and type, and each
// call has to go through the real templates. Both outputs are compared as exact text.
TEST_F(LogTest, PairsBecomeAttributes) {
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string json_tail;  // the JSON line after "msg"
    std::string console;    // the console line after the time
  } cases[] = {
      {"odd count drops the last key", [&] { Info(ctx_, "ev", "a", 1, "b"); }, R"(,"a":1})", "[INFO] ev a=1\n"},
      {"numeric key", [&] { Info(ctx_, "ev", 42, "x"); }, R"(,"":"x"})", "[INFO] ev 42=x\n"},
      {"no pairs", [&] { Info(ctx_, "ev"); }, "}", "[INFO] ev\n"},
      {"texts",
       [&] {
         const std::string lvalue = "l";
         Info(ctx_, "ev", "view", std::string_view("v"), "lvalue", lvalue, "temp", std::string("t"), "char", 'c');
       },
       R"(,"view":"v","lvalue":"l","temp":"t","char":"c"})", "[INFO] ev view=v lvalue=l temp=t char=c\n"},
      {"numbers and switches",
       [&] { Info(ctx_, "ev", "i", -7, "u", 18446744073709551615ull, "f", 1.5, "big", 1e6, "b", true); },
       R"(,"i":-7,"u":18446744073709551615,"f":1.5,"big":1000000,"b":true})",
       "[INFO] ev i=-7 u=18446744073709551615 f=1.5 big=1e+06 b=true\n"},
      {"not a number", [&] { Info(ctx_, "ev", "nan", std::nan("")); }, R"(,"nan":"NaN"})", "[INFO] ev nan=NaN\n"},
      {"durations", [&] { Info(ctx_, "ev", "wait", 1500ms, "tiny", 3us); }, R"(,"wait":1500000000,"tiny":3000})",
       "[INFO] ev wait=1.5s tiny=3\u00b5s\n"},
      {"errors", [&] { Info(ctx_, "ev", "err", errs::Error::Wrap("load", errs::Error::Plain("boom"))); },
       R"(,"err":"load: boom"})", "[INFO] ev err=load: boom\n"},
      {"paths", [&] { Info(ctx_, "ev", "path", fs::path("/a/b")); }, R"(,"path":"/a/b"})", "[INFO] ev path=/a/b\n"},
      {"json",
       [&] {
         const nlohmann::json j = {{"n", 1}};
         // The plain json object sorts its keys, the ordered one keeps insertion order. With "z"
         // put in before "a", the expected text shows that the order survives logging.
         nlohmann::ordered_json o;
         o["z"] = 1;
         o["a"] = "x";
         Info(ctx_, "ev", "j", j, "o", o, "s", nlohmann::json("str"));
       },
       R"(,"j":{"n":1},"o":{"z":1,"a":"x"},"s":"str"})", "[INFO] ev j={\"n\":1} o={\"z\":1,\"a\":\"x\"} s=str\n"},
      {"log valuer", [&] { Info(ctx_, "ev", "c", Counted{}); }, R"(,"c":"counted"})", "[INFO] ev c=counted\n"},
      // Built-in names are not reserved; the line keeps both, as Go's does.
      {"duplicate keys", [&] { Info(ctx_, "ev", "msg", "m", "msg", "n"); }, R"(,"msg":"m","msg":"n"})",
       "[INFO] ev msg=m msg=n\n"},
      // A name the model made up reaches the user's terminal only escaped.
      {"text from outside", [&] { Info(ctx_, "ev", "tool", "ghost\u202Etool\x1b]0;t\x07\n"); },
       R"(,"tool":"ghost)" "\u202E" R"(tool\u001b]0;t\u0007\n"})", "[INFO] ev tool=ghost\\u202etool\\x1b]0;t\\x07\\n\n"},
      {"invalid UTF-8",
       [&] {
         // The literal is split because a hex escape takes in all hex digits that follow, so
         // "\xffb" would be read as one escape. The lone 0xff byte becomes U+FFFD in JSON, which
         // must be valid UTF-8, and stays as it is on the console.
         Info(ctx_, "ev", "bad",
              "a\xff"
              "b");
       },
       ","
       "\"bad\":\"a\xef\xbf\xbd"
       "b\"}",
       "[INFO] ev bad=a\xff"
       "b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "logs");
    MemoryBuffer console;
    ASSERT_NE(MustInit(Level::kInfo, true, console), nullptr);
    c.log();
    const auto json = JSONLines();
    ASSERT_EQ(json.size(), 1u);
    // Everything up to and including this text is skipped, as the time before it varies. Comparing
    // the raw remainder, not a parsed object, keeps duplicate keys and key order visible.
    const std::string head = R"(,"level":"INFO","msg":"ev")";
    const size_t at = json[0].find(head);
    ASSERT_NE(at, std::string::npos) << json[0];
    EXPECT_EQ(json[0].substr(at + head.size()), c.json_tail + "\n");
    const auto lines = Lines(console.Text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Untimed(lines[0]), c.console);
  }
}

// Covers the level checks of the free functions, of the Logger's own methods and of a span's end,
// which are separate pieces of code.
TEST_F(LogTest, RecordsBelowTheLevelBuildNothing) {
  MemoryBuffer console;
  auto logger = MustInit(Level::kWarn, true, console);
  ASSERT_NE(logger, nullptr);
  Counted::conversions = 0;
  Info(ctx_, "ev", "c", Counted{});
  Debug(ctx_, "ev", "c", Counted{});
  logger->Info(ctx_, "ev", "c", Counted{});
  // Both span records are debug level, so under warn neither is written, and end returns before it
  // turns its arguments into values.
  auto [span_ctx, end] = Span(ctx_, "phase");
  end("c", Counted{});
  EXPECT_EQ(Counted::conversions, 0);
  Warn(ctx_, "ev", "c", Counted{});
  logger->Error(ctx_, "ev", "c", Counted{});
  // Two records at or above warn give two conversions, although each is written to the file and to
  // the console: a value is built once per record.
  EXPECT_EQ(Counted::conversions, 2);
  EXPECT_EQ(Lines(console.Text()).size(), 2u);
}

TEST_F(LogTest, TraceAndSpanComeFirst) {
  MemoryBuffer console;
  // Debug level is needed, as span.start and span.end are debug records; at info the file would
  // hold one line, not three.
  ASSERT_NE(MustInit(Level::kDebug, true, console), nullptr);
  auto [trace_ctx, trace] = EnsureTrace(ctx_);
  auto [span_ctx, end] = Span(trace_ctx, "compact");
  const std::string span = SpanID(span_ctx);
  Info(span_ctx, "inner", "k", "v");
  end("tokens", 5);

  const auto json = JSONLines();
  ASSERT_EQ(json.size(), 3u);
  // ordered_json keeps the keys as they stand in the line; a plain json object would sort them and
  // make the order checks below pointless.
  const auto start = nlohmann::ordered_json::parse(json[0]);
  const auto inner = nlohmann::ordered_json::parse(json[1]);
  const auto done = nlohmann::ordered_json::parse(json[2]);
  std::vector<std::string> keys;
  for (const auto& item : inner.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "trace_id", "span_id", "k"}));
  EXPECT_EQ(inner["trace_id"], trace);
  EXPECT_EQ(inner["span_id"], span);
  EXPECT_EQ(start["msg"], "span.start");
  EXPECT_EQ(start["level"], "DEBUG");
  EXPECT_EQ(start["phase"], "compact");
  keys.clear();
  for (const auto& item : done.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "trace_id", "span_id", "phase", "duration_ms",
                                            "tokens"}));
  EXPECT_TRUE(done["duration_ms"].is_number_integer());
  const auto lines = Lines(console.Text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Untimed(lines[1]), "[INFO] inner trace_id=" + trace + " span_id=" + span + " k=v\n");

  // A span inside a span replaces the outer id; the trace stays.
  auto [nested, nested_end] = Span(span_ctx, "inner");
  EXPECT_NE(SpanID(nested), span);
  EXPECT_EQ(TraceID(nested), trace);
}

TEST(TraceIds, FormatsAndCarriers) {
  const std::regex trace_re("^[0-9a-f]{16}$"), span_re("^[0-9a-f]{8}$");
  const std::string a = NewTraceID(), b = NewTraceID();
  EXPECT_TRUE(std::regex_match(a, trace_re)) << a;
  // 16 hex digits carry 64 random bits, so two equal ids by chance can be ruled out in practice.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(NewSpanID(), span_re));

  const kit::Context bg;
  EXPECT_EQ(TraceID(bg), "");
  EXPECT_EQ(SpanID(bg), "");
  const kit::Context traced = WithTrace(bg, "0123456789abcdef");
  EXPECT_EQ(TraceID(traced), "0123456789abcdef");
  auto [same, id] = EnsureTrace(traced);
  // Comparing the state, not just the id, shows that no new context was derived when a trace id
  // was already there.
  EXPECT_EQ(same.state(), traced.state());
  EXPECT_EQ(id, "0123456789abcdef");
  // An empty carried id counts as none.
  auto [fresh, new_id] = EnsureTrace(WithTrace(bg, ""));
  EXPECT_TRUE(std::regex_match(new_id, trace_re));
  EXPECT_EQ(TraceID(fresh), new_id);
}

// Drawing ids must not set up a crypto library, which reads its
// configuration file on the way: a one-shot run pays for that at start-up.
// Checked in a fresh process (nothing in it has drawn an id yet), with the
// configuration file watched for opens.
TEST(TraceIdsDeathTest, DrawingIdsReadsNoCryptoConfiguration) {
  // In this style gtest starts the test binary anew for the child and runs this test from its
  // beginning, so the child makes its own directory and file and has no ids drawn before. A plain
  // fork would inherit whatever the parent had already set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir dir("traceconf");
  const std::string conf = dir / "openssl.cnf";
  // The temporary stream closes at the end of the statement, before the watch exists, so this open
  // is not counted.
  std::ofstream(conf) << "# watched\n";
  auto child = [&] {
    ::setenv("OPENSSL_CONF", conf.c_str(), 1);
    // Non-blocking, because the passing case is an empty queue: a blocking read would wait there
    // for good.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Code 2 marks a failed set-up, so a missing watch cannot pass for an untouched file.
    if (watch < 0 || ::inotify_add_watch(watch, conf.c_str(), IN_OPEN) < 0) std::_Exit(2);
    (void)NewTraceID();
    (void)NewSpanID();
    // A read into a buffer too small for an event fails, which would look like no event here. 4096
    // bytes is ample.
    char buf[4096];
    // Events of an open are queued by the open itself: none queued, none made.
    const bool opened = ::read(watch, buf, sizeof buf) > 0;
    std::fprintf(stderr, "%s\n", opened ? "configuration read" : "untouched");
    std::_Exit(opened ? 1 : 0);
  };
  // The exit code and the text on standard error must both match.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "untouched");
}

// A front end removes its callback and then destroys what it points to: a
// call that had already begun on another thread must have ended by then.
TEST_F(LogTest, RemovingTheErrorNotifyWaitsForARunningCall) {
  MemoryBuffer console;
  auto logger = MustInit(Level::kInfo, false, console);
  ASSERT_NE(logger, nullptr);
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  // The flags hold the callback at a known point: entered tells the test it is running, it then
  // spins until release, and finished is its last step.
  logger->SetErrorNotify([&](std::string_view) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread logging([&] { logger->Error(ctx_, "tool.failed"); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> removed{false};
  // A plain bool is enough: the remover writes it and the test reads it after joining that thread.
  bool finished_when_removed = false;
  std::thread remover([&] {
    logger->SetErrorNotify(nullptr);
    // Read straight after SetErrorNotify returns. Had the call not waited for the callback,
    // finished could still be false here.
    finished_when_removed = finished;
    removed = true;
  });
  // The callback is held inside; the removal cannot have come back yet.
  EXPECT_FALSE(removed.load());
  // Must come before the joins: the logging thread is inside the callback, and the remover waits
  // for it, so neither would end.
  release = true;
  remover.join();
  logging.join();
  EXPECT_TRUE(finished_when_removed);
}

TEST_F(LogTest, ErrorNotifyAfterBothLinesOutsideTheLocks) {
  MemoryBuffer console;
  auto logger = MustInit(Level::kInfo, true, console);
  ASSERT_NE(logger, nullptr);
  std::vector<std::string> events;
  bool lines_were_written = false;
  // The outputs are read from inside the callback, which shows that both lines were there before
  // it ran. It logs at info; an error record from here would call it again.
  logger->SetErrorNotify([&](std::string_view event) {
    events.emplace_back(event);
    lines_were_written = console.Text().find("[ERROR] tool.failed") != std::string::npos &&
                         ReadFile(dir_ / "logs" / "pelmo.jsonl").find("\"tool.failed\"") != std::string::npos;
    // Logging from the callback must not deadlock.
    Info(ctx_, "notify.seen", "event", event);
  });
  // A warning must not notify, so events holds just the one entry below.
  Warn(ctx_, "tool.slow");
  Error(ctx_, "tool.failed", "err", "x");
  EXPECT_EQ(events, std::vector<std::string>{"tool.failed"});
  EXPECT_TRUE(lines_were_written);
  EXPECT_NE(console.Text().find("notify.seen event=tool.failed"), std::string::npos);

  // The callback belongs to that logger instance only.
  MemoryBuffer other;
  // This replaces the installed logger, while the shared pointer keeps the first one alive for the
  // direct call further down.
  ASSERT_NE(MustInit(Level::kInfo, true, other), nullptr);
  Error(ctx_, "tool.failed");
  EXPECT_EQ(events.size(), 1u);
  logger->SetErrorNotify(nullptr);
  logger->Error(ctx_, "tool.failed");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(LogTest, InitFailuresKeepThePreviousLogger) {
  MemoryBuffer before;
  ASSERT_NE(MustInit(Level::kInfo, true, before), nullptr);
  // A regular file where a directory is needed makes creating the log directory fail, even for a
  // user whom permissions do not stop.
  std::ofstream(dir_ / "blocker") << "a file, not a directory";

  MemoryBuffer after;
  auto bad_dir = Init(Level::kDebug, (dir_ / "blocker" / "sub" / "x.jsonl").string(), true, false, after.writer());
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().Text().rfind("log: mkdir: ", 0), 0u) << bad_dir.error().Text();
  EXPECT_NE(bad_dir.error().Text().find("not a directory"), std::string::npos) << bad_dir.error().Text();

  // Here the parent directory exists, so the mkdir step succeeds and opening the path is what
  // fails.
  fs::create_directories(dir_ / "isdir.jsonl");
  auto bad_file = Init(Level::kDebug, (dir_ / "isdir.jsonl").string(), true, false, after.writer());
  ASSERT_FALSE(bad_file.has_value());
  EXPECT_EQ(bad_file.error().Text(), "log: open " + (dir_ / "isdir.jsonl").string() + ": is a directory");

  Info(ctx_, "still.here");
  // The failed calls asked for debug level. This record would show up had their level been taken
  // over, so the single line below proves that level and writer both stayed.
  Debug(ctx_, "still.info.level");
  EXPECT_EQ(Lines(before.Text()).size(), 1u);
  EXPECT_EQ(after.Text(), "");
}

TEST_F(LogTest, FilesArePrivateAndAppended) {
  const fs::path path = dir_ / "a" / "b" / "pelmo.jsonl";
  // "a" is made here and "b" is left to the logger, so the mode checked at the end is that of a
  // directory the logger created.
  fs::create_directories(dir_ / "a");
  // The first logger is held to the end of the test, so its file is still open while the second
  // one appends.
  auto first = Init(Level::kInfo, path.string(), false, false);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  Info(ctx_, "one");
  // A second logger over the same file appends to it.
  ASSERT_TRUE(Init(Level::kInfo, path.string(), false, false).has_value());
  Info(ctx_, "two");
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"msg\":\"one\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"msg\":\"two\""), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The local zone comes from TZ; "PLM-05:30" is five and a half hours east.
TEST_F(LogTest, TimesAreLocalAndAgree) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. The pointer itself is later
  // tested only for null, to tell an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  setenv("TZ", "PLM-05:30", 1);
  // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect.
  tzset();
  MemoryBuffer console;
  ASSERT_NE(MustInit(Level::kInfo, true, console), nullptr);
  for (int i = 0; i < 20; ++i) Info(ctx_, "tick");
  // The zone is restored before the outputs are checked, so a failing check there cannot leave it
  // changed for later tests.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const auto json = JSONLines();
  const auto lines = Lines(console.Text());
  ASSERT_EQ(json.size(), 20u);
  ASSERT_EQ(lines.size(), 20u);
  for (size_t i = 0; i < json.size(); ++i) {
    const std::string time = nlohmann::json::parse(json[i])["time"];
    EXPECT_TRUE(std::regex_match(time, kJSONTime)) << time;
    EXPECT_EQ(time.substr(time.size() - 6), "+05:30");
    // The console shows the same instant: HH:MM:SS and the first three
    // fractional digits.
    std::string frac = time.size() > 26 ? time.substr(20, time.size() - 26) : "";
    // Pads or cuts to milliseconds. "2026-01-02T03:04:05.12+05:30" has 28 characters, so 28 - 26 =
    // 2 digits are taken and "12" becomes "120". Without a fraction the length is 25 and the
    // result "000". Longer fractions are cut, not rounded.
    frac.resize(3, '0');
    EXPECT_EQ(lines[i].substr(0, 12), time.substr(11, 8) + "." + frac) << time << " vs " << lines[i];
    EXPECT_TRUE(std::regex_match(lines[i], kConsoleLine)) << lines[i];
  }
}

// A daemon's plain lines: prefix, local date and time (microseconds when
// asked), the text. Whatever a record carries, it stays one line: control
// characters from outside (a client's frame type, say) are escaped, so no
// record can start a forged line of its own.
TEST_F(LogTest, PlainLinesAreOneLineEach) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "PLM-05:30", 1);
  tzset();
  struct Case {
    std::string prefix;
    bool micro;
    std::string event;
    std::string want_text;  // after the time and its space
  } cases[] = {
      {"", false, "mnemor listening on 127.0.0.1:4242", "mnemor listening on 127.0.0.1:4242"},
      {"mnemor ", true, "idle 5s with zero clients \u2014 auto-shutting down",
       "idle 5s with zero clients \u2014 auto-shutting down"},
      {"mnemor ", true, "dispatch x\n2026/01/01 00:00:00 mnemor shutting down (signal): no",
       "dispatch x\\n2026/01/01 00:00:00 mnemor shutting down (signal): no"},
      {"", false, std::string("a\rb\tc\x1b[31md\x7f") + '\0' + "e", "a\\rb\\tc\\x1b[31md\\x7f\\x00e"},
      // A tool name from the model that reads backwards, or an 8-bit CSI.
      {"", false, "tool=ghost\u202Etool \u2066x\u2069\u200E\u200F\u061C \xc2\x9b" "2J",
       "tool=ghost\\u202etool \\u2066x\\u2069\\u200e\\u200f\\u061c \\u009b2J"},
      {"", false, "kept \u00e9\u2029\u200D\u20AC\u061B \xe2", "kept \u00e9\u2029\u200D\u20AC\u061B \xe2"},
  };
  for (const auto& c : cases) {
    MemoryBuffer buf;
    Config cfg;
    cfg.console = true;
    cfg.stderr_writer = buf.writer();
    cfg.console_format = ConsoleFormat::kPlain;
    cfg.console_prefix = c.prefix;
    cfg.console_microseconds = c.micro;
    // New does not install the logger, so the record below goes through the instance and the
    // process-wide logger stays as it was.
    auto logger = New(cfg);
    ASSERT_TRUE(logger);
    const auto before = std::chrono::system_clock::now();
    (*logger)->Info(ctx_, c.event, "from", "a\nb");
    const std::string text = buf.Text();
    // The value "a\nb" brings a line break in every row and one event brings another; the record's
    // own ending must be the only one left.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The prefix goes into the pattern unescaped, so a row's prefix must not contain regex
    // characters.
    const std::regex shape(c.prefix + (c.micro ? R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )"
                                               : R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"));
    std::smatch m;
    // regex_search may match anywhere, hence the check that the match starts the text. Its length
    // then tells where the event begins.
    ASSERT_TRUE(std::regex_search(text, m, shape) && m.position(0) == 0) << text;
    EXPECT_EQ(text.substr(static_cast<size_t>(m.length(0))), c.want_text + " from=a\\nb\n");
    // Local time: the zone's offset is applied (the hour of either end of
    // the call).
    auto hour_at = [](std::chrono::system_clock::time_point tp) {
      const std::time_t t = std::chrono::system_clock::to_time_t(tp);
      std::tm tm{};
      ::localtime_r(&t, &tm);
      char hour[8];
      // The blank and the colon tie the number to the hour field: hour 7 gives " 07:", which is
      // found in "2026/01/02 07:15:00".
      std::snprintf(hour, sizeof hour, " %02d:", tm.tm_hour);
      return std::string(hour);
    };
    // The hour may turn between the two clock readings, so either one is accepted.
    const std::string h1 = hour_at(before), h2 = hour_at(std::chrono::system_clock::now());
    EXPECT_TRUE(text.find(h1) != std::string::npos || text.find(h2) != std::string::npos) << text;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LogTest, ColourOnlyOnATerminal) {
  // A pseudo-terminal is a terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side can be opened only after grantpt and unlockpt.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  auto tty = Init(Level::kDebug, "", true, true, Writer::Fd(slave));
  ASSERT_TRUE(tty.has_value());
  EXPECT_TRUE((*tty)->config().color);
  Info(ctx_, "painted");
  Warn(ctx_, "painted");
  Error(ctx_, "painted");
  // Logged last, as the read loop below stops once it has seen this tag.
  Debug(ctx_, "painted");
  std::string got;
  char buf[512];
  // One read may return just part of what was written, so the pieces are gathered.
  while (got.find("[DEBUG]") == std::string::npos) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // The colour is reset right after the tag, so the event stays uncoloured. The line end is left
  // out because a terminal normally turns "\n" into "\r\n".
  EXPECT_NE(got.find("\x1b[32m[INFO]\x1b[0m painted"), std::string::npos) << got;
  EXPECT_NE(got.find("\x1b[33m[WARN]\x1b[0m painted"), std::string::npos);
  EXPECT_NE(got.find("\x1b[31m[ERROR]\x1b[0m painted"), std::string::npos);
  EXPECT_NE(got.find("\x1b[37m[DEBUG]\x1b[0m painted"), std::string::npos);
  ::close(slave);
  ::close(master);

  // Memory, a regular file and a pipe never get colour codes.
  MemoryBuffer memory;
  std::FILE* file = std::fopen((dir_ / "console.txt").c_str(), "w");
  ASSERT_NE(file, nullptr);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  for (const Writer& w : {memory.writer(), Writer::File(file), Writer::Fd(pipe_fds[1])}) {
    auto plain = Init(Level::kInfo, "", true, true, w);
    ASSERT_TRUE(plain.has_value());
    // Colour was asked for in the call above; config() shows it as applied, not as requested.
    EXPECT_FALSE((*plain)->config().color);
    Info(ctx_, "plain");
  }
  // Closing flushes what the stream may still buffer, so the file can be read below.
  std::fclose(file);
  ::close(pipe_fds[1]);
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  ASSERT_GT(n, 0);
  for (const std::string& text :
       {memory.Text(), ReadFile(dir_ / "console.txt"), std::string(buf, static_cast<size_t>(n))}) {
    EXPECT_NE(text.find("[INFO] plain\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
}

TEST(StartupLogger, InfoToStderrWithoutColour) {
  // The child's exit code names the step that failed: 2 for redirecting standard error to a file,
  // 3 for the start-up configuration, 4 for the text written.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a fresh process, so no Init has happened there.
  EXPECT_EXIT(
      {
        char path[] = "/tmp/pelmo-log-stderr-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) std::_Exit(2);
        const auto logger = Default();
        const Config& cfg = logger->config();
        if (cfg.level != Level::kInfo || !cfg.console || cfg.color || !cfg.jsonl_path.empty()) std::_Exit(3);
        const kit::Context ctx;
        Debug(ctx, "boot.hidden");
        Info(ctx, "boot.shown", "k", 1);
        const std::string text = ReadFile(path);
        ::unlink(path);
        const auto lines = Lines(text);
        if (lines.size() != 1 || Untimed(lines[0]) != "[INFO] boot.shown k=1\n") std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The last row is the fallback: blanks are not trimmed, and an unknown word gives info instead of
// an error.
TEST(ParseLevel, Table) {
  struct Case {
    std::string in;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug},  {"DEBUG", Level::kDebug},  {"Info", Level::kInfo},   {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"WARNING", Level::kWarn}, {"error", Level::kError}, {"Error", Level::kError},
      {" debug", Level::kInfo},  {"", Level::kInfo},        {"fatal", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
}

// Many threads log while the installed logger is replaced and the callback
// changes: every line stays whole (TSan checks the locking).
TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  MemoryBuffer console;
  auto logger = MustInit(Level::kInfo, true, console);
  ASSERT_NE(logger, nullptr);
  std::atomic<int> notified{0};
  constexpr int kThreads = 6, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto [tctx, id] = EnsureTrace(ctx_);
      for (int i = 0; i < kRecords; ++i) {
        // Logged through the held instance, so replacing the installed logger does not divert
        // these records.
        logger->Info(tctx, "worker.step", "thread", t, "i", i, "text", std::string(100, 'x'));
        // True for i = 0, 50, 100 and 150, which gives four errors per thread.
        if (i % 50 == 0) logger->Error(tctx, "worker.error");
      }
    });
  }
  std::thread swapper([&] {
    for (int i = 0; i < 50; ++i) {
      MemoryBuffer scratch;
      // Has its own buffer and no log file, so the "swapped" records do not enter the counts
      // below.
      ASSERT_TRUE(Init(Level::kInfo, "", true, false, scratch.writer()).has_value());
      Info(ctx_, "swapped", "i", i);
      // Set on the logger the workers use, not on the one just installed, so callbacks are
      // replaced while errors are being logged.
      logger->SetErrorNotify([&](std::string_view) { ++notified; });
    }
  });
  for (auto& th : threads) th.join();
  swapper.join();

  const auto json = JSONLines();
  // 200 steps and 4 errors make 204 records per thread, 1224 in all. A lost or split line changes
  // the count.
  EXPECT_EQ(json.size(), size_t{kThreads} * (kRecords + 4));
  for (const auto& line : json) {
    // With exceptions turned off a bad line gives a discarded value, so the check can print that
    // line.
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
  }
  const auto lines = Lines(console.Text());
  EXPECT_EQ(lines.size(), size_t{kThreads} * (kRecords + 4));
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, kConsoleLine)) << line;
  // An upper bound of 24: errors logged before the first callback was installed are not counted.
  EXPECT_LE(notified.load(), kThreads * 4);
}

}  // namespace
}  // namespace pelmo::log
