// A small program on the UI runtime for the tmux tests: a log viewport, an
// input box and a status line. Enter moves the input to the log, a paste is
// counted, Ctrl+Z suspends, Ctrl+D quits. After every frame it writes the frame as the screen
// should show it (escapes removed, cut to the size, last rows kept) to the
// file named by its argument, so a test can compare it with what a real
// terminal shows.
#include <cstdio>
#include <fstream>
#include <string>

#include "pkg/termout/writer.h"
#include "pkg/tui/program.h"
#include "pkg/tui/spinner.h"
#include "pkg/tui/textarea.h"
#include "pkg/tui/viewport.h"
#include "pkg/tui/width.h"

namespace {

using namespace pelmo::tui;

class Demo : public Model {
 public:
  explicit Demo(std::string expect_path) : expect_path_(std::move(expect_path)) {
    input_.prompt = "› ";
    input_.max_height = 3;
    for (int i = 1; i <= 30; ++i) log_ += "log line " + std::to_string(i) + " 中文\n";
    log_ += "\x1b[1;32mcoloured\x1b[0m and a long line that wraps " + std::string(80, '=') + "\n";
  }

  Cmd Init() override { return {}; }

  Cmd Update(const Msg& msg) override {
    if (auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
      width_ = w->width;
      height_ = w->height;
      status_ = "ready " + std::to_string(width_) + "x" + std::to_string(height_);
    } else if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      const std::string name = k->Name();
      if (name == "ctrl+d") return Quit();
      if (name == "ctrl+z") return Suspend();
      if (name == "enter") {
        log_ += "> " + input_.Value() + "\n";
        input_.Reset();
      } else if (name == "pgup") {
        viewport_.PageUp();
        follow_ = false;
      } else {
        input_.Update(msg);
      }
      status_ = "key " + name;
    } else if (auto* p = std::any_cast<PasteMsg>(&msg)) {
      status_ = "paste " + std::to_string(p->text.size()) + " bytes";
    }
    Layout();
    return {};
  }

  Frame View() override {
    std::string f = viewport_.View() + "\n" + input_.View() + "\n\x1b[33m" + status_ + "\x1b[0m";
    WriteExpected(f);
    return {f, "demo"};
  }

 private:
  void Layout() {
    input_.SetWidth(width_);
    viewport_.SetSize(width_, std::max(1, height_ - input_.Height() - 1));
    viewport_.SetContent(log_);
    if (follow_) viewport_.GotoBottom();
  }

  void WriteExpected(const std::string& frame) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
      size_t nl = frame.find('\n', start);
      lines.push_back(frame.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (lines.size() > static_cast<size_t>(height_)) lines.erase(lines.begin(), lines.end() - height_);
    std::string out;
    for (auto& l : lines) {
      std::string plain = pelmo::termout::StripControls(Truncate(l, width_));
      while (!plain.empty() && plain.back() == ' ') plain.pop_back();
      out += plain + "\n";
    }
    std::ofstream(expect_path_ + ".tmp") << out;
    std::rename((expect_path_ + ".tmp").c_str(), expect_path_.c_str());
  }

  std::string expect_path_;
  int width_ = 80;
  int height_ = 24;
  bool follow_ = true;
  std::string log_;
  std::string status_ = "starting";
  TextArea input_;
  Viewport viewport_{80, 20};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Demo demo(argv[1]);
  ProgramOptions opts;
  Program p(demo, opts);
  auto st = p.Run();
  if (!st) {
    std::fprintf(stderr, "demo: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
