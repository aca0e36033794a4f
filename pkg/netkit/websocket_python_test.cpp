// Our websocket server against an outside client: Debian's python3-websockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "pkg/netkit/server.h"
#include "pkg/netkit/websocket.h"
#include "pkg/testkit/testkit.h"
#include "pkg/testkit/peers.h"

namespace pelmo::netkit {
namespace {

// Debian's interpreter: another python3 earlier on PATH may lack the module.
constexpr const char* kPython = "/usr/bin/python3";

// Echoes one message, then sends a 40,000-byte message and reports how the
// server ended the connection.
constexpr const char* kClient = R"PY(
import asyncio, sys, websockets

async def main():
    async with websockets.connect(sys.argv[1], max_size=None) as ws:
        await ws.send("hello")
        print("echo", await ws.recv())
        await ws.send("x" * 40000)
        try:
            await ws.recv()
            print("no close")
        except websockets.ConnectionClosed as e:
            print("closed", e.rcvd.code if e.rcvd else "none")

asyncio.run(main())
)PY";

// Only the output counts: the child's exit status is not looked at, and a child that could not be
// run gives an empty string, which fails the caller's comparison.
std::string RunCommand(const std::string& command) {
  auto run = testkit::RunChild({"/bin/sh", "-c", command});
  return run ? run->out : std::string();
}

// The route sets no options, so the default read_limit of 32768 applies. "hello" is echoed; of the
// 40,000 bytes the connection reads at most 32,769 before it queues the 1009 close, and the
// handler's Read fails, which ends its loop.
TEST(WsPythonClient, OversizedMessageGets1009) {
  if (std::system(fmt::format("{} -c 'import websockets' >/dev/null 2>&1", kPython).c_str()) != 0) {
    PELMO_MISSING_PEER() << "python3-websockets is not installed";
  }
  Router r;
  r.HandleWebSocket("/ws", [](const Request& req, WebSocket& ws) {
    for (;;) {
      auto msg = ws.Read(req.context);
      if (!msg || !ws.SendText(req.context, msg->data)) return;
    }
  });
  HttpServer server(std::move(r), Admission::Anyone());
  // Port 0 lets the system pick a free port; server.port() gives it to the client below.
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.Start());

  const std::string script = ::testing::TempDir() + "netkit_ws_client.py";
  FILE* f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(kClient, f);
  // Closing flushes the script to disk, which must happen before the interpreter opens it.
  std::fclose(f);
  // Stderr is merged in, so a Python traceback shows up in the failed comparison.
  const std::string out =
      RunCommand(fmt::format("{} {} ws://127.0.0.1:{}/ws 2>&1", kPython, script, server.port()));
  std::remove(script.c_str());
  // "closed none" here would mean that the connection ended without a close frame reaching the
  // client.
  EXPECT_EQ(out, "echo hello\nclosed 1009\n");
}

}  // namespace
}  // namespace pelmo::netkit
