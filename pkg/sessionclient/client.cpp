#include "pkg/sessionclient/client.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/httpkit/token.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/netkit/loopback.h"
#include "pkg/platform/tcp_owner.h"
#include "pkg/textutil/utf8.h"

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

// A redial in progress: the requests that need it wait for done (or for
// their own contexts), then read the outcome under the client's mu_.
struct Client::Redial {
  kit::Context done;
  kit::CancelFunc finish;
  errs::Result<std::shared_ptr<Link>> result = errs::Fail("redial not finished");

  Redial() { std::tie(done, finish) = kit::WithCancel(kit::Context::Background()); }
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

// The outcome of an answered request: the wanted frame or why the daemon
// did not do it. Only what it refuses as it is counts as a refusal: an
// answer without a code (a daemon that gives none) makes no difference
// between the two, and is taken as the final answer it always was there.
errs::Result<Frame> Expect(Frame answer, std::string_view want) {
  if (answer.type == sessionproto::kFrameError) {
    const bool refused = answer.code.empty() || answer.code == sessionproto::kErrorRefused;
    return errs::Fail(errs::Error::Of(refused ? kRefused : kUnavailable, fmt::format("mnemor error: {}", answer.msg)));
  }
  if (answer.type != want) {
    return errs::Fail(
        errs::Error::Of(kRefused, fmt::format("unexpected response type {} (want {})", answer.type, want)));
  }
  return answer;
}

// The frame id no client gives in practice outgrows: "r" and 20 digits.
constexpr std::string_view kWidestID = "r18446744073709551615";

// The frame that stores turn; its id is given where it is sent.
Frame IndexFrame(const sessionproto::TurnRecord& turn) {
  Frame f;
  f.type = sessionproto::kFrameIndex;
  f.turn = turn;
  return f;
}

size_t IndexFrameSize(const sessionproto::TurnRecord& turn) {
  Frame f = IndexFrame(turn);
  f.id = std::string(kWidestID);
  return sessionproto::EncodeFrame(f).size();
}

std::string CutMark(size_t kept, size_t total) {
  return fmt::format("\n…[cut for the history index: {} of {} bytes kept]", kept, total);
}

// Whether a failed request was not done, so that sending it again later may
// work: only the daemon's refusals, of the request or of the reopen before
// it, would be refused again.
bool Undelivered(const errs::Error& err) { return !errs::Is(err, kRefused); }

// Room a record's cut text leaves in its frame for the keywords that follow
// the record.
constexpr size_t kKeywordRoom = 1024;

// A record as the daemon is to hold it. Its text is cut the same way
// whatever keywords come with it, since the daemon takes keywords that come
// later only for the very texts it holds; the keywords get the room left,
// so a record kept for a resend stays within a frame.
sessionproto::TurnRecord FitRecord(const sessionproto::TurnRecord& turn) {
  sessionproto::TurnRecord fitted = turn;
  fitted.keywords.clear();
  fitted = FitTurnToFrame(std::move(fitted), kDaemonMessageLimit - kKeywordRoom);
  fitted.keywords = turn.keywords;
  while (!fitted.keywords.empty() && IndexFrameSize(fitted) > kDaemonMessageLimit) fitted.keywords.pop_back();
  return fitted;
}

bool IsErrorCode(const Frame& f, std::string_view code) {
  return f.type == sessionproto::kFrameError && f.code == code;
}

}  // namespace

sessionproto::TurnRecord FitTurnToFrame(sessionproto::TurnRecord turn, size_t limit) {
  if (IndexFrameSize(turn) <= limit) return turn;
  const std::string full = std::move(turn.user_text);
  // The frame grows with the kept prefix (escapes included), so the longest
  // prefix that fits is found by halving; each try is cut at a character
  // boundary, so the kept text is whole characters.
  size_t lo = 0, hi = full.size();
  std::string best;
  while (lo <= hi) {
    const size_t mid = lo + (hi - lo) / 2;
    std::string kept = textutil::TruncateBytesUTF8(full, mid);
    turn.user_text = kept + CutMark(kept.size(), full.size());
    if (IndexFrameSize(turn) <= limit) {
      best = std::move(turn.user_text);
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  turn.user_text = best.empty() ? CutMark(0, full.size()) : std::move(best);
  return turn;
}

Client::Client(Endpoint endpoint, std::string topic, std::string cwd, ClientOptions options)
    : topic_(std::move(topic)), cwd_(std::move(cwd)), options_(std::move(options)), endpoint_(std::move(endpoint)) {
  std::tie(life_, end_life_) = kit::WithCancel(kit::Context::Background());
}

Client::~Client() {
  Close();
  end_life_();
  chores_.Cancel();
  chores_.Wait();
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
  Endpoint first{std::string(url), options.token, options.daemon_pid};
  std::unique_ptr<Client> c(new Client(first, std::string(topic), std::string(cwd), options));
  auto link = c->Dial(ctx, first);
  if (!link) return errs::Fail(errs::Error::Wrap(fmt::format("dial {}", url), link.error()));
  c->StartThreads(**link);
  if (auto opened = c->Open(ctx, *link); !opened) {
    (*link)->lost = true;
    (*link)->ws->Close(netkit::CloseCode::kNormal);
    return errs::Fail(errs::Error::Wrap("open topic", opened.error()));
  }
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->link_ = *link;
    c->closed_ = (*link)->lost.load();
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

errs::Result<std::unique_ptr<Client>> NewClient(std::string_view topic, std::string_view cwd, ClientOptions options) {
  if (topic.empty()) return errs::Fail("TopicID required");
  if (!options.locate) return errs::Fail("a client without an address needs a locator");
  std::unique_ptr<Client> c(new Client(Endpoint{}, std::string(topic), std::string(cwd), std::move(options)));
  c->closed_ = true;  // nothing to use until the first connect
  return c;
}

std::string Client::url() const {
  std::lock_guard<std::mutex> lock(mu_);
  return endpoint_.url;
}

errs::Result<std::shared_ptr<Client::Link>> Client::Dial(const kit::Context& ctx, const Endpoint& endpoint) {
  // Connect's first address and every one a locator gives pass here.
  if (!IsLoopbackWebSocketURL(endpoint.url)) return errs::Fail("not a ws:// address on the loopback interface");
  netkit::WebSocketOptions wo;
  if (!endpoint.token.empty()) {
    wo.handshake_headers.emplace_back(sessionproto::kAuthHeader, httpkit::BearerValue(endpoint.token));
  }
  // Before the handshake, which carries the token, goes out.
  wo.verify_peer = [pid = endpoint.pid](int fd) { return platform::VerifyOwnListener(fd, pid); };
  wo.read_limit = options_.read_limit;
  wo.read_timeout = options_.read_timeout;
  wo.write_timeout = options_.write_timeout;
  wo.handshake_timeout = options_.handshake_timeout;
  auto [dial_ctx, cancel] = kit::WithTimeout(ctx, options_.handshake_timeout);
  auto ws = netkit::WebSocketClient::Dial(dial_ctx, endpoint.url, wo);
  cancel();
  if (!ws) return errs::Fail(ws.error());
  auto link = std::make_shared<Link>();
  link->ws = std::move(*ws);
  std::tie(link->reader_done, link->finish_reader) = kit::WithCancel(kit::Context::Background());
  return link;
}

void Client::StartThreads(Link& link) {
  Link* l = &link;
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

errs::Result<std::shared_ptr<Client::Link>> Client::EnsureConnected(const kit::Context& ctx) {
  std::shared_ptr<Redial> redial;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_ && link_) return link_;
    if (!redial_) {
      redial_ = std::make_shared<Redial>();
      start = true;
    }
    redial = redial_;
  }
  if (start) StartRedial(redial, options_.redial_limit, &ctx);
  // Finding and starting the daemon can take seconds, and parts of it do
  // not listen to a context; a caller with a short deadline (a search) or
  // one the user interrupts leaves when it must, and the redial goes on
  // for whoever comes next.
  kit::Select().Done(redial->done).Done(ctx).Wait();
  if (!redial->done.Done()) {
    if (auto err = ctx.Err()) return errs::Fail(*err);
  }
  std::lock_guard<std::mutex> lock(mu_);
  return redial->result;
}

void Client::StartRedial(const std::shared_ptr<Redial>& redial, std::chrono::milliseconds limit,
                         const kit::Context* ctx) {
  auto started = chores_.Start(
      [this, redial, limit](const kit::Context& group) {
        auto [redial_ctx, cancel] = kit::WithTimeout(group, limit);
        RunRedial(*redial, redial_ctx);
        cancel();
      },
      kit::TaskGroup::WhenFull::kFail);
  if (started) return;
  if (ctx == nullptr) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      redial->result = errs::Fail(started.error());
      redial_.reset();
    }
    redial->finish();
    return;
  }
  // No thread to spare: the caller redials itself, within its own context.
  auto [redial_ctx, cancel] = kit::WithTimeout(*ctx, limit);
  RunRedial(*redial, redial_ctx);
  cancel();
}

void Client::RunRedial(Redial& redial, const kit::Context& ctx) {
  auto link = Reconnect(ctx);
  std::shared_ptr<Link> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (link) {
      // Published only now, its topic open: a request that got it earlier
      // would reach a connection without a topic, and its turn be refused.
      old = std::exchange(link_, *link);
      closed_ = (*link)->lost.load();
    }
    redial.result = std::move(link);
    redial_.reset();
  }
  redial.finish();
  // The old connection is gone; dropping it joins its threads.
  old.reset();
}

errs::Result<std::shared_ptr<Client::Link>> Client::Reconnect(const kit::Context& ctx) {
  Endpoint endpoint;
  if (options_.locate) {
    // The daemon may have been replaced (another port, another token) or
    // be gone; the locator finds the one that runs now, or starts one.
    auto found = options_.locate(ctx);
    if (!found) return errs::Fail(found.error());
    std::lock_guard<std::mutex> lock(mu_);
    endpoint_ = *found;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    endpoint = endpoint_;
  }
  auto link = Dial(ctx, endpoint);
  if (!link) return errs::Fail(errs::Error::Wrap(fmt::format("reconnect dial {}", endpoint.url), link.error()));
  StartThreads(**link);
  if (auto opened = Open(ctx, *link); !opened) {
    Abandon(**link, "open failed");
    return errs::Fail(errs::Error::Wrap("reconnect open topic", opened.error()));
  }
  return std::move(*link);
}

errs::Result<Frame> Client::DoRequest(const kit::Context& ctx, Frame frame, std::string_view want, bool* unanswered) {
  auto ask = [&](const std::shared_ptr<Link>& link) {
    frame.id = NextID();
    bool written = false;
    auto answer = Request(ctx, link, frame, &written);
    if (!answer && written && unanswered != nullptr) *unanswered = true;
    // The daemon has no topic open on this connection and serves nothing
    // on it: it is dropped, and the request retried on a new one.
    if (answer && IsErrorCode(*answer, sessionproto::kErrorNoTopic)) Abandon(*link, "no topic open");
    return answer;
  };
  auto link = EnsureConnected(ctx);
  if (!link) return errs::Fail(link.error());
  auto answer = ask(*link);
  // Only a lost connection earns the one retry: an answer (even an error)
  // came from the daemon, and an ended context would end the retry too.
  if ((!answer || IsErrorCode(*answer, sessionproto::kErrorNoTopic)) && (*link)->lost && !ctx.Done()) {
    if (auto again = EnsureConnected(ctx)) answer = ask(*again);
  }
  if (!answer) return errs::Fail(answer.error());
  if (want.empty()) return std::move(*answer);
  return Expect(std::move(*answer), want);
}

errs::Result<Frame> Client::Request(const kit::Context& ctx, const std::shared_ptr<Link>& link,
                                    const Frame& frame, bool* written) {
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

  const bool live = !ctx.Done();
  if (auto st = Write(ctx, *link, frame); !st) {
    // A write the context ended while it was under way may have gone out
    // whole all the same.
    if (written != nullptr && live && ctx.Done()) *written = true;
    return errs::Fail(st.error());
  }
  if (written != nullptr) *written = true;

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
    return errs::Fail(
        errs::Error::Of(kRefused, fmt::format("frame too large: {} bytes (limit {})", text.size(), kDaemonMessageLimit)));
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

void Client::Abandon(Link& link, std::string_view reason) {
  MarkLost(link);
  link.ws->Close(netkit::CloseCode::kInternalError, std::string(reason));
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

std::string Client::NextID() { return fmt::format("r{}", seq_.fetch_add(1) + 1); }

errs::Result<Frame> Client::SendTurn(const kit::Context& ctx, sessionproto::TurnRecord& turn, bool* unanswered) {
  for (int renumbered = 0;; ++renumbered) {
    auto answer = DoRequest(ctx, IndexFrame(turn), "", unanswered);
    if (!answer) return errs::Fail(answer.error());
    if (!IsErrorCode(*answer, sessionproto::kErrorConflict) || renumbered == kRenumberTries) {
      return Expect(std::move(*answer), sessionproto::kFrameIndexed);
    }
    // The number holds another turn of the session, which stays; this one
    // goes after the session's highest.
    turn.turn_idx = std::max(answer->next_turn, turn.turn_idx + 1);
  }
}

errs::Result<int64_t> Client::IndexTurn(const kit::Context& ctx, const sessionproto::TurnRecord& turn) {
  sessionproto::TurnRecord fitted = FitRecord(turn);
  bool unanswered = false;
  auto indexed = SendTurn(ctx, fitted, &unanswered);
  if (!indexed) {
    // Kept under the number it got, so a resend never takes another's.
    if (Undelivered(indexed.error())) Keep(std::move(fitted), unanswered);
    return errs::Fail(indexed.error());
  }
  // The daemon answers again: what could not reach it before goes now.
  Flush(ctx);
  return fitted.turn_idx;
}

errs::Status Client::AddKeywords(const kit::Context& ctx, const sessionproto::TurnRecord& turn) {
  sessionproto::TurnRecord fitted = FitRecord(turn);
  {
    std::lock_guard<std::mutex> lock(outbox_mu_);
    for (auto& o : outbox_) {
      if (o.sending || o.turn.session_id != fitted.session_id || o.turn.turn_idx != fitted.turn_idx) continue;
      o.turn.keywords = fitted.keywords;
      return {};
    }
  }
  auto answer = DoRequest(ctx, IndexFrame(fitted), sessionproto::kFrameIndexed);
  if (!answer) return errs::Fail(answer.error());
  return {};
}

void Client::Keep(sessionproto::TurnRecord turn, bool unanswered) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(outbox_mu_);
    if (options_.outbox_limit == 0) {
      ++lost_.dropped;
      return;
    }
    while (outbox_.size() >= options_.outbox_limit) {
      // The oldest goes, unless it is being sent: that one may still arrive.
      auto victim = std::find_if(outbox_.begin(), outbox_.end(), [](const Outgoing& o) { return !o.sending; });
      if (victim == outbox_.end()) victim = outbox_.begin();
      if (victim->sending) {
        dropped_sending_.push_back(victim->seq);
      } else {
        ++lost_.dropped;
      }
      outbox_.erase(victim);
    }
    outbox_.push_back(Outgoing{++kept_seq_, std::move(turn), false, unanswered});
    start = !std::exchange(resending_, true);
  }
  if (!start) return;
  if (!chores_.Start([this] { ResendLoop(); }, kit::TaskGroup::WhenFull::kFail)) {
    // No thread: the next delivery that works still sends what is kept.
    std::lock_guard<std::mutex> lock(outbox_mu_);
    resending_ = false;
  }
}

bool Client::Flush(const kit::Context& ctx) {
  for (;;) {
    uint64_t seq = 0;
    sessionproto::TurnRecord turn;
    {
      std::lock_guard<std::mutex> lock(outbox_mu_);
      auto next = std::find_if(outbox_.begin(), outbox_.end(), [](const Outgoing& o) { return !o.sending; });
      if (next == outbox_.end()) return true;
      // A copy: until the daemon has it, the turn is still kept here, where
      // TakeKept finds it. A send ended by this client's end (its own
      // context cancelled) would otherwise take the turn down with it.
      next->sending = true;
      seq = next->seq;
      turn = next->turn;
    }
    bool unanswered = false;
    auto indexed = SendTurn(ctx, turn, &unanswered);
    // Stored, or refused by the daemon (which would refuse it again): it
    // leaves, and the next goes. Anything else stops the round; the rest
    // would meet the same.
    const bool done = indexed || !Undelivered(indexed.error());
    std::lock_guard<std::mutex> lock(outbox_mu_);
    // Gone meanwhile: handed over by TakeKept (the client it went to sends
    // and counts it), or dropped by a full outbox (lost unless it arrived).
    auto it = std::find_if(outbox_.begin(), outbox_.end(), [seq](const Outgoing& o) { return o.seq == seq; });
    if (it == outbox_.end()) {
      if (auto d = std::find(dropped_sending_.begin(), dropped_sending_.end(), seq); d != dropped_sending_.end()) {
        dropped_sending_.erase(d);
        if (!indexed) ++(done ? lost_.refused : lost_.dropped);
      }
    }
    if (done) {
      if (it != outbox_.end()) {
        outbox_.erase(it);
        if (!indexed) ++lost_.refused;
      }
      continue;
    }
    if (it != outbox_.end()) {
      it->sending = false;
      it->turn = std::move(turn);  // with the number it may have been given
      it->unanswered = it->unanswered || unanswered;
    }
    return false;
  }
}

void Client::ResendLoop() {
  auto wait = std::max(options_.resend_wait, std::chrono::milliseconds(1));
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(outbox_mu_);
      if (outbox_.empty()) {
        resending_ = false;
        return;
      }
    }
    if (life_.WaitFor(wait)) {
      std::lock_guard<std::mutex> lock(outbox_mu_);
      resending_ = false;
      return;
    }
    // One round is bounded like an indexing: finding (or starting) the
    // daemon, the redial and the answers.
    auto [ctx, cancel] = kit::WithTimeout(life_, std::chrono::seconds(30));
    const bool all = Flush(ctx);
    cancel();
    wait = all ? std::max(options_.resend_wait, std::chrono::milliseconds(1))
               : std::min(wait * 2, std::max(options_.resend_max_wait, wait));
  }
}

std::vector<sessionproto::TurnRecord> Client::TakeKept() {
  std::lock_guard<std::mutex> lock(outbox_mu_);
  std::vector<sessionproto::TurnRecord> out;
  out.reserve(outbox_.size());
  for (auto& o : outbox_) out.push_back(std::move(o.turn));
  outbox_.clear();
  return out;
}

void Client::KeepAll(std::vector<sessionproto::TurnRecord> turns) {
  for (auto& t : turns) Keep(std::move(t));
}

size_t Client::Kept() const {
  std::lock_guard<std::mutex> lock(outbox_mu_);
  return outbox_.size();
}

size_t Client::Unanswered() const {
  std::lock_guard<std::mutex> lock(outbox_mu_);
  return static_cast<size_t>(std::count_if(outbox_.begin(), outbox_.end(), [](const Outgoing& o) { return o.unanswered; }));
}

Client::GivenUp Client::Lost() const {
  std::lock_guard<std::mutex> lock(outbox_mu_);
  return lost_;
}

void Client::StartConnecting(std::chrono::milliseconds limit) {
  std::shared_ptr<Redial> redial;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_ || redial_) return;
    redial = redial_ = std::make_shared<Redial>();
  }
  // Without a thread the first request connects by itself.
  StartRedial(redial, limit, nullptr);
}

errs::Result<std::vector<int64_t>> Client::IndexedTurns(const kit::Context& ctx, std::string_view session_id) {
  Frame ask;
  ask.type = sessionproto::kFrameTurns;
  ask.session_id = std::string(session_id);
  auto answer = DoRequest(ctx, std::move(ask), sessionproto::kFrameTurnsHeld);
  if (!answer) return errs::Fail(answer.error());
  return std::move(answer->held);
}

errs::Result<sessionproto::SearchResult> Client::Search(const kit::Context& ctx,
                                                        const sessionproto::SearchQuery& query) {
  Frame ask;
  ask.type = sessionproto::kFrameSearch;
  ask.query = query;
  auto answer = DoRequest(ctx, std::move(ask), sessionproto::kFrameSearchResult);
  if (!answer) return errs::Fail(answer.error());
  if (answer->result) return std::move(*answer->result);
  sessionproto::SearchResult empty;
  empty.page = 1;
  empty.pages = 1;
  return empty;
}

}  // namespace pelmo::sessionclient
