// pelmo's side of the history daemon's websocket protocol: one connection to
// mnemor with the topic of the working directory open, over which finished
// turns are indexed and past turns searched.
//
// Each connection has a reader thread that hands every answer to the request
// waiting for its frame id, so several requests may be outstanding at once,
// and a ping thread that sends {"type":"ping"} at an interval so the daemon
// (which drops a connection that stays silent for 60 s) keeps it. A
// connection that breaks is redialled by the next request, which reopens the
// topic and is tried once more.
//
// A daemon comes and goes (it stops by itself when idle, and may be killed
// or replaced). With ClientOptions::locate set, every redial first finds the
// daemon again (the launcher: pid file, health, start when none runs) and
// dials the address and token it gives, so a replaced daemon on another
// port is found. A redial runs on a thread of the client's own; a request
// that needs it waits only as long as its own context allows, and a link is
// used only once its topic is open. A turn that could not be stored (not
// delivered, or the daemon could not store it now: a full disk, an I/O
// error, a busy database) is kept (a bounded outbox) and sent again, oldest
// first, after the next delivery that works and by a resend thread of the
// client's own, which tries again with a growing wait while turns are kept.
// Only a turn the daemon refuses as it is (kRefused) is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/channel.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/netkit/websocket.h"
#include "pkg/sessionclient/launcher.h"
#include "pkg/sessionproto/records.h"

namespace pelmo::sessionclient {

// Is(err, kConnectionClosed) holds when a request failed because its
// connection ended while it waited (text "connection closed"), and for the
// websocket layer's own failures of an ended connection.
inline constexpr const errs::Sentinel& kConnectionClosed = netkit::kConnectionClosed;

// Is(err, kRefused) holds when the daemon refused a request as it is
// ("mnemor error: <msg>" with the code "refused", or with no code at all
// from a daemon that gives none; "unexpected response type ...") or it was
// too large for the daemon to read ("frame too large: ..."), however it is
// wrapped (a refused reopen reads "reconnect open topic: mnemor error:
// ..."): sent again, it would be refused again, so such a turn is not kept
// for a resend.
inline constexpr errs::Sentinel kRefused{"refused by mnemor"};

// Is(err, kUnavailable) holds when the daemon answered that it could not do
// the request now ("mnemor error: <msg>" with the code "unavailable":
// an I/O error, a full disk, a busy database; or "no_topic"): the same
// request may work later, so such a turn is kept for a resend.
inline constexpr errs::Sentinel kUnavailable{"mnemor could not do it now"};

// How often one turn is given the next free number after the daemon said
// its number holds another turn, before it is kept for later.
inline constexpr int kRenumberTries = 3;

// The largest message the daemon reads; it drops the connection (status
// 1009) on a longer one.
inline constexpr std::size_t kDaemonMessageLimit = 32768;

// The turn with its user text cut so that its "index" frame (with any frame
// id a client gives) fits in limit bytes: cut at a character boundary, and
// followed by the mark "\n…[cut for the history index: <kept> of <total>
// bytes kept]" so that whoever finds it knows there was more. A turn whose
// frame fits is given back unchanged; one that cannot fit even with no user
// text keeps the mark alone.
sessionproto::TurnRecord FitTurnToFrame(sessionproto::TurnRecord turn, std::size_t limit = kDaemonMessageLimit);

// Finds the daemon (as EnsureRunning does) for a redial.
using Locator = std::function<errs::Result<Endpoint>(const kit::Context&)>;

// Time limits of a client. The defaults are the production values; tests
// shorten them.
struct ClientOptions {
  // The opening handshake of Connect and of every redial, counted from the
  // call and bounded by the caller's context.
  std::chrono::milliseconds handshake_timeout{5000};
  // The "open" request of Connect and of every redial, same counting.
  std::chrono::milliseconds open_timeout{5000};
  // Every request message written, within the request's context.
  std::chrono::milliseconds write_timeout{10000};
  // A ping message written.
  std::chrono::milliseconds ping_write_timeout{5000};
  // The reader's wait for the next message (pings sent by the daemon's
  // websocket layer do not count); longer silence ends the connection.
  std::chrono::milliseconds read_timeout{300000};
  // Between two pings; zero or less sends none.
  std::chrono::milliseconds ping_interval{30000};
  // The longest answer read. The daemon's answers are bounded only by its
  // search page size, and a longer one would end the connection and fail the
  // search on every try, so this is well above kDaemonMessageLimit.
  std::size_t read_limit = 4 << 20;
  // The daemon's secret (Endpoint::token), presented on every handshake,
  // redials included, as "Authorization: Bearer <token>". The daemon
  // refuses a handshake without it (HTTP 401).
  std::string token;
  // The daemon's process (Endpoint::pid). Every dial, redials included,
  // checks before its handshake that the port is still our own account's
  // and, when this is above zero, still this process's (see
  // platform::VerifyOwnListener): the daemon may have died since and its
  // port been taken by someone who must not see the token or a turn.
  int64_t daemon_pid = 0;
  // Finds the daemon again on every redial; its endpoint (address, token,
  // pid) replaces the one dialled before. Empty: redials go to the first
  // address with the first token.
  Locator locate;
  // A redial (locate, the handshake and the open) runs on a thread of the
  // client's own, bounded by this; the requests that wait for it wait only
  // within their own contexts.
  std::chrono::milliseconds redial_limit{30000};
  // Turns kept for a resend at most; when full, the oldest is dropped (the
  // oldest not being resent at the moment, which may still arrive), and
  // counted (Client::Lost).
  std::size_t outbox_limit = 256;
  // The resend thread's first wait; it doubles after each failed round, up
  // to resend_max_wait, and starts again from here once the outbox is empty.
  std::chrono::milliseconds resend_wait{1000};
  std::chrono::milliseconds resend_max_wait{15000};
};

class Client;

// Dials the daemon's websocket address (as EnsureRunning gives it), checks
// that the socket reaches our daemon (platform::VerifyOwnListener), starts
// the reader and ping threads and opens the topic (an "open" frame with
// topic and cwd). The connection outlives ctx. Errors: "URL and TopicID
// required" (empty url or topic; an empty cwd is allowed), "dial <url>:
// <cause>" (also for an address that is not ws:// on the loopback
// interface, which is never dialled), "open topic: <cause>" (the connection
// is then closed with status 1000).
errs::Result<std::unique_ptr<Client>> Connect(const kit::Context& ctx, std::string_view url,
                                              std::string_view topic, std::string_view cwd,
                                              ClientOptions options = {});
// The same for an endpoint as EnsureRunning gives it: its url, and its token
// in place of options.token.
errs::Result<std::unique_ptr<Client>> Connect(const kit::Context& ctx, const Endpoint& endpoint,
                                              std::string_view topic, std::string_view cwd,
                                              ClientOptions options = {});
// A client of the topic that is not connected yet: its first request (or
// StartConnecting) finds the daemon through options.locate and connects.
// Errors: "TopicID required" (empty topic), "a client without an address
// needs a locator" (no options.locate).
errs::Result<std::unique_ptr<Client>> NewClient(std::string_view topic, std::string_view cwd, ClientOptions options);

// Safe for concurrent use: any number of threads may index and search at
// once. Owns its connection's threads; destroying the client closes the
// connection (status 1000) and joins them.
// REQUIRES for destruction: no call of the client is in flight.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores one turn (an "index" frame, its user text cut by FitTurnToFrame)
  // and waits for "indexed"; then sends the kept turns, oldest first, while
  // they go through. Gives the number the turn was stored under: its own,
  // or, when the daemon says that number holds another turn of the session,
  // the next free one it names (a session resumed from a file whose last
  // saves failed numbers from what the file holds). A turn that was not
  // stored (no daemon found, the connection lost, the context ended before
  // the answer, the daemon could not store it now: kUnavailable) is kept for
  // a resend and the error returned all the same; one the daemon refused
  // (kRefused) is not. Errors: those of locate, those of the redial
  // ("reconnect dial <url>: <cause>", "reconnect open topic: <cause>"), the
  // write's error, "frame too large: <n> bytes (limit 32768)", "connection
  // closed" (lost while waiting, after the one retry), the context's error
  // unchanged, "mnemor error: <msg>", "unexpected response type <got> (want
  // indexed)".
  errs::Result<int64_t> IndexTurn(const kit::Context& ctx, const sessionproto::TurnRecord& turn);

  // Adds keywords to a turn stored or kept before (the same session, number
  // and texts, keywords filled): a turn still kept for a resend takes them
  // there and nothing is sent; otherwise an "index" frame of the turn
  // replaces the stored record. Never renumbered and never kept: the turn
  // itself is in the index, and a failed update only leaves it without
  // keywords. Errors as IndexTurn.
  errs::Status AddKeywords(const kit::Context& ctx, const sessionproto::TurnRecord& turn);

  // Connects on a thread of the client's own, within limit; requests made
  // meanwhile wait for it (within their contexts). Does nothing while
  // connected or connecting.
  void StartConnecting(std::chrono::milliseconds limit);

  // Turns kept for a resend, one being resent at the moment included.
  std::size_t Kept() const;
  // Of those, the turns whose record went out to a daemon that never
  // answered (it was stopped, or went while it had the record): the daemon
  // may hold them, or store them once it runs on.
  std::size_t Unanswered() const;

  // Kept turns the client has given up on since it was made: dropped to
  // make room in a full outbox, or refused by the daemon when resent.
  // Neither is sent again. (A turn refused on its first send is the
  // caller's to count: IndexTurn's error says so.)
  struct GivenUp {
    std::size_t dropped = 0;
    std::size_t refused = 0;
  };
  GivenUp Lost() const;
  // Hands the kept turns over, oldest first, and keeps none: a front end
  // that rebuilds its session on a new client passes them on with KeepAll.
  // A turn being resent at the moment is handed over too; should that send
  // still go through, the daemon gets the turn twice and keeps it once.
  std::vector<sessionproto::TurnRecord> TakeKept();
  // Keeps turns for a resend, as if they had failed here (the outbox's
  // bound applies).
  void KeepAll(std::vector<sessionproto::TurnRecord> turns);

  // Asks for one page of past turns (a "search" frame) and gives the answer's
  // result; an answer without one reads as page 1 of 1 without hits. Errors
  // as IndexTurn, with "want search_result".
  errs::Result<sessionproto::SearchResult> Search(const kit::Context& ctx,
                                                  const sessionproto::SearchQuery& query);

  // The turn numbers the topic holds for the session, ascending (a "turns"
  // frame, answered by "turns_held"). Errors as Search, with "want
  // turns_held"; a daemon that predates the question refuses it (kRefused,
  // "mnemor error: unknown message type: turns").
  errs::Result<std::vector<int64_t>> IndexedTurns(const kit::Context& ctx, std::string_view session_id);

  // Closes the current connection with status 1000. A later request dials
  // again. Never fails.
  void Close();

  // False while the current connection is known to be lost or closed, until
  // the next request has redialled.
  bool Connected() const { return !closed_; }

  // The address of the current (or last) daemon; empty before a first
  // connection through locate.
  std::string url() const;
  const std::string& topic() const { return topic_; }
  const std::string& cwd() const { return cwd_; }

 private:
  friend errs::Result<std::unique_ptr<Client>> Connect(const kit::Context&, std::string_view,
                                                       std::string_view, std::string_view, ClientOptions);
  friend errs::Result<std::unique_ptr<Client>> NewClient(std::string_view, std::string_view, ClientOptions);
  struct Link;
  struct Redial;
  using Reply = kit::Channel<sessionproto::Frame>;

  Client(Endpoint endpoint, std::string topic, std::string cwd, ClientOptions options);

  errs::Result<std::shared_ptr<Link>> Dial(const kit::Context& ctx, const Endpoint& endpoint);
  // One "index" request with its retry, given the next free number while
  // the daemon says the turn's is taken (turn changes with it); gives the
  // "indexed" answer, or why the turn is not stored.
  // *unanswered is set when a record went out and no answer came for it.
  errs::Result<sessionproto::Frame> SendTurn(const kit::Context& ctx, sessionproto::TurnRecord& turn,
                                             bool* unanswered = nullptr);
  // A kept turn. It stays in the outbox while it is being resent, so that
  // Kept counts it and TakeKept hands it over; seq finds it again after
  // the send, whatever came and went meanwhile.
  struct Outgoing {
    uint64_t seq = 0;
    sessionproto::TurnRecord turn;
    bool sending = false;  // a Flush is sending it now
    bool unanswered = false;  // a send of it went out and got no answer
  };

  // Keeps a turn for the resend thread, starting it when it is not running.
  void Keep(sessionproto::TurnRecord turn, bool unanswered = false);
  // Sends kept turns, oldest first, each removed only once the daemon has
  // taken or refused it, until none is left that no other Flush is sending
  // (true) or one does not go through (false; it stays where it was).
  bool Flush(const kit::Context& ctx);
  void ResendLoop();
  // Starts link's reader and pinger; without them the link is lost.
  void StartThreads(Link& link);
  // Sends "open" for the topic and waits for "opened".
  errs::Result<sessionproto::Frame> Open(const kit::Context& ctx, const std::shared_ptr<Link>& link);
  // The current connection; when it is lost, the redial in progress (one is
  // started when none is) is waited for, as long as ctx allows. A link is
  // given out only once its topic is open.
  errs::Result<std::shared_ptr<Link>> EnsureConnected(const kit::Context& ctx);
  // Runs redial on a thread of the client's own within limit; without a
  // thread, here, within limit and *ctx (none: it fails at once).
  void StartRedial(const std::shared_ptr<Redial>& redial, std::chrono::milliseconds limit, const kit::Context* ctx);
  // Finds the daemon, dials it and opens the topic, then makes the link
  // the current one and tells those who wait.
  void RunRedial(Redial& redial, const kit::Context& ctx);
  errs::Result<std::shared_ptr<Link>> Reconnect(const kit::Context& ctx);
  // A request with its one retry after a lost connection; each try sends
  // frame under a fresh id. An empty want takes an answer of any type.
  // *unanswered (when given) is set when a try's frame went out and no
  // answer came for it.
  errs::Result<sessionproto::Frame> DoRequest(const kit::Context& ctx, sessionproto::Frame frame, std::string_view want,
                                              bool* unanswered = nullptr);
  // Sends frame on link and gives the answer with its id, whatever its type;
  // *written (when given) is set once the frame went out, or may have (the
  // context ended while it was being written).
  errs::Result<sessionproto::Frame> Request(const kit::Context& ctx, const std::shared_ptr<Link>& link,
                                            const sessionproto::Frame& frame, bool* written = nullptr);
  errs::Status Write(const kit::Context& ctx, Link& link, const sessionproto::Frame& frame);
  void ReadLoop(Link& link);
  void PingLoop(Link& link);
  // Marks link lost, and the client with it when link is the current one.
  void MarkLost(Link& link);
  // Marks link lost and closes it (status 1011 with reason): the daemon
  // will not serve requests on it.
  void Abandon(Link& link, std::string_view reason);
  std::string NextID();

  const std::string topic_;
  const std::string cwd_;
  const ClientOptions options_;

  mutable std::mutex mu_;       // guards link_, endpoint_ and redial_ (and each redial's result)
  std::shared_ptr<Link> link_;  // the current connection, its topic open; replaced by a redial
  Endpoint endpoint_;           // the daemon dialled last; replaced by locate
  std::shared_ptr<Redial> redial_;   // the redial in progress; at most one
  std::atomic<bool> closed_{false};  // the current connection is lost or closed
  std::mutex pending_mu_;            // guards pending_
  std::map<std::string, std::shared_ptr<Reply>, std::less<>> pending_;
  std::atomic<uint64_t> seq_{0};
  mutable std::mutex outbox_mu_;  // guards outbox_, kept_seq_, lost_, dropped_sending_ and resending_
  std::deque<Outgoing> outbox_;
  uint64_t kept_seq_ = 0;
  GivenUp lost_;
  // Turns dropped from a full outbox while a Flush was sending them (it
  // counts them once it knows whether they arrived).
  std::vector<uint64_t> dropped_sending_;
  bool resending_ = false;  // the resend thread runs
  // Ends when the client is destroyed: the reader's and pinger's waits.
  kit::Context life_;
  kit::CancelFunc end_life_;
  // The redial (at most one at a time) and the resend thread; declared
  // last, so they are joined (in the destructor) before what they use goes.
  // Room for a redial and a resend thread each still leaving while the next
  // starts; with none free, a caller redials on its own thread.
  kit::TaskGroup chores_{kit::TaskGroup::Options{.limit = 4, .name = "mnemor client", .starter = {}}};
};

}  // namespace pelmo::sessionclient
