// pelmo: a terminal LLM agent. main() is the composition root of the
// program: it hands the entry the front ends this build links.
#include <string>
#include <vector>

#include "cmd/pelmo/entry.h"
#include "pkg/llm/providers/builtin/register.h"

int main(int argc, char** argv) {
  // The process-wide table of chat provider types, before any session is built.
  pelmo::providers::RegisterAll();
  pelmo::entry::Env env;
  env.build = pelmo::entry::Build();
  return pelmo::entry::Main(std::vector<std::string>(argv + 1, argv + argc), std::move(env));
}
