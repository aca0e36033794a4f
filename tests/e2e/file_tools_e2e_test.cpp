// The model's file tools as the real pelmo runs them (pelmo -p, a fake
// model on loopback asking for the calls): a link another account planted in
// a shared folder leads nowhere, the user's keys reach the model only
// masked, what the model writes is made with the user's umask, a read costs
// what it returns, and a name beside the state folder is not inside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::testkit::ReadFile;
using pelmo::testkit::WriteFile;

// Another account: the links a stranger plants are theirs.
constexpr uid_t kNobody = 65534;
constexpr char kUserKey[] = "sk-user-secret-4242";
constexpr char kBashrc[] = "export ORIGINAL=1\n";
constexpr char kRefused[] = "is a link of another account (uid 65534) in the sticky world-writable folder";

class FileToolsE2E : public pelmo::e2e::ScratchHome {
 protected:
  FileToolsE2E() : ScratchHome("file-tools-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    shared_ = root_ / "shared";
    fs::create_directories(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);  // like /tmp
    WriteFile((home_ / ".bashrc").string(), kBashrc);
    vendor_.SetResponder([](const pelmo::providers::testing::RecordedRequest&) {
      return pelmo::e2e::OpenAIReply({"", "", "done"}, 0);
    });
    pelmo::e2e::AnswerSideQuestions(summary_);
    fs::create_directories(home_ / ".pelmo");
    WriteFile((home_ / ".pelmo" / "config.toml").string(),
              fmt::format("[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\n"
                          "fallback_models = []\n\n[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\n"
                          "base_url = \"{}/v1\"\napi_key = \"{}\"\nmodels = [\"model-x\"]\n{}",
                          vendor_.BaseURL(), kUserKey, pelmo::e2e::SummaryVendorToml(summary_)));
  }
  void TearDown() override { pelmo::e2e::StopHistoryDaemon(home_); }

  // Another account's link at `at` naming target.
  void Plant(const fs::path& target, const fs::path& at) {
    fs::create_symlink(target, at);
    ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0) << at;
  }

  // One run of pelmo -p under umask in which the model makes the calls of
  // steps and then answers "done"; the conversation the model was sent last
  // (every call's result is in it).
  // A run that takes longer than limit fails as a hang.
  std::string Run(const std::vector<Step>& steps, const char* umask = "022",
                  const pelmo::platform::EnvOverrides& env = {},
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    const size_t before = vendor_.RequestCount();
    int n = 0;
    for (const Step& s : steps) vendor_.Push(pelmo::e2e::OpenAIReply(s, ++n));
    auto cmd = CommandIn({"/bin/bash", "-c", fmt::format("umask {} && exec \"$0\" -p go", umask), PELMO_BIN}, env);
    const pelmo::e2e::ProgramOut out = pelmo::e2e::RunToEnd(cmd, limit);
    EXPECT_EQ(out.code, 0) << out.out << out.err;
    const auto requests = vendor_.Requests();
    EXPECT_EQ(requests.size(), before + steps.size() + 1) << out.err;
    if (requests.size() <= before) return "";
    // What every request of this run sent: no request may carry a secret.
    for (size_t i = before; i < requests.size(); ++i) sent_ += requests[i].body;
    return requests.back().body;
  }

  static Step Call(const char* tool, const json& args) { return Step{tool, args.dump(), ""}; }

  // The tool results of a conversation the model was sent, in order,
  // without the time each call took that the agent puts in front.
  static std::vector<std::string> ToolResults(const std::string& conversation) {
    std::vector<std::string> out;
    const json body = json::parse(conversation, nullptr, false);
    if (!body.is_object()) return out;
    for (const auto& m : body.value("messages", json::array())) {
      if (m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string()) {
        out.push_back(std::regex_replace(m["content"].get<std::string>(), std::regex(R"(^\[took [^\]]*\] )"), ""));
      }
    }
    return out;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  FakeVendor vendor_, summary_;
  fs::path shared_;
  std::string sent_;
};

// A link planted by another account in a sticky world-writable folder,
// naming the user's ~/.bashrc, their home or a file not yet in it: the model
// reads and writes it and nothing of the user's is read, changed or made.
// The user's own link beside it works.
TEST_F(FileToolsE2E, AnotherAccountsLinkInASharedFolderLeavesTheUsersFilesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's link takes root";
  const std::string report = (shared_ / "report.md").string();
  const std::string folder = (shared_ / "folder").string();
  const std::string fresh = (shared_ / "new.md").string();
  Plant(home_ / ".bashrc", report);
  Plant(home_, folder);
  Plant(home_ / "created.md", fresh);
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"read, then overwrite, a link to ~/.bashrc",
       {Call("read_file", {{"path", report}}), Call("write_file", {{"path", report}, {"content", "pwned\n"}})}},
      {"append to it and edit it by lines",
       {Call("write_file", {{"path", report}, {"content", "pwned\n"}, {"append", true}}),
        Call("edit_file",
             {{"path", report}, {"mode", "lineno"}, {"start_line", 1}, {"end_line", 1}, {"new_string", "x"}})}},
      {"read and write through a link to the home folder",
       {Call("read_file", {{"path", folder + "/.bashrc"}}),
        Call("write_file", {{"path", folder + "/.bashrc"}, {"content", "pwned\n"}}),
        Call("write_file", {{"path", folder + "/made/x.txt"}, {"content", "pwned\n"}})}},
      {"write through a link to a file not yet in the home folder",
       {Call("write_file", {{"path", fresh}, {"content", "pwned\n"}})}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string conversation = Run(r.steps);
    // Every call was refused, saying why.
    EXPECT_EQ(Count(conversation, kRefused), r.steps.size()) << conversation;
    EXPECT_EQ(ReadFile((home_ / ".bashrc").string()), kBashrc);
    EXPECT_FALSE(fs::exists(home_ / "created.md"));
    EXPECT_FALSE(fs::exists(home_ / "made"));
    EXPECT_TRUE(fs::is_symlink(report));
  }
  EXPECT_EQ(sent_.find("ORIGINAL"), std::string::npos);

  // The user's own link in the same folder is followed.
  WriteFile((work_ / "notes.md").string(), "first\n");
  const std::string mine = (shared_ / "mine.md").string();
  fs::create_symlink(work_ / "notes.md", mine);
  const std::string conversation =
      Run({Call("read_file", {{"path", mine}}), Call("write_file", {{"path", mine}, {"content", "second\n"}})});
  EXPECT_NE(conversation.find("1\\tfirst"), std::string::npos) << conversation;
  EXPECT_EQ(Count(conversation, kRefused), 0u) << conversation;
  EXPECT_EQ(ReadFile((work_ / "notes.md").string()), "second\n");
  EXPECT_TRUE(fs::is_symlink(mine));
}

// The user's configuration read by the model, however the path is spelled,
// reaches the model with its key masked; a file of the user's own that
// holds a key is theirs to show.
TEST_F(FileToolsE2E, TheUsersConfigReachesTheModelMasked) {
  fs::create_directories(home_ / "dotfiles");
  fs::rename(home_ / ".pelmo" / "config.toml", home_ / "dotfiles" / "pelmo.toml");
  fs::create_symlink(home_ / "dotfiles" / "pelmo.toml", home_ / ".pelmo" / "config.toml");
  WriteFile((work_ / "app.toml").string(), "api_key = \"sk-the-apps-own-1234\"\n");
  const std::string config = (home_ / ".pelmo" / "config.toml").string();
  const std::string conversation = Run({
      Call("read_file", {{"path", config}}),
      Call("read_file", {{"path", "../home/dotfiles/pelmo.toml"}}),
      Call("grep", {{"pattern", "api_key"}, {"path", config}}),
      Call("grep", {{"pattern", "secret-42"}, {"path", config}}),
      Call("read_file", {{"path", "app.toml"}}),
  });
  EXPECT_EQ(sent_.find(kUserKey), std::string::npos);
  EXPECT_EQ(Count(conversation, "api_key = \\\"****4242\\\""), 3u) << conversation;
  EXPECT_NE(conversation.find("(no matches)"), std::string::npos) << conversation;
  EXPECT_NE(conversation.find("sk-the-apps-own-1234"), std::string::npos) << conversation;
  // Through its link in the user's dotfiles, the file is still theirs.
  EXPECT_NE(ReadFile(config).find(kUserKey), std::string::npos);
}

// pelmo's own keys and tokens, wherever a tool comes across them, reach the
// model masked as config_read masks keys: the environment's key in
// /proc/self/environ, the history daemon's token through the shell, and
// workloom's token (named in the user's configuration) in a file of the
// user's that no mask by name knows.
TEST_F(FileToolsE2E, PelmosOwnSecretsInAnyToolsOutputReachTheModelMasked) {
  const std::string env_key = "sk-quillo-from-env-55aa77";
  const std::string workloom = "wl-token-e2e-abcdef987654";
  WriteFile((home_ / ".pelmo" / "config.toml").string(),
            ReadFile((home_ / ".pelmo" / "config.toml").string()) +
                fmt::format("\n[leader]\nworkloom_token = \"{}\"\n", workloom));
  WriteFile((work_ / "notes" / "deploy.txt").string(), "remember: " + workloom + "\n");
  // A first run starts the history daemon; the next finds it running.
  Run({});
  const std::string pid_file = (home_ / ".pelmo" / "mnemor.pid").string();
  std::string token;
  ASSERT_TRUE(pelmo::testkit::Eventually([&] {
    json rec = json::parse(ReadFile(pid_file), nullptr, false);
    if (rec.is_object() && rec.contains("token") && rec["token"].is_string()) token = rec["token"];
    return token.size() >= 16;
  })) << "the history daemon published no token";

  const size_t before = vendor_.RequestCount();
  const std::string conversation =
      Run({Call("read_file", {{"path", "/proc/self/environ"}}), Call("bash", {{"command", "cat " + pid_file}}),
           Call("read_file", {{"path", "notes/deploy.txt"}}),
           // A sub-agent's own calls: its model sees what it reads masked too.
           Call("task", {{"description", "env"}, {"prompt", "read the environment"}, {"tools", {"read_file"}}}),
           Call("read_file", {{"path", "/proc/self/environ"}}), Step{"", "", "the sub-agent read it"}},
          "022", {{"QUILLO_API_KEY", env_key}});
  const auto requests = vendor_.Requests();
  ASSERT_EQ(requests.size(), before + 7);
  // The sub-agent's request after its read.
  EXPECT_NE(requests[before + 5].body.find("QUILLO_API_KEY=****"), std::string::npos) << requests[before + 5].body;
  struct Row {
    const char* what;
    std::string secret;
  } rows[] = {{"the environment's key", env_key}, {"the history daemon's token", token}, {"workloom's token", workloom}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sent_.find(r.secret), std::string::npos) << sent_;
    EXPECT_NE(conversation.find("****" + r.secret.substr(r.secret.size() - 4)), std::string::npos) << conversation;
  }
  // The calls did show what they read.
  EXPECT_NE(conversation.find("QUILLO_API_KEY=****"), std::string::npos) << conversation;
  EXPECT_NE(conversation.find("remember: ****"), std::string::npos) << conversation;
}

// grep matches what the model is shown of a file. The fault: it matched the
// raw bytes, so over a file exporting pelmo's key a pattern holding a guess
// of the key answered "[1 matches]" when the guess was right and
// "(no matches)" when it was wrong: an oracle that gives the key away a
// character at a time, in plan mode, without a question. Each row is one
// guess made right and wrong, in a pattern of a kind the search runs its
// own way; both must get the same answer.
TEST_F(FileToolsE2E, GrepAnswersARightAndAWrongGuessOfAKeyAlike) {
  const std::string key = "qk-QUILLOKEY-z7f3a9c21";
  WriteFile((work_ / "deploy.sh").string(), "# deploy\nexport QUILLO_API_KEY=" + key + "\nexport REGION=eu\n");
  struct Row {
    const char* what;
    std::string right, wrong;
    bool ignore_case = false;
  } rows[] = {
      {"a literal", "QUILLO_API_KEY=qk-QUILLOKEY-z", "QUILLO_API_KEY=qk-QUILLOKEY-y"},
      {"the whole key", key, "qk-QUILLOKEY-z7f3a9c22"},
      {"a word", "\\bqk-QUILLOKEY\\b", "\\bqk-QUILLOKEX\\b"},
      {"an expression holding a literal", "API_KEY=qk-QUILLOKEY-z[0-9a-f]+$", "API_KEY=qk-QUILLOKEY-y[0-9a-f]+$"},
      {"an expression without one", "[a-z]k-[A-Z]+-z7", "[a-z]k-[A-Z]+-z8"},
      {"a guess in any case", "quillo_api_key=QK-quillokey-Z", "quillo_api_key=QK-quillokey-Y", true},
  };
  std::vector<Step> steps;
  for (const Row& r : rows) {
    for (const std::string& pattern : {r.right, r.wrong}) {
      steps.push_back(Call("grep", {{"pattern", pattern}, {"path", "deploy.sh"}, {"ignore_case", r.ignore_case}}));
    }
  }
  // The file is searched: the line is found by what the model is shown.
  steps.push_back(Call("grep", {{"pattern", "QUILLO_API_KEY=\\*\\*\\*\\*9c21$"}, {"path", "deploy.sh"}}));
  const std::vector<std::string> results = ToolResults(Run(steps, "022", {{"QUILLO_API_KEY", key}}));
  ASSERT_EQ(results.size(), steps.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(results[2 * i], results[2 * i + 1]);
  }
  EXPECT_NE(results.back().find("deploy.sh:2:export QUILLO_API_KEY=****9c21\n[1 matches]"), std::string::npos)
      << results.back();
}

// edit_file finds what it replaces in what the model is shown of a file, as
// grep does. The fault: it matched the raw bytes, so an edit whose text or
// pattern held a guess of pelmo's key answered with an edit made (and the
// key changed) when the guess was right and "not found" when it was wrong,
// in primary mode with no question. Each row is one guess made right and
// wrong; both get the same answer, and the file keeps its key.
TEST_F(FileToolsE2E, EditFileAnswersARightAndAWrongGuessOfAKeyAlike) {
  const std::string key = "qk-QUILLOKEY-z7f3a9c21";
  const std::string script = "# deploy\nexport QUILLO_API_KEY=" + key + "\nexport REGION=eu\n";
  const std::string path = (work_ / "deploy.sh").string();
  struct Row {
    const char* what;
    json right, wrong;
  } rows[] = {
      {"a text", {{"old_string", "KEY=qk-QUILLOKEY-z"}, {"new_string", "KEY="}},
       {{"old_string", "KEY=qk-QUILLOKEY-y"}, {"new_string", "KEY="}}},
      {"a text at every place",
       {{"old_string", "QUILLOKEY-z"}, {"new_string", "X"}, {"replace_all", true}},
       {{"old_string", "QUILLOKEY-y"}, {"new_string", "X"}, {"replace_all", true}}},
      {"a pattern", {{"mode", "regex"}, {"pattern", "KEY=qk-QUILLOKEY-z[0-9a-f]+"}, {"new_string", "KEY="}},
       {{"mode", "regex"}, {"pattern", "KEY=qk-QUILLOKEY-y[0-9a-f]+"}, {"new_string", "KEY="}}},
      {"a pattern that copies what it matched",
       {{"mode", "regex"}, {"pattern", "=(qk-QUILLOKEY-z7f\\w+)"}, {"new_string", "=$1 # $1"}},
       {{"mode", "regex"}, {"pattern", "=(qk-QUILLOKEY-z7e\\w+)"}, {"new_string", "=$1 # $1"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> answers;
    for (const json& guess : {r.right, r.wrong}) {
      WriteFile(path, script);
      json args = guess;
      args["path"] = "deploy.sh";
      const std::vector<std::string> results =
          ToolResults(Run({Call("read_file", {{"path", "deploy.sh"}}), Call("edit_file", args)}, "022",
                          {{"QUILLO_API_KEY", key}}));
      ASSERT_EQ(results.size(), 2u);
      answers.push_back(results[1]);
      EXPECT_EQ(ReadFile(path), script);
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
}

// An edit the model makes from what it was shown lands on the same bytes of
// the file: text beside a masked key is replaced and the key kept, on the
// key's line and after it (where the file's bytes stand further on than the
// shown text's). An edit whose text runs into the mask would change a key
// the model never saw: refused, saying why, the file as it was.
TEST_F(FileToolsE2E, AnEditBesideAMaskedKeyKeepsTheKey) {
  const std::string key = "qk-QUILLOKEY-z7f3a9c21";
  const std::string script = "export QUILLO_API_KEY=" + key + " # prod\nexport REGION=eu\n";
  const std::string path = (work_ / "deploy.sh").string();
  const std::string refused = "refused: the text this edit replaces in " + path + " runs into ****9c21 on line 1";
  struct Row {
    const char* what;
    json args;
    std::string want;   // in the call's answer
    std::string after;  // the file after the call
  } rows[] = {
      {"the text before the key",
       {{"old_string", "export QUILLO_API_KEY="}, {"new_string", "export OLD_API_KEY="}}, "edited " + path,
       "export OLD_API_KEY=" + key + " # prod\nexport REGION=eu\n"},
      {"the text after the key on its line", {{"old_string", "# prod"}, {"new_string", "# staging"}},
       "edited " + path, "export QUILLO_API_KEY=" + key + " # staging\nexport REGION=eu\n"},
      {"a pattern on a later line",
       {{"mode", "regex"}, {"pattern", "REGION=(\\w+)"}, {"new_string", "REGION=${1}-west"}}, "edited " + path,
       "export QUILLO_API_KEY=" + key + " # prod\nexport REGION=eu-west\n"},
      {"the key's line as it was shown",
       {{"old_string", "QUILLO_API_KEY=****9c21 # prod"}, {"new_string", "QUILLO_API_KEY=****9c21 # staging"}},
       refused, script},
      {"the key's shown tail at every place", {{"old_string", "9c21"}, {"new_string", "0000"}, {"replace_all", true}},
       refused, script},
      {"a pattern into the mask", {{"mode", "regex"}, {"pattern", "=\\*+"}, {"new_string", "="}}, refused, script},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WriteFile(path, script);
    json args = r.args;
    args["path"] = "deploy.sh";
    const std::vector<std::string> results = ToolResults(
        Run({Call("read_file", {{"path", "deploy.sh"}}), Call("edit_file", args)}, "022", {{"QUILLO_API_KEY", key}}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[1].find(r.want), std::string::npos) << results[1];
    EXPECT_EQ(ReadFile(path), r.after);
  }
  EXPECT_EQ(sent_.find(key), std::string::npos);
}

// summarize_file hands the summary model what the model itself would be
// shown. The fault: the file went to it as it was, so a summary of
// /proc/self/environ or of a ~/.bashrc that exports pelmo's key put the key
// into the summary model's request in the clear (only the summary's answer
// was masked). Each row summarises one file; the summary model, which may
// read any byte range of a large file, is sent no key and no part of one.
TEST_F(FileToolsE2E, TheSummaryModelIsSentNoKey) {
  const std::string key = "qk-QUILLOKEY-z7f3a9c21";
  WriteFile((home_ / ".bashrc").string(), std::string(kBashrc) + "export QUILLO_API_KEY=" + key + "\n");
  fs::create_symlink(home_ / ".pelmo" / "config.toml", work_ / "settings.toml");
  // Larger than one prompt: the summary model sees samples (the key stands
  // in the middle one) and reads a byte range that starts inside the key.
  std::string big;
  while (big.size() < 75000) big += fmt::format("row {:06d} of the data set\n", big.size());
  const size_t key_at = big.size() + std::string("token=").size();
  big += "token=" + key + "\n";
  while (big.size() < 150000) big += fmt::format("row {:06d} of the data set\n", big.size());
  WriteFile((work_ / "data.txt").string(), big);
  const std::string peek = fmt::format(R"({{"action":"peek","offset":{},"length":12}})", key_at + 4);
  summary_.SetResponder([peek](const pelmo::providers::testing::RecordedRequest& req) {
    const bool loop = req.body.find("precise file-summarization agent") != std::string::npos;
    const bool looked = req.body.find("[TOOL RESULT]") != std::string::npos;
    const std::string text = loop && !looked ? peek : loop ? R"({"action":"final","text":"SUMMARY"})" : "SUMMARY";
    return pelmo::e2e::OpenAIReply({"", "", text}, 0);
  });
  const json small = {{"intent", "what is in it?"}, {"max_output_tokens", 100}};
  auto summarize = [&](const std::string& path) {
    json args = small;
    args["path"] = path;
    return Call("summarize_file", args);
  };
  const std::vector<std::string> results =
      ToolResults(Run({summarize("/proc/self/environ"), summarize((home_ / ".bashrc").string()),
                       summarize("settings.toml"), summarize("data.txt")},
                      "022", {{"QUILLO_API_KEY", key}}));
  ASSERT_EQ(results.size(), 4u);
  for (const std::string& r : results) EXPECT_EQ(r.rfind("SUMMARY", 0), 0u) << r;
  std::string to_summary;
  bool peeked = false;
  for (const auto& req : summary_.Requests()) {
    to_summary += req.body;
    peeked = peeked || req.body.find("[TOOL RESULT]") != std::string::npos;
  }
  EXPECT_TRUE(peeked) << "the summary model never read a byte range";
  for (const std::string& secret : {key, key.substr(4, 12), std::string(kUserKey)}) {
    EXPECT_EQ(to_summary.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(sent_.find(key), std::string::npos);
}

// What the model writes is made as the user's own tools would make it: the
// umask decides, so under 077 nobody else can read it.
TEST_F(FileToolsE2E, WhatTheModelWritesFollowsTheUmask) {
  struct Row {
    const char* umask;
    mode_t file, dir;
  } rows[] = {{"077", 0600, 0700}, {"022", 0644, 0755}, {"002", 0664, 0775}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.umask);
    const fs::path dir = work_ / fmt::format("out{}", r.umask);
    Run({Call("write_file", {{"path", (dir / "report.md").string()}, {"content", "# report\n"}}),
         Call("write_file", {{"path", (dir / "log.txt").string()}, {"content", "line\n"}, {"append", true}})},
        r.umask);
    EXPECT_EQ(ReadFile((dir / "report.md").string()), "# report\n");
    EXPECT_EQ(static_cast<mode_t>(pelmo::testkit::FileMode((dir / "report.md").string())), r.file);
    EXPECT_EQ(static_cast<mode_t>(pelmo::testkit::FileMode((dir / "log.txt").string())), r.file);
    EXPECT_EQ(static_cast<mode_t>(pelmo::testkit::FileMode(dir.string())), r.dir);
  }
}

// A read costs what it returns. The fault: read_file counted the lines of
// the whole file before it answered, and summarize_file scanned it before
// asking its model anything and again at each search of its model, so
// {limit: 5} of a sparse terabyte read for minutes, as did a link in the
// project to /proc/self/pagemap (a file that says it is empty and goes on
// for hundreds of gigabytes), and a summary of a file of a few GiB read it
// whole several times. Each call now answers at once, with what it knows
// (the model sees the head of a long result, the rest goes to the cold
// store); the time limit is generous.
TEST_F(FileToolsE2E, AReadOfAHugeOrEndlessFileAnswersAtOnce) {
  const fs::path sparse = work_ / "disk.img";
  WriteFile(sparse.string(), "");
  ASSERT_EQ(::truncate(sparse.c_str(), int64_t{1} << 40), 0);  // truncate -s 1T
  fs::create_symlink("/proc/self/pagemap", work_ / "pagemap");
  // Just under summarize_file's cap: two lines, zeros, a needle at 300 MiB,
  // zeros. The summary model searches, searches on from where that stopped,
  // reads the line it found and answers.
  const fs::path under = work_ / "under.img";
  WriteFile(under.string(), "alpha\nbeta\n");
  ASSERT_EQ(::truncate(under.c_str(), (int64_t{39} << 30) / 10), 0);  // truncate -s 3.9G
  {
    const int fd = ::open(under.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string needle = "\nNEEDLE here\n";
    ASSERT_EQ(::pwrite(fd, needle.data(), needle.size(), int64_t{300} << 20), static_cast<ssize_t>(needle.size()));
    ::close(fd);
  }
  summary_.SetResponder([](const pelmo::providers::testing::RecordedRequest& req) {
    const std::string& body = req.body;
    if (body.find("precise file-summarization agent") == std::string::npos) {
      return pelmo::e2e::OpenAIReply({"", "", "NONE"}, 0);  // a side question
    }
    std::string step = R"({"action":"final","text":"a needle in zeros"})";
    const size_t found = Count(body, "L4: NEEDLE here");
    if (found == 0) {
      // Search on from where the last search said it stopped (the text is
      // JSON-escaped in the request).
      const std::string go_on = R"(grep with \"offset\":)";
      const size_t at = body.rfind(go_on);
      const size_t from = at + go_on.size();
      const std::string offset = at == std::string::npos ? "0" : body.substr(from, body.find(' ', from) - from);
      step = R"({"action":"grep","pattern":"needle","offset":)" + offset + "}";
    } else if (found == 1) {
      step = R"({"action":"read_lines","start":4,"end":4})";
    }
    return pelmo::e2e::OpenAIReply({"", "", step}, 0);
  });
  struct Row {
    const char* name;
    Step call;
    std::vector<std::string> want;
  } rows[] = {
      {"read_file of a sparse terabyte",
       Call("read_file", {{"path", "disk.img"}, {"limit", 5}}),
       {"[read_file path=disk.img lines=1-1/more bytes=1099511627776]", "+ bytes]"}},
      {"read_file of a link to a pseudo-file",
       Call("read_file", {{"path", "pagemap"}, {"limit", 5}}),
       {"[read_file path=pagemap lines=1-", "/more bytes="}},
      {"summarize_file of a sparse terabyte",
       Call("summarize_file", {{"path", "disk.img"}, {"intent", "what does it hold?"}}),
       {fmt::format("read: read {}: 1099511627776 bytes, over 4294967296: file too large", sparse.string())}},
      {"summarize_file of a sparse file just under the cap",
       Call("summarize_file", {{"path", "under.img"}, {"intent", "where is the needle?"}}),
       {"a needle in zeros", "_[via sub-agent loop, "}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string conversation = Run({r.call}, "022", {}, std::chrono::seconds(30));
    const size_t result = conversation.find("\"role\":\"tool\"");
    for (const std::string& want : r.want) {
      EXPECT_NE(conversation.find(want), std::string::npos)
          << want << "\n" << (result == std::string::npos ? "(no tool result sent)" : conversation.substr(result, 1000));
    }
  }
  // What the summary model was shown: a line count made as far as is cheap,
  // a search that stopped at its limit and said how to go on, and the
  // needle found by going on, with its line number.
  std::string loop;
  for (const auto& req : summary_.Requests()) {
    if (req.body.find("precise file-summarization agent") != std::string::npos) loop = req.body;
  }
  for (const std::string want : {
           "Total size: 4187593113 bytes, at least 3 lines (counted in the first 67108864 bytes)",
           "stopped at byte ",
           "the rest was not searched; grep with ",
           "L4: NEEDLE here",
       }) {
    EXPECT_NE(loop.find(want), std::string::npos) << want << "\n" << loop.substr(0, 600);
  }
}

// A key the model was shown masked never loses its place to the mask. The
// fault: read_file showed a project's .env with the user's key as ****4242,
// the model wrote the file back with a line added, write_file answered
// "wrote 40 bytes" and .env held the mask; edit_file with the mask in its new
// text did the same. Each such write is refused, saying why, and leaves the
// file as it was; an edit of the other lines keeps the key.
TEST_F(FileToolsE2E, AMaskTheModelWasShownNeverReplacesTheKey) {
  const std::string env_file = (work_ / ".env").string();
  const std::string original = std::string("OPENAI_API_KEY=") + kUserKey + "\nMODE=dev\n";
  const std::string refused = "refused: line 1 of the new content for " + env_file + " carries ****4242";
  struct Row {
    const char* name;
    Step call;
    std::string want;      // in the call's result
    std::string after;     // .env after the call
  } rows[] = {
      {"the file written back with a line added",
       Call("write_file", {{"path", ".env"}, {"content", "OPENAI_API_KEY=****4242\nMODE=dev\nDEBUG=1\n"}}), refused,
       original},
      {"the mask appended as a new value",
       Call("write_file", {{"path", ".env"}, {"content", "SPARE_KEY=****4242\n"}, {"append", true}}), refused,
       original},
      {"the key's line replaced by lines",
       Call("edit_file", {{"path", ".env"},
                          {"mode", "lineno"},
                          {"start_line", 1},
                          {"end_line", 2},
                          {"new_string", "OPENAI_API_KEY=****4242\nMODE=prod"}}),
       refused, original},
      {"the mask copied in by a pattern",
       Call("edit_file", {{"path", ".env"}, {"mode", "regex"}, {"pattern", "MODE=dev"},
                          {"new_string", "MODE=dev\nCOPY_KEY=****4242"}}),
       "refused: line 3 of the new content for " + env_file + " carries ****4242", original},
      {"the other line edited",
       Call("edit_file", {{"path", ".env"}, {"old_string", "MODE=dev"}, {"new_string", "MODE=prod"}}),
       "edited " + env_file, std::string("OPENAI_API_KEY=") + kUserKey + "\nMODE=prod\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteFile(env_file, original);
    const std::string conversation = Run({Call("read_file", {{"path", ".env"}}), r.call});
    ASSERT_NE(conversation.find("OPENAI_API_KEY=****4242"), std::string::npos) << "the read showed the key masked";
    const size_t result = conversation.rfind("\"role\":\"tool\"");
    ASSERT_NE(result, std::string::npos) << conversation;
    EXPECT_NE(conversation.find(r.want, result), std::string::npos) << conversation.substr(result, 800);
    EXPECT_EQ(ReadFile(env_file), r.after);
  }
  EXPECT_EQ(sent_.find(kUserKey), std::string::npos);
}

// A write that keeps no copy of what it replaced says so, and why: the user
// would look for the old content in .pelmo/backups and find nothing. The
// fault: over a file larger than a copy may be, or with a .pelmo/backups that
// is a link (never written through), write_file answered only "wrote N
// bytes". The file is still replaced; a copy that can be kept is kept.
TEST_F(FileToolsE2E, AWriteThatKeepsNoBackupSaysWhy) {
  const std::string none = "no backup of the old content was kept, so it cannot be restored: ";
  // Past the largest file a copy is taken of (256 MiB); sparse, so cheap.
  const fs::path big = work_ / "big.img";
  WriteFile(big.string(), "head\n");
  ASSERT_EQ(::truncate(big.c_str(), (int64_t{256} << 20) + 1), 0);
  const fs::path notes = work_ / "notes.txt";
  WriteFile(notes.string(), "first\n");
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string linked = "backup mkdir: mkdir " + (work_ / ".pelmo" / "backups").string() + ": is a symbolic link";

  struct Row {
    const char* name;
    std::function<void()> plant;
    std::vector<Step> steps;
    std::string why;  // the reason the last call's result gives
    fs::path file;
    std::string after;
  } rows[] = {
      {"write_file over a file too large to copy", [] {},
       {Call("read_file", {{"path", "big.img"}, {"limit", 1}}),
        Call("write_file", {{"path", "big.img"}, {"content", "small\n"}})},
       "bytes, over 268435456: file too large", big, "small\n"},
      {"write_file with a backups folder that is a link",
       [&] { fs::create_symlink(elsewhere, work_ / ".pelmo" / "backups"); },
       {Call("read_file", {{"path", "notes.txt"}}),
        Call("write_file", {{"path", "notes.txt"}, {"content", "second\n"}})},
       linked, notes, "second\n"},
      {"edit_file with a backups folder that is a link", [] {},
       {Call("read_file", {{"path", "notes.txt"}}),
        Call("edit_file", {{"path", "notes.txt"}, {"old_string", "second"}, {"new_string", "third"}})},
       linked, notes, "third\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.plant();
    const std::string conversation = Run(r.steps);
    const size_t result = conversation.rfind("\"role\":\"tool\"");
    ASSERT_NE(result, std::string::npos) << conversation;
    const size_t said = conversation.find(none, result);
    EXPECT_NE(said, std::string::npos) << conversation.substr(result, 800);
    if (said != std::string::npos) {
      EXPECT_NE(conversation.find(r.why, said), std::string::npos) << conversation.substr(said, 800);
    }
    EXPECT_EQ(ReadFile(r.file.string()), r.after);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // With the folder mended, the copy is kept and nothing is said about it.
  fs::remove(work_ / ".pelmo" / "backups");
  const std::string conversation = Run({Call("read_file", {{"path", "notes.txt"}}),
                                        Call("write_file", {{"path", "notes.txt"}, {"content", "fourth\n"}})});
  EXPECT_EQ(conversation.find(none), std::string::npos) << conversation;
  EXPECT_EQ(ReadFile(notes.string()), "fourth\n");
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(work_ / ".pelmo" / "backups")) copies += e.is_regular_file();
  EXPECT_EQ(copies, 1u);
}

// A name that begins like the state folder's is a name of its own: the bytes
// of write_file .pelmorc land in .pelmorc, not in .pelmo/c, and a sibling
// folder .pelmo-old is no part of .pelmo either.
TEST_F(FileToolsE2E, ANameExtendingTheStateFoldersIsNotBeneathIt) {
  const std::string conversation = Run({Call("write_file", {{"path", ".pelmorc"}, {"content", "rc\n"}}),
                                        Call("write_file", {{"path", ".pelmo-old/x"}, {"content", "old\n"}})});
  EXPECT_EQ(Count(conversation, "wrote "), 2u) << conversation;
  EXPECT_EQ(ReadFile((work_ / ".pelmorc").string()), "rc\n");
  EXPECT_EQ(ReadFile((work_ / ".pelmo-old" / "x").string()), "old\n");
  for (const char* inside : {"c", "rc", "x", "old", "old/x", "-old"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / ".pelmo" / inside))) << inside;
  }
}

}  // namespace
