/*
 * Checks the cold store from its text helpers up to its behaviour on a failing disk. The
 * persistence cases mostly follow one path: a Store writes entries with Put, a second Store with
 * the same path calls Load, and the second one is examined, so that the file is tested and not the
 * first store's memory. SetPersistPath has to come before the first Put that should reach the
 * file. The fault cases place a FaultEnv under the store or the copy, and clear or replace it
 * before the next step that must succeed.
 */
#include "pkg/coldstore/coldstore.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/fault_env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::coldstore {
namespace {

using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// Counts line feeds, so a half-written last line does not count. Line feeds inside a body are
// escaped by JSON, which makes the result the number of whole entries appended.
size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(ColdPreviewTest, Table) {
  const std::string long300(300, 'a');
  // 199 ASCII bytes then a 3-byte character spanning byte 200.
  const std::string split = std::string(199, 'b') + "中" + "tail";
  // Ordinary lines come first even when an annotation precedes them in the text: "[x]\na\n[y]"
  // with three places gives a, then [x] and [y] in the two places left. The dots come on top of
  // the byte limit, so the 300-byte line becomes 200 bytes plus three. In the split case the
  // character fills bytes 199 to 201, and the cut goes back to 199.
  struct Case {
    std::string name, text;
    int lines, bytes;
    std::string want;
  } cases[] = {
      {"all annotations: first three", "[a]\n[b]\n[c]\n[d]", 3, 200, "[a]\n[b]\n[c]"},
      {"ordinary lines first", "[x]\na\n[y]\nb\nc\nd", 3, 200, "a\nb\nc"},
      {"annotations fill up", "[x]\na\n[y]", 3, 200, "a\n[x]\n[y]"},
      {"long line cut", long300, 3, 200, std::string(200, 'a') + "..."},
      {"cut moves back to a character start", split, 3, 200, std::string(199, 'b') + "..."},
      {"blank lines only", "\n  \n\t\r\n", 3, 200, ""},
      {"CRLF and spaces trimmed", "  one\r\n\r\ntwo  \r\n", 3, 200, "one\ntwo"},
      {"zero line limit", "a", 0, 200, ""},
      {"zero byte limit", "a", 3, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MultiLinePreview(c.text, c.lines, c.bytes), c.want) << c.name;
}

TEST(ColdStubTest, Table) {
  // Fills an entry the way Put would, without a store. The preview and the size are taken before
  // text is moved into full_text, since the string can't be relied on after the move.
  auto entry = [](std::string id, std::string tool, std::string text, bool err) {
    Entry e;
    e.id = std::move(id);
    e.tool_name = std::move(tool);
    e.preview = MultiLinePreview(text, kPreviewLines, kPreviewLineBytes);
    e.bytes = static_cast<int64_t>(text.size());
    e.full_text = std::move(text);
    e.is_error = err;
    return e;
  };
  // 4 + 4996 = 5000 bytes, and 5000 / 1024 = 4.88, shown as 4.9 KB. The run of spaces is a blank
  // line, so the preview is just a and b and the "..." line follows.
  std::string big = "a\nb\n" + std::string(4996, ' ');
  // A blank body has an empty preview and gets no "..." line, although the preview is shorter than
  // the body. A quote in the id stays raw in the stub's head and is escaped inside the view_detail
  // argument. The sizes pin the unit borders: 1023 stays in bytes, 1024 turns to KB and 1024 *
  // 1024 to MB.
  struct Case {
    std::string name;
    Entry e;
    std::string want;
  } cases[] = {
      {"four lines", entry("t3.tool1", "bash", big, false),
       "[cold:t3.tool1 bash 4.9 KB view_detail(\"t3.tool1\")]\na\nb\n..."},
      {"preview equal to body", entry("x", "", "hello", false), "[cold:x 5 B view_detail(\"x\")]\nhello"},
      {"trailing line feed makes it shorter", entry("x", "t", "hello\n", true),
       "[cold:x t 6 B err view_detail(\"x\")]\nhello\n..."},
      {"blank body", entry("q\"id", "t", "\n\n", false), "[cold:q\"id t 2 B view_detail(\"q\\\"id\")]\n"},
      {"1023 B", entry("a", "", std::string(1023, '\n'), false), "[cold:a 1023 B view_detail(\"a\")]\n"},
      {"1.0 KB", entry("a", "", std::string(1024, '\n'), false), "[cold:a 1.0 KB view_detail(\"a\")]\n"},
      {"1.0 MB", entry("a", "", std::string(1048576, '\n'), false), "[cold:a 1.0 MB view_detail(\"a\")]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stub(c.e), c.want) << c.name;
}

TEST(ColdStoreTest, PutGetAllStats) {
  Store s;
  EXPECT_FALSE(s.Get("a").has_value());
  EXPECT_FALSE(s.Has("a"));
  const Entry a = s.Put("a", "bash", "one\ntwo", false);
  s.Put("b", "grep", "xyz", true);
  EXPECT_EQ(a.bytes, 7);
  EXPECT_EQ(a.preview, "one\ntwo");
  auto got = s.Get("a");
  ASSERT_TRUE(got);
  // Entry compares all its fields, stored_at included, so this also shows that Put returned
  // exactly what the table holds.
  EXPECT_EQ(*got, a);
  EXPECT_TRUE(s.Has("b"));
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_EQ(s.All().size(), 2u);
  const StoreStats st = s.Stats();
  EXPECT_EQ(st.entries, 2);
  // 7 bytes for "one\ntwo", line feed included, plus 3 for "xyz".
  EXPECT_EQ(st.total_bytes, 10);
}

TEST(ColdStoreTest, ALaterBodyReplacesUnlessItPointsBack) {
  TempDir dir;
  const std::string path = dir / "coldstore/s1.jsonl";
  Store s;
  s.SetPersistPath(path);
  const Entry first = s.Put("t1.tool1", "bash", "the real output", false);
  // Later stores under the same id that point back at the body (the stub
  // itself, a summary naming it) must not take the place of the body.
  struct Case {
    std::string name, text;
  } back_refs[] = {
      {"the stub", Stub(first)},
      {"a stub head", "[cold:t1.tool1 ...]"},
      {"a summary naming it", "[t1.tool1 summary — full 15 B lives in cold-store, view_detail(\"t1.tool1\") for "
                              "original]\nshort"},
      {"the same body again", "the real output"},
  };
  // The cases reach the refusal by different ways. The stub head has no view_detail and matches by
  // its prefix alone; the summary starts differently and matches by the view_detail it contains;
  // the repeated body is refused because it is equal. Both the returned entry and the table must
  // still show the original.
  for (const auto& c : back_refs) {
    const Entry again = s.Put("t1.tool1", "bash", c.text, false);
    EXPECT_EQ(again.full_text, "the real output") << c.name;
    EXPECT_EQ(s.Get("t1.tool1")->full_text, "the real output") << c.name;
  }
  // The refused stores must not append either; otherwise a resumed session would grow the file
  // with lines that Load has to reject again.
  EXPECT_EQ(CountLines(ReadFile(path)), 1u);
  // A stub of another entry whose id merely starts the same is no back-reference.
  EXPECT_FALSE(RefersTo("t1", "[cold:t10 bash 5 B view_detail(\"t10\")]\n"));

  // A reused id (a turn replayed after a crash) holds the newest output, in
  // memory and, after a reload, from the file; the file keeps both lines.
  const Entry newer = s.Put("t1.tool1", "bash", "a newer output", true);
  EXPECT_EQ(newer.full_text, "a newer output");
  EXPECT_EQ(s.Get("t1.tool1")->full_text, "a newer output");
  EXPECT_TRUE(s.Get("t1.tool1")->is_error);
  EXPECT_EQ(CountLines(ReadFile(path)), 2u);
  // Load reads the two lines in file order, so the second replaces the first just as the second
  // Put did in memory.
  Store fresh;
  fresh.SetPersistPath(path);
  ASSERT_TRUE(fresh.Load());
  EXPECT_EQ(fresh.Get("t1.tool1")->full_text, "a newer output");

  // A file line that points back at its id does not replace what an earlier
  // line holds.
  Entry stub_line = newer;
  // Put would refuse this body and write nothing, so the line is built by hand to reach the same
  // rule inside Load.
  stub_line.full_text = Stub(newer);
  const nlohmann::ordered_json j = stub_line;
  // The old content is read before WriteFile replaces the file, so the stub line ends up third,
  // after both real bodies.
  WriteFile(path, ReadFile(path) + j.dump() + "\n");
  Store again;
  again.SetPersistPath(path);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Get("t1.tool1")->full_text, "a newer output");
}

TEST(ColdStoreTest, PersistAndLoadRoundTrip) {
  TempDir dir;
  const std::string path = dir / "proj/coldstore/s.jsonl";
  Store s;
  s.SetPersistPath(path);
  s.Put("a", "bash", "alpha\n", false);
  s.Put("b", "", "βeta 中文", true);
  s.Put("c", "x", std::string("bad\xff\xfe") + " utf8", false);
  // The two bad bytes next to each other show as a single U+FFFD in the preview. The full text
  // keeps the raw bytes, and the comparison after the reload below proves that they survive the
  // file.
  EXPECT_EQ(s.Get("c")->preview, "bad\uFFFD utf8");
  EXPECT_EQ(testkit::FileMode(path), 0600);
  EXPECT_EQ(testkit::FileMode(dir / "proj/coldstore"), 0700);
  // The body "alpha\n" holds a line feed of its own and must still take one line.
  EXPECT_EQ(CountLines(ReadFile(path)), 3u);

  // Damage: an empty line, a line that is not JSON and a half-written last
  // line; the rest loads.
  WriteFile(path, "\nnot json\n" + ReadFile(path) + "{\"id\":\"half");
  Store back;
  back.SetPersistPath(path);
  // Damaged lines are passed over without an error, unlike the overlong line in the next test,
  // which is reported.
  ASSERT_TRUE(back.Load());
  ASSERT_EQ(back.Len(), 3u);
  for (const char* id : {"a", "b", "c"}) {
    auto want = s.Get(id);
    auto got = back.Get(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->full_text, want->full_text);
    EXPECT_EQ(got->preview, want->preview);
    EXPECT_EQ(got->is_error, want->is_error);
    // Exact equality needs the fraction of a second to survive the trip through the text form; a
    // time written in whole seconds would usually differ here.
    EXPECT_EQ(got->stored_at, want->stored_at);
  }
}

TEST(ColdStoreTest, AnOverlongLineDoesNotHideTheEntriesAfterIt) {
  TempDir dir;
  const std::string path = dir / "s.jsonl";
  Store s;
  s.SetPersistPath(path);
  s.Put("before", "bash", "one", false);
  {
    // The scope closes the stream, which flushes the long line before the next Put appends.
    // Without it, part of that line could land after the "after" entry.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    // 64 << 20 is 67108864, the limit named in the error text, so ten more bytes put the line over
    // it even without the JSON around them.
    out << "{\"id\":\"huge\",\"full_text\":\"" << std::string((size_t{64} << 20) + 10, 'x') << "\"}\n";
  }
  s.Put("after", "bash", "two", false);
  Store back;
  back.SetPersistPath(path);
  const auto st = back.Load();
  // The load fails and still fills the table: the checks below need both the error and the entries
  // on either side of the long line.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("1 line(s) longer than 67108864 bytes passed over"), std::string::npos)
      << st.error().Text();
  EXPECT_TRUE(back.Has("before"));
  EXPECT_FALSE(back.Has("huge"));
  ASSERT_TRUE(back.Has("after"));
  EXPECT_EQ(back.Get("after")->full_text, "two");
}

TEST(ColdStoreTest, LoadWithoutFileOrPath) {
  Store none;
  // With no path there is nothing to read, which counts as success.
  EXPECT_TRUE(none.Load());
  TempDir dir;
  Store missing;
  missing.SetPersistPath(dir / "nope.jsonl");
  EXPECT_TRUE(missing.Load());
  EXPECT_EQ(missing.Len(), 0u);

  Store unopenable;
  unopenable.SetPersistPath(dir.path());  // a directory: open works, read fails
  EXPECT_FALSE(unopenable.Load());
}

TEST(ColdStoreTest, PathsComeFromSafeIDs) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"abc", "/p/.pelmo/coldstore/abc.jsonl"},
      {"a_b", "/p/.pelmo/coldstore/a_b.jsonl"},
      // Rewritten ids carry their bytes in hex, so that the sessions "a/b"
      // and "a_b" never share one store file.
      {"a/b", "/p/.pelmo/coldstore/a_b~612f62.jsonl"},
      {"../x", "/p/.pelmo/coldstore/__x~2e2e2f78.jsonl"},
      {"", "/p/.pelmo/coldstore/unknown~.jsonl"},
  };
  // In "a_b~612f62" the slash has become an underscore, and the hex holds the original bytes: 61
  // for a, 2f for the slash, 62 for b. The empty id has no bytes, so nothing follows its tilde.
  for (const auto& c : cases) EXPECT_EQ(StorePath("/p/.pelmo", c.id), c.want) << c.id;
}

TEST(ColdStoreTest, CopyStoreFileForAFork) {
  TempDir dir;
  const std::string from = dir / "coldstore/a.jsonl";
  const std::string to = dir / "coldstore/b.jsonl";
  EXPECT_TRUE(CopyStoreFile(from, to));  // missing source: nothing to copy
  // Success with a missing source must not leave an empty destination behind.
  EXPECT_FALSE(std::filesystem::exists(to));
  Store s;
  s.SetPersistPath(from);
  s.Put("x", "t", "body", false);
  ASSERT_TRUE(CopyStoreFile(from, to));
  EXPECT_EQ(ReadFile(to), ReadFile(from));
  EXPECT_EQ(testkit::FileMode(to), 0600);
}

TEST(ColdStoreTest, ConcurrentPutsKeepWholeLines) {
  TempDir dir;
  const std::string path = dir / "c.jsonl";
  Store s;
  s.SetPersistPath(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. s is shared by
    // reference, which is fine as the threads are joined before it goes away.
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 50; ++i) {
        // The thread number is part of the id, as in "id2.17", so no Put replaces another's entry
        // and 4 * 50 = 200 must remain. The All and Stats calls set readers against the writers.
        s.Put("id" + std::to_string(t) + "." + std::to_string(i), "bash", std::string(5000, 'a' + t), false);
        (void)s.All();
        (void)s.Stats();
      }
    });
  }
  // The file may be loaded and counted only after the last writer is done.
  for (auto& th : threads) th.join();
  Store back;
  back.SetPersistPath(path);
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.Len(), 200u);
  EXPECT_EQ(back.Stats().total_bytes, 200 * 5000);
}

// ---- the store on a failing disk (a FaultEnv under the store) ----

using platform::EnvOp;
using platform::Fault;
using platform::FaultEnv;

// Put never fails: when the file refuses the entry, it lives in memory, and
// the entries stored before and after it still load from the file.
TEST(ColdStoreFaultTest, EntriesTheDiskRefusesStayInMemoryOnly) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
  } cases[] = {
      {"full disk", {{.op = EnvOp::kWrite, .path = "*/s.jsonl", .err = ENOSPC}}},
      {"no folder can be made", {{.op = EnvOp::kMakeDir, .err = EACCES}}},
      {"the file can't be opened", {{.op = EnvOp::kOpen, .path = "*/s.jsonl", .err = EACCES}}},
      {"a short write, then a full disk",
       {{.op = EnvOp::kWrite, .path = "*/s.jsonl", .max_bytes = 20},
        {.op = EnvOp::kWrite, .path = "*/s.jsonl", .skip = 1, .err = ENOSPC}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("cold-fault");
    const std::string path = dir / "coldstore/s.jsonl";
    // Declared before the store, so it is destroyed after it; the store keeps a pointer to it.
    FaultEnv env;
    Store s(env);
    s.SetPersistPath(path);
    // The first Put makes the folder: put it there before a fault on mkdir.
    if (c.faults[0].op != EnvOp::kMakeDir) s.Put("before", "bash", "one", false);
    // Added after "before" is stored, so that the faults hit the next Put and not that one.
    for (const Fault& f : c.faults) env.Add(f);
    const Entry refused = s.Put("refused", "bash", "two", false);
    // The disk works again from here on, so "after" has to reach the file.
    env.Clear();
    EXPECT_EQ(s.Get("refused"), refused);
    s.Put("after", "bash", "three", false);

    Store back;
    back.SetPersistPath(path);
    ASSERT_TRUE(back.Load());
    // In the short-write case 20 bytes of this entry are in the file. The next append starts with
    // a line feed, which leaves the fragment as an undecodable line of its own and lets "after"
    // load.
    EXPECT_FALSE(back.Has("refused"));
    // In the folder case "before" was never stored, so the same condition decides whether it is
    // expected.
    EXPECT_EQ(back.Has("before"), c.faults[0].op != EnvOp::kMakeDir);
    ASSERT_TRUE(back.Has("after"));
    EXPECT_EQ(back.Get("after")->full_text, "three");
  }
}

TEST(ColdStoreFaultTest, ShortWritesStillGiveWholeLines) {
  TempDir dir("cold-fault");
  const std::string path = dir / "s.jsonl";
  FaultEnv env;
  // At 7 bytes a write, the 100-byte body alone needs 15 writes, so the append must carry on from
  // where the last write stopped.
  env.Add({.op = EnvOp::kWrite, .times = Fault::kAlways, .max_bytes = 7});
  Store s(env);
  s.SetPersistPath(path);
  s.Put("a", "bash", std::string(100, 'a'), false);
  s.Put("b", "bash", "b", true);
  // Exactly two also shows that an append completed in pieces is not taken for a torn one, which
  // would add a line feed before the next entry.
  EXPECT_EQ(CountLines(ReadFile(path)), 2u);
  Store back;
  back.SetPersistPath(path);
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.Get("a")->full_text, std::string(100, 'a'));
  EXPECT_TRUE(back.Get("b")->is_error);
}

// Open and read failures are the load's error; what was read before a read
// failure stays. (Before, only a directory in the file's place reached the
// read error, and a chmod'ed file is readable by root.)
TEST(ColdStoreFaultTest, LoadReportsOpenAndReadFailures) {
  TempDir dir("cold-fault");
  const std::string path = dir / "s.jsonl";
  {
    Store s;
    s.SetPersistPath(path);
    s.Put("a", "bash", "one", false);
    s.Put("b", "bash", "two", false);
  }
  FaultEnv env;
  {
    env.Add({.op = EnvOp::kOpen, .path = path, .err = EACCES});
    Store s(env);
    s.SetPersistPath(path);
    auto st = s.Load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "open " + path + ": permission denied");
    EXPECT_EQ(s.Len(), 0u);
  }
  // Without this the open fault would still apply and the read below would never be reached.
  env.Clear();
  {
    // The first read gives the whole (small) file; the next one fails.
    env.Add({.op = EnvOp::kRead, .path = path, .skip = 1, .err = EIO});
    Store s(env);
    s.SetPersistPath(path);
    auto st = s.Load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "read " + path + ": input/output error");
    // A failed Load can leave a filled table, so an error does not mean that the store is empty.
    EXPECT_EQ(s.Len(), 2u);
  }
}

TEST(ColdStoreFaultTest, AFailedCopyLeavesNoHalfFile) {
  TempDir dir("cold-fault");
  const std::string from = dir / "coldstore/a.jsonl";
  const std::string to = dir / "coldstore/b.jsonl";
  {
    Store s;
    s.SetPersistPath(from);
    s.Put("x", "t", "body", false);
  }
  // Gives the destination something to lose: after a failure it must hold this text unchanged.
  ASSERT_TRUE(WriteFile(to, "older copy\n"));
  // The cases fail at successive stages of the copy: reading the source, writing the temporary
  // file beside the destination, and renaming it into place.
  struct Case {
    const char* name;
    Fault fault;
    std::string want;
  } cases[] = {
      {"source unreadable", {.op = EnvOp::kRead, .path = from, .err = EIO}, "read " + from + ": input/output error"},
      {"full disk", {.op = EnvOp::kWrite, .path = "*/.b.jsonl.tmp-*", .err = ENOSPC}, "no space left on device"},
      {"failed rename", {.op = EnvOp::kRename, .path = to, .err = EIO}, "rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps one case's fault from acting in the next.
    FaultEnv env;
    env.Add(c.fault);
    auto st = CopyStoreFile(from, to, env);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
    EXPECT_EQ(ReadFile(to), "older copy\n");
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "coldstore")) files += e.is_regular_file();
    // The source and the older copy; a third file would be a temporary one left behind.
    EXPECT_EQ(files, 2u);
  }
}

TEST(ColdStoreFaultTest, StoredAtComesFromTheClock) {
  // One second past midnight UTC, fixed in advance, so the stored time can be compared exactly
  // instead of against a range.
  const auto at = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::seconds(1);
  FaultEnv env(at);
  Store s(env);
  EXPECT_EQ(s.Put("a", "", "x", false).stored_at, at);
}

}  // namespace
}  // namespace pelmo::coldstore
