// The terminal UI's drawing costs on a long transcript: a full redraw of a
// 120x40 screen whose viewport shows a 10,000-line transcript (the goal is
// under 16 ms, one frame at 60 Hz), one appended line redrawn by diff, a
// re-wrap of the whole transcript (what a resize costs), and the bytes
// written for a one-line change.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/tui/renderer.h"
#include "pkg/tui/textarea.h"
#include "pkg/tui/viewport.h"

namespace {

using namespace pelmo::tui;

constexpr int kWidth = 120;
constexpr int kHeight = 40;

// A transcript of n lines: plain, coloured, CJK, and long lines that wrap.
std::string Transcript(int n) {
  std::string t;
  for (int i = 0; i < n; ++i) {
    switch (i % 5) {
      case 0: t += "\x1b[1;32m◆ 回答\x1b[0m"; break;
      case 1: t += "plain output line " + std::to_string(i) + " with some ordinary words in it"; break;
      case 2: t += "中文的输出行，包含一些宽字符和标点符号。第 " + std::to_string(i) + " 行"; break;
      case 3: t += "\x1b[2m  tool result body " + std::string(150, 'x') + "\x1b[0m"; break;
      case 4: t += "  ● 工具 · read_file {\"path\":\"src/main.cpp\"}"; break;
    }
    t += '\n';
  }
  return t;
}

std::string FrameOf(const Viewport& vp, const TextArea& input) {
  std::string f = " PELMO  v1.0  · Vantrelo Agent\n 模型  provider / model\n 模式  PRIMARY\n";
  f += std::string(kWidth, '-') + "\n";
  f += vp.View();
  f += "\n╭─ 输入 ─╮\n" + input.View() + "\n╰────╯\n● 就绪";
  return f;
}

struct Screen {
  Viewport vp{kWidth, kHeight - 10};
  TextArea input;
  Renderer renderer{kWidth, kHeight};
  std::string text = Transcript(10000);
  Screen() {
    input.prompt = "› ";
    input.SetWidth(kWidth - 4);
    input.SetValue("描述任务");
    vp.SetContent(text);
    vp.GotoBottom();
    renderer.Render(FrameOf(vp, input));
  }
};

void BM_FullRedraw10kTranscript(benchmark::State& state) {
  Screen s;
  size_t bytes = 0;
  for (auto _ : state) {
    s.renderer.Invalidate();
    std::string out = s.renderer.Render(FrameOf(s.vp, s.input));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullRedraw10kTranscript)->Unit(benchmark::kMicrosecond);

// An appended line: the viewport re-wraps only its tail, the frame shifts
// by one line while following the bottom.
void BM_AppendLineFollowBottom(benchmark::State& state) {
  Screen s;
  size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    s.text += "appended line " + std::to_string(i++) + "\n";
    s.vp.SetContent(s.text);
    s.vp.GotoBottom();
    std::string out = s.renderer.Render(FrameOf(s.vp, s.input));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AppendLineFollowBottom)->Unit(benchmark::kMicrosecond);

// A one-line change (typing in the input box): only that line is written.
void BM_OneLineChange(benchmark::State& state) {
  Screen s;
  size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    s.input.SetValue(i++ % 2 ? "描述任务" : "描述任务x");
    std::string out = s.renderer.Render(FrameOf(s.vp, s.input));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OneLineChange)->Unit(benchmark::kMicrosecond);

// The whole 10,000-line transcript wrapped again (a resize, or a text that
// does not extend the last one).
void BM_RewrapWhole10kTranscript(benchmark::State& state) {
  std::string text = Transcript(10000);
  Viewport vp(kWidth, kHeight - 10);
  for (auto _ : state) {
    vp.SetContent("");
    vp.SetContent(text);
    benchmark::DoNotOptimize(vp.TotalLines());
  }
}
BENCHMARK(BM_RewrapWhole10kTranscript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
