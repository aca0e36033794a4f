// A child's options (a task sub-agent or a leader worker) carry everything
// of its parent's but what a child changes: every service a parent has, the
// media providers included, reaches the child; the front end's scheduler
// does not, since nothing ever fires in a child's session.
#include <gtest/gtest.h>

#include "pkg/compose/session.h"
#include "pkg/config/config.h"
#include "pkg/llm/media/media.h"
#include "pkg/llm/registry.h"
#include "pkg/tools/tool.h"

namespace pelmo::compose {
namespace {

// Checks how a child agent's options are derived from its parent's: a parent is filled with
// recognisable values, a seed with different ones, and SubAgentOptions combines them with a
// separate tool registry. The result is then compared field by field, first what is inherited,
// then what is replaced or cleared. Services are compared by pointer identity, so stub media
// providers and placeholder pointers are enough. Callbacks are recognised by the error text they
// return, so they have to be invoked.
struct Gen final : media::ImageGenProvider {
  errs::Result<media::ImageGenResponse> Generate(const kit::Context&, const media::ImageGenRequest&) override {
    return media::ImageGenResponse{};
  }
  std::string Name() const override { return "gen"; }
};
// Compared only by address in the test; Edit is there to make the type concrete and returns an
// empty response.
struct Editor final : media::ImageEditProvider {
  errs::Result<media::ImageGenResponse> Edit(const kit::Context&, const media::ImageEditRequest&) override {
    return media::ImageGenResponse{};
  }
  std::string Name() const override { return "edit"; }
};
struct Speech final : media::TTSProvider {
  std::string Name() const override { return "tts"; }
  errs::Result<media::TTSResponse> Synthesize(const kit::Context&, const media::TTSRequest&) override {
    return media::TTSResponse{};
  }
};

// A pointer that is only compared, never used.
template <typename T>
std::shared_ptr<T> Token() {
  // One anchor exists per T, so repeated calls for the same T give equal pointers: Token cannot
  // tell two instances of one type apart.
  static int anchor;
  // The aliasing constructor owns the throwaway int but stores the anchor's address. The result is
  // non-null, and releasing it deletes the int, never a T, so T may be an incomplete type.
  // Dereferencing it would be undefined.
  return std::shared_ptr<T>(std::shared_ptr<int>(std::make_shared<int>(0)), reinterpret_cast<T*>(&anchor));
}

TEST(SubAgentOptions, CarriesEveryParentServiceAndChangesOnlyWhatAChildOwns) {
  agent::Options p;
  p.config = std::make_shared<config::Config>();
  p.llm_reg = Token<const llm::Registry>();
  // A real registry rather than a Token, because the child gets a second one of the same type and
  // the two must have different addresses.
  p.tool_reg = std::make_shared<tools::Registry>();
  p.memory = Token<memory::Store>();
  p.memory_services = Token<memory::MemoryServices>();
  p.bg_tasks = Token<bgtask::Registry>();
  p.bg_driver = Token<terminal::BackgroundDriver>();
  p.pty_sessions = Token<pty::Manager>();
  p.sessions = Token<session::Store>();
  p.session_client = Token<sessionclient::Client>();
  p.skills = Token<skills::Catalog>();
  p.mcp_clients = {Token<mcp::Client>()};
  p.mcp_failed_servers = {{"broken", "spawn failed"}};
  p.cwd = "/work/project";
  // The three ids differ from one another, so a value taken from the wrong generation shows up in
  // the checks below.
  p.session_id = "parent-session";
  p.sub_agent_id = "grandparent-child";
  p.parent_session_id = "grandparent";
  p.skip_session_load = true;
  p.project_instructions = "be brief";
  p.shell_name = "bash";
  p.instructions_raw = "raw";
  p.instructions_cache_file = "/cache";
  p.provider = "parent-provider";
  p.model = "parent-model";
  p.mode = "primary";
  p.agent_id = "reviewer";
  p.max_loop_steps = 42;
  p.effort = "high";
  p.single_turn = true;
  auto sched = Token<scheduler::Scheduler>();
  // Set so that an empty scheduler_get in the child proves it was dropped, not merely absent from
  // the parent.
  p.scheduler_get = [sched] { return sched; };
  p.image_gen = std::make_shared<Gen>();
  p.image_edit = std::make_shared<Editor>();
  p.tts = std::make_shared<Speech>();
  // The distinctive error text identifies this callback when the child's copy is called.
  p.permission_gate = [](const kit::Context&, const std::string&, const std::string&, tools::Safety,
                         const std::string&) -> errs::Status { return errs::Fail("asked the parent's user"); };
  p.sub_agent_factory = [](const agent::SubAgentSeed&) -> errs::Result<std::shared_ptr<agent::Agent>> {
    return errs::Fail("the parent's factory");
  };
  p.chores.push_back([](const kit::Context&) {});
  p.on_save_failed = [](const agent::SaveFailure&) {};

  agent::SubAgentSeed seed;
  // The seed holds a plain pointer, so p has to outlive its use.
  seed.parent = &p;
  seed.sub_agent_id = "sub_1";
  seed.parent_session_id = "parent-session";
  seed.provider = "child-provider";
  seed.model = "child-model";
  seed.mode = "worker";
  seed.effort = "low";
  // Differs from the parent's 42, so finding 7 in the child shows that the seed's limit won.
  seed.max_loop_steps = 7;
  auto child_tools = std::make_shared<tools::Registry>();

  // p stays in scope and is compared afterwards, so services moved out of the parent instead of
  // copied would fail too.
  const agent::Options c = SubAgentOptions(seed, child_tools);

  // Carried over, each the parent's own.
  EXPECT_EQ(c.config, p.config);
  EXPECT_EQ(c.llm_reg, p.llm_reg);
  EXPECT_EQ(c.memory, p.memory);
  EXPECT_EQ(c.memory_services, p.memory_services);
  EXPECT_EQ(c.bg_tasks, p.bg_tasks);
  EXPECT_EQ(c.bg_driver, p.bg_driver);
  EXPECT_EQ(c.pty_sessions, p.pty_sessions);
  EXPECT_EQ(c.session_client, p.session_client);
  EXPECT_EQ(c.skills, p.skills);
  EXPECT_EQ(c.mcp_clients, p.mcp_clients);
  // Fatal on mismatch, because the next line indexes element 0.
  ASSERT_EQ(c.mcp_failed_servers.size(), 1u);
  EXPECT_EQ(c.mcp_failed_servers[0].name, "broken");
  EXPECT_EQ(c.cwd, p.cwd);
  EXPECT_EQ(c.project_instructions, p.project_instructions);
  EXPECT_EQ(c.shell_name, p.shell_name);
  EXPECT_EQ(c.instructions_raw, p.instructions_raw);
  EXPECT_EQ(c.instructions_cache_file, p.instructions_cache_file);
  EXPECT_EQ(c.single_turn, p.single_turn);
  EXPECT_EQ(c.image_gen, p.image_gen) << "image_generate in a child needs the parent's provider";
  EXPECT_EQ(c.image_edit, p.image_edit);
  EXPECT_EQ(c.tts, p.tts);
  EXPECT_FALSE(c.scheduler_get) << "no front end opens a child's session: a timed prompt there would never fire";
  // Fatal if empty, since the gate is called next.
  ASSERT_TRUE(c.permission_gate);
  EXPECT_EQ(c.permission_gate(kit::Context(), "bash", "id", tools::Safety{}, "{}").error().Text(),
            "asked the parent's user");
  ASSERT_TRUE(c.sub_agent_factory);
  EXPECT_EQ(c.sub_agent_factory(seed).error().Text(), "the parent's factory");

  // What the child owns.
  EXPECT_EQ(c.tool_reg, child_tools);
  EXPECT_EQ(c.sub_agent_id, "sub_1");
  EXPECT_EQ(c.parent_session_id, "parent-session");
  EXPECT_EQ(c.provider, "child-provider");
  EXPECT_EQ(c.model, "child-model");
  EXPECT_EQ(c.mode, "worker");
  EXPECT_EQ(c.effort, "low");
  EXPECT_EQ(c.max_loop_steps, 7);
  EXPECT_EQ(c.session_id, "") << "a new conversation, never the parent's";
  EXPECT_FALSE(c.skip_session_load);
  // The parent's store is non-null, so null here means it was cleared, while session_client above
  // is still shared.
  EXPECT_EQ(c.sessions, nullptr) << "a child's conversation is not saved";
  EXPECT_FALSE(c.on_save_failed);
  EXPECT_EQ(c.agent_id, "");
  // The parent has one chore queued, so an empty list shows it was not copied.
  EXPECT_TRUE(c.chores.empty()) << "session upkeep stays with the parent";
}

}  // namespace
}  // namespace pelmo::compose
