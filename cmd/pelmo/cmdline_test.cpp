/*
 * Drives the command-line parser through a small command tree and compares where flag values land,
 * which command runs, what error text comes back and what help prints. Tree owns both the parser
 * and the variables its flags write to; running an argument list fills those variables, and the
 * chosen command's callback records its name and arguments. Two tables cover accepted and refused
 * argument lists, and a last test reads the help text. Rows build their own Tree, because parsed
 * values stay in it after a run.
 */
#include "cmd/pelmo/cmdline.h"

#include <gtest/gtest.h>

namespace pelmo::cmdline {
namespace {

// A tree shaped like the program's: persistent flags on the root, a root-only
// text flag with a bare default, subcommands with their own flags.
struct Tree {
  // The flags hold pointers to these members and the callbacks hold this, so a Tree must stay
  // where it was built; a moved one would still write into the old object.
  std::string config, prompt, resume, addr, ran, model;
  bool tui = false;
  std::vector<std::string> args;
  std::unique_ptr<Command> root;

  Tree() {
    root = std::make_unique<Command>("pelmo", "an agent", "long help of pelmo");
    root->AddTextFlag("config", 0, &config, "", "config path", true);
    root->AddTextFlag("model", 0, &model, "", "model", true);
    root->AddBoolFlag("tui", 0, &tui, "force tui", true);
    // Not persistent, unlike the three above: subcommands don't inherit it, so "-p x serve" is an
    // error while "--model m1 serve" works.
    root->AddTextFlag("prompt", 'p', &prompt, "", "one-shot prompt");
    root->AddTextFlag("resume", 0, &resume, "", "resume").no_opt_default = "__last__";
    root->SetRun(Record("root"));
    auto cli = std::make_unique<Command>("cli", "Interactive REPL");
    // The root's own resume flag isn't inherited, so cli needs this one. Both write to the same
    // string, which is why "--resume=ab cli" must still leave "ab" there and not cli's empty
    // default.
    cli->AddTextFlag("resume", 0, &resume, "", "resume").no_opt_default = "__last__";
    cli->SetRun(Record("cli"));
    root->AddCommand(std::move(cli));
    auto serve = std::make_unique<Command>("serve", "Run as an HTTP REST/SSE server");
    serve->AddTextFlag("addr", 0, &addr, "127.0.0.1:8080", "listen address (host:port)");
    serve->SetRun(Record("serve"));
    root->AddCommand(std::move(serve));
  }
  // Builds a callback that only notes it was called. An empty ran therefore means no command ran,
  // which the error and help tests rely on.
  Command::RunFn Record(std::string name) {
    return [this, name](Command&, const std::vector<std::string>& a) -> errs::Status {
      ran = name;
      args = a;
      return {};
    };
  }
  errs::Status Run(std::vector<std::string> argv) {
    // Takes any help output so that it stays out of the test log.
    std::FILE* out = std::tmpfile();
    auto st = root->Execute(argv, out);
    std::fclose(out);
    return st;
  }
};

TEST(CommandLine, FlagFormsTable) {
  struct Case {
    std::vector<std::string> argv;
    // Rows are filled by position, so two of these strings swapped in a row still compile. The
    // addr column holds serve's default even where another command runs, since defaults reach
    // their targets whichever command is chosen.
    std::string ran, prompt, resume, model, addr;
    bool tui;
    std::vector<std::string> args;
  } cases[] = {
      {{}, "root", "", "", "", "127.0.0.1:8080", false, {}},
      {{"-p", "hi"}, "root", "hi", "", "", "127.0.0.1:8080", false, {}},
      {{"-phi"}, "root", "hi", "", "", "127.0.0.1:8080", false, {}},
      {{"-p=hi"}, "root", "hi", "", "", "127.0.0.1:8080", false, {}},
      {{"--prompt=a b"}, "root", "a b", "", "", "127.0.0.1:8080", false, {}},
      {{"--resume"}, "root", "", "__last__", "", "127.0.0.1:8080", false, {}},
      {{"--resume=ab"}, "root", "", "ab", "", "127.0.0.1:8080", false, {}},
      // Before the name of a command that has a flag of its own by that name.
      {{"--resume=ab", "cli"}, "cli", "", "ab", "", "127.0.0.1:8080", false, {}},
      {{"--model", "m1", "serve", "--addr", ":9"}, "serve", "", "", "m1", ":9", false, {}},
      {{"serve", "--model=m2", "--tui"}, "serve", "", "", "m2", "127.0.0.1:8080", true, {}},
      {{"--tui=false", "cli"}, "cli", "", "", "", "127.0.0.1:8080", false, {}},
      {{"--", "-p"}, "", "", "", "", "127.0.0.1:8080", false, {}},
  };
  for (const auto& c : cases) {
    Tree t;
    auto st = t.Run(c.argv);
    // An empty name marks a row that must fail: after "--", "-p" is a plain word, and the root
    // takes no positional arguments.
    if (c.ran.empty()) {
      EXPECT_FALSE(st) << testing::PrintToString(c.argv);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(t.ran, c.ran) << testing::PrintToString(c.argv);
    EXPECT_EQ(t.prompt, c.prompt);
    EXPECT_EQ(t.resume, c.resume);
    EXPECT_EQ(t.model, c.model);
    EXPECT_EQ(t.addr, c.addr);
    EXPECT_EQ(t.tui, c.tui);
    EXPECT_EQ(t.args, c.args);
  }
}

// The "did you mean" hint is expected only when the stray word directly follows a bare --resume.
// With "--resume --model x ab" or "ab --resume cd" the plain unknown-command message is wanted.
TEST(CommandLine, ErrorsTable) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--model"}, "flag needs an argument: --model"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      // A word after a bare --resume was most likely meant as its value.
      {{"--resume", "ab"},
       "unknown command \"ab\" for \"pelmo\"; did you mean --resume=ab? (--resume takes a value only after \"=\")"},
      {{"--resume", "--model", "x", "ab"}, "unknown command \"ab\" for \"pelmo\""},
      {{"ab", "--resume", "cd"}, "unknown command \"ab\" for \"pelmo\""},
      {{"--resume", "--", "ab"}, "unknown command \"ab\" for \"pelmo\""},
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"pelmo\""},
      // A command without subcommands refuses stray words the same way: the
      // id after cli's bare --resume would otherwise be dropped and the
      // newest session resumed in its place.
      {{"cli", "--resume", "ab"},
       "unknown command \"ab\" for \"pelmo cli\"; did you mean --resume=ab? (--resume takes a value only after "
       "\"=\")"},
      {{"cli", "ab"}, "unknown command \"ab\" for \"pelmo cli\""},
      {{"serve", "127.0.0.1:9"}, "unknown command \"127.0.0.1:9\" for \"pelmo serve\""},
      {{"--tui=maybe"},
       "invalid argument \"maybe\" for \"--tui\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      // Root-only flags are not inherited, also when given before the
      // command's name (the command would run without them).
      {{"serve", "-p", "x"}, "unknown shorthand flag: 'p' in -p"},
      {{"-p", "x", "serve"}, "unknown flag: -p for \"pelmo serve\" (a flag of \"pelmo\" only)"},
      {{"--prompt=x", "cli"}, "unknown flag: --prompt for \"pelmo cli\" (a flag of \"pelmo\" only)"},
      {{"--resume=ab", "serve", "--addr", ":9"},
       "unknown flag: --resume for \"pelmo serve\" (a flag of \"pelmo\" only)"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto st = t.Run(c.argv);
    ASSERT_FALSE(st) << testing::PrintToString(c.argv);
    // The whole text is compared, so any rewording in the parser has to be repeated in the table.
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(t.ran, "") << "a failed parse must not run anything";
  }
}

TEST(CommandLine, HelpListsCommandsAndFlags) {
  Tree t;
  std::string root_help = t.root->Help();
  EXPECT_NE(root_help.find("long help of pelmo"), std::string::npos);
  // The spaces on both sides match the entry in the command list, not the word inside a sentence.
  EXPECT_NE(root_help.find("  serve  "), std::string::npos);
  EXPECT_NE(root_help.find("--resume string[=\"__last__\"]"), std::string::npos);
  EXPECT_NE(root_help.find("-p, --prompt string"), std::string::npos);

  // Help asked for before or after the command's name.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"serve", "--help"}, {"--help", "serve"}, {"-h", "serve", "--addr", ":9"}}) {
    SCOPED_TRACE(testing::PrintToString(argv));
    std::string serve_help;
    Tree t2;
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    ASSERT_TRUE(t2.root->Execute(argv, out));
    // Closing the stream flushes it and makes buf and len final, so it has to come before the
    // copy; the buffer is then the caller's to free.
    std::fclose(out);
    serve_help.assign(buf, len);
    free(buf);
    EXPECT_EQ(t2.ran, "") << "--help must not run the command";
    // Shows that serve's help was printed, not the root's. With "--addr :9" on the line the
    // declared default is still expected, not the value given.
    EXPECT_NE(serve_help.find("(default \"127.0.0.1:8080\")"), std::string::npos);
    EXPECT_NE(serve_help.find("Global Flags:"), std::string::npos);
    EXPECT_EQ(serve_help.find("--prompt"), std::string::npos) << "root-only flag shown under serve";
  }
}

}  // namespace
}  // namespace pelmo::cmdline
