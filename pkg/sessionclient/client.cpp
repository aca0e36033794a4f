#include "pkg/sessionclient/client.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/httpkit/token.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/netkit/loopback.h"

namespace pelmo::sessionclient {

using sessionproto::Frame;

// One websocket connection with its reader and ping threads. The client
// owns it; the threads get a reference, and the destructor (which never runs
// on one of them) closes the connection and joins them.
struct Client::Link {
  std::unique_ptr<netkit::WebSocketClient> ws;
  // Set once the connection is known to be unusable; never cleared.
  std::atomic<bool> lost{false};
  // Ends when the reader thread ends: the connection can answer nothing more.
  kit::Context reader_done;
  kit::CancelFunc finish_reader;
  // The reader and the pinger.
  kit::TaskGroup threads{kit::TaskGroup::Options{.limit = 2, .name = "mnemor connection", .starter = {}}};

  ~Link() {
    if (ws) ws->Close(netkit::CloseCode::kNormal);
    threads.Wait();
  }
};

namespace {

// Only "ws://" addresses whose host is the loopback interface are dialled:
// the daemon listens nowhere else, and a turn's text must never leave the
// machine because an address was wrong.
bool IsLoopbackWebSocketURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  return netkit::IsLoopbackHost(authority);
}

// The outcome of an answered request: the wanted frame or the daemon's
// refusal.
errs::Result<Frame> Expect(Frame answer, std::string_view want) {
  if (answer.type == sessionproto::kFrameError) return errs::Fail(errs::Errorf("mnemor error: {}", answer.msg));
  if (answer.type != want) {
    return errs::Fail(errs::Errorf("unexpected response type {} (want {})", answer.type, want));
  }
  return answer;
}

}  // namespace

Client::Client(std::string url, std::string topic, std::string cwd, ClientOptions options)
    : url_(std::move(url)), topic_(std::move(topic)), cwd_(std::move(cwd)), options_(options) {
  std::tie(life_, end_life_) = kit::WithCancel(kit::Context::Background());
}

Client::~Client() {
  Close();
  end_life_();
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(mu_);
    link = std::move(link_);
  }
  link.reset();  // joins its threads
}

errs::Result<std::unique_ptr<Client>> Connect(const kit::Context& ctx, std::string_view url,
                                              std::string_view topic, std::string_view cwd,
                                              ClientOptions options) {
  if (url.empty() || topic.empty()) return errs::Fail("URL and TopicID required");
  if (!IsLoopbackWebSocketURL(url)) {
    return errs::Fail(errs::Error::Wrap(fmt::format("dial {}", url),
                                        errs::Error::Plain("not a ws:// address on the loopback interface")));
  }
  std::unique_ptr<Client> c(new Client(std::string(url), std::string(topic), std::string(cwd), options));
  auto link = c->Dial(ctx);
  if (!link) return errs::Fail(errs::Error::Wrap(fmt::format("dial {}", url), link.error()));
  c->Install(*link);
  if (auto opened = c->Open(ctx, *link); !opened) {
    c->Close();
    return errs::Fail(errs::Error::Wrap("open topic", opened.error()));
  }
  return c;
}

errs::Result<std::unique_ptr<Client>> Connect(const kit::Context& ctx, const Endpoint& endpoint,
                                              std::string_view topic, std::string_view cwd,
                                              ClientOptions options) {
  options.token = endpoint.token;
  options.daemon_pid = endpoint.pid;
  return Connect(ctx, endpoint.url, topic, cwd, std::move(options));
}

errs::Result<std::shared_ptr<Client::Link>> Client::Dial(const kit::Context& ctx) {
  netkit::WebSocketOptions wo;
  if (!options_.token.empty()) {
    wo.handshake_headers.emplace_back(sessionproto::kAuthHeader, httpkit::BearerValue(options_.token));
  }
  // Before the handshake, which carries the token, goes out.
  wo.verify_peer = [pid = options_.daemon_pid](int fd) { return VerifyDaemonSocket(fd, pid); };
  wo.read_limit = options_.read_limit;
  wo.read_timeout = options_.read_timeout;
  wo.write_timeout = options_.write_timeout;
  wo.handshake_timeout = options_.handshake_timeout;
  auto [dial_ctx, cancel] = kit::WithTimeout(ctx, options_.handshake_timeout);
  auto ws = netkit::WebSocketClient::Dial(dial_ctx, url_, wo);
  cancel();
  if (!ws) return errs::Fail(ws.error());
  auto link = std::make_shared<Link>();
  link->ws = std::move(*ws);
  std::tie(link->reader_done, link->finish_reader) = kit::WithCancel(kit::Context::Background());
  return link;
}

std::shared_ptr<Client::Link> Client::Install(std::shared_ptr<Link> link) {
  std::shared_ptr<Link> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(link_, link);
  }
  Link* l = link.get();
  auto started = l->threads.Start([this, l] { ReadLoop(*l); });
  const bool reading = started.has_value();
  if (started && options_.ping_interval.count() > 0) started = l->threads.Start([this, l] { PingLoop(*l); });
  if (!started) {
    // Without its threads the connection is of no use; the next request
    // tries again.
    MarkLost(*l);
    l->ws->Close(netkit::CloseCode::kInternalError);
    if (!reading) l->finish_reader();
  }
  return old;
}

errs::Result<Frame> Client::Open(const kit::Context& ctx, const std::shared_ptr<Link>& link) {
  Frame f;
  f.type = sessionproto::kFrameOpen;
  f.id = NextID();
  f.topic_id = topic_;
  f.cwd = cwd_;
  auto [open_ctx, cancel] = kit::WithTimeout(ctx, options_.open_timeout);
  auto answer = Request(open_ctx, link, f);
  if (!answer) return errs::Fail(answer.error());
  return Expect(std::move(*answer), sessionproto::kFrameOpened);
}

errs::Status Client::EnsureConnected(const kit::Context& ctx) {
  if (!closed_) return {};
  std::lock_guard<std::mutex> redial(reconnect_mu_);
  if (!closed_) return {};  // another request has redialled meanwhile
  auto link = Dial(ctx);
  if (!link) return errs::Fail(errs::Error::Wrap(fmt::format("reconnect dial {}", url_), link.error()));
  // The old connection is already gone; dropping it joins its threads.
  Install(*link).reset();
  if (auto opened = Open(ctx, *link); !opened) {
    MarkLost(**link);
    (*link)->ws->Close(netkit::CloseCode::kInternalError, "open failed");
    return errs::Fail(errs::Error::Wrap("reconnect open topic", opened.error()));
  }
  // Only now may other requests use the connection: a frame of theirs that
  // overtook the "open" would reach a connection without a topic.
  std::lock_guard<std::mutex> lock(mu_);
  if (!(*link)->lost) closed_ = false;
  return {};
}

template <typename Build>
errs::Result<Frame> Client::DoRequest(const kit::Context& ctx, Build build, std::string_view want) {
  if (auto st = EnsureConnected(ctx); !st) return errs::Fail(st.error());
  std::shared_ptr<Link> link = Current();
  auto answer = Request(ctx, link, build(NextID()));
  // Only a lost connection earns the one retry: an answer (even an error)
  // came from the daemon, and an ended context would end the retry too.
  if (!answer && link->lost && !ctx.Done()) {
    if (EnsureConnected(ctx)) answer = Request(ctx, Current(), build(NextID()));
  }
  if (!answer) return errs::Fail(answer.error());
  return Expect(std::move(*answer), want);
}

errs::Result<Frame> Client::Request(const kit::Context& ctx, const std::shared_ptr<Link>& link,
                                    const Frame& frame) {
  auto reply = kit::MakeChannel<Frame>(1);
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_[frame.id] = reply;
  }
  struct Unregister {
    Client* c;
    const std::string& id;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(c->pending_mu_);
      c->pending_.erase(id);
    }
  } unregister{this, frame.id};

  if (auto st = Write(ctx, *link, frame); !st) return errs::Fail(st.error());

  std::optional<Frame> answer;
  std::optional<errs::Error> ctx_err;
  kit::Select()
      .Recv(*reply,
            [&](kit::RecvResult<Frame> r) {
              if (r) answer = std::move(*r.value);
            })
      .Done(link->reader_done)
      .Done(ctx, [&](const errs::Error& err) { ctx_err = err; })
      .Wait();
  if (!answer) {
    // An answer that arrived just before the connection ended still counts.
    if (auto r = reply->TryRecv()) answer = std::move(*r.value);
  }
  if (answer) return std::move(*answer);
  if (ctx_err) return errs::Fail(*ctx_err);
  return errs::Fail(errs::Error::Of(kConnectionClosed));
}

errs::Status Client::Write(const kit::Context& ctx, Link& link, const Frame& frame) {
  std::string text = sessionproto::EncodeFrame(frame);
  if (text.size() > kDaemonMessageLimit) {
    return errs::Fail(errs::Errorf("frame too large: {} bytes (limit {})", text.size(), kDaemonMessageLimit));
  }
  auto st = link.ws->SendText(ctx, text);
  // A failed send leaves the connection unusable unless the message never
  // started; the reader may not have noticed yet, so say so here, where the
  // request decides on its retry.
  if (!st && !link.ws->IsOpen()) MarkLost(link);
  return st;
}

void Client::ReadLoop(Link& link) {
  while (!link.lost) {
    auto msg = link.ws->Read(life_);
    if (!msg) {
      MarkLost(link);
      break;
    }
    if (msg->type != netkit::MessageType::kText) continue;
    auto frame = sessionproto::DecodeFrame(msg->data);
    if (!frame || frame->type == sessionproto::kFramePong || frame->id.empty()) continue;
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard<std::mutex> lock(pending_mu_);
      if (auto it = pending_.find(frame->id); it != pending_.end()) reply = it->second;
    }
    // A second answer to one id is dropped; so is one whose caller has gone.
    if (reply) reply->TrySend(std::move(*frame));
  }
  link.finish_reader();
}

void Client::PingLoop(Link& link) {
  Frame ping;
  ping.type = sessionproto::kFramePing;
  const std::string text = sessionproto::EncodeFrame(ping);
  for (;;) {
    if (link.reader_done.WaitFor(options_.ping_interval) || link.lost) return;
    auto [ping_ctx, cancel] = kit::WithTimeout(life_, options_.ping_write_timeout);
    if (!link.ws->SendText(ping_ctx, text)) {
      MarkLost(link);
      // Unblocks the reader, which would otherwise wait on a connection
      // nobody uses any more.
      link.ws->Close(netkit::CloseCode::kGoingAway);
      return;
    }
  }
}

void Client::MarkLost(Link& link) {
  std::lock_guard<std::mutex> lock(mu_);
  // closed_ first: whoever sees the link lost then finds the client lost
  // too, and redials instead of retrying on the dead connection.
  if (link_.get() == &link) closed_ = true;
  link.lost = true;
}

void Client::Close() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.exchange(true)) return;
    link = link_;
  }
  if (!link) return;
  link->lost = true;
  link->ws->Close(netkit::CloseCode::kNormal);
}

std::shared_ptr<Client::Link> Client::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  return link_;
}

std::string Client::NextID() { return fmt::format("r{}", seq_.fetch_add(1) + 1); }

errs::Status Client::IndexTurn(const kit::Context& ctx, const sessionproto::TurnRecord& turn) {
  auto answer = DoRequest(
      ctx,
      [&](std::string id) {
        Frame f;
        f.type = sessionproto::kFrameIndex;
        f.id = std::move(id);
        f.turn = turn;
        return f;
      },
      sessionproto::kFrameIndexed);
  if (!answer) return errs::Fail(answer.error());
  return {};
}

errs::Result<sessionproto::SearchResult> Client::Search(const kit::Context& ctx,
                                                        const sessionproto::SearchQuery& query) {
  auto answer = DoRequest(
      ctx,
      [&](std::string id) {
        Frame f;
        f.type = sessionproto::kFrameSearch;
        f.id = std::move(id);
        f.query = query;
        return f;
      },
      sessionproto::kFrameSearchResult);
  if (!answer) return errs::Fail(answer.error());
  if (answer->result) return std::move(*answer->result);
  sessionproto::SearchResult empty;
  empty.page = 1;
  empty.pages = 1;
  return empty;
}

}  // namespace pelmo::sessionclient
