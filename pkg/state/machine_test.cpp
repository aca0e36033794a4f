/*
 * Checks the words, the transition table and the Machine class against a second copy of the table
 * written in words. NextWord drives the pure Next through the parse functions, with words outside
 * the vocabulary too. The Machine tests walk a fresh machine along kPathTo to each state, send it
 * each event and compare the outcome with kAllowed. Others cover listener order and reading the
 * state from a second thread while it changes.
 */
#include "pkg/state/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace pelmo::state {
namespace {

// This list and the next are kept by hand; the loops below cover only the words they hold.
const std::vector<std::string> kAllStates = {"INIT", "IDLE", "RUNNING", "WAIT_USER", "USER_INTERRUPT",
                                             "ERROR", "SHUTDOWN"};
const std::vector<std::string> kAllEvents = {"boot", "user_input", "loop_done", "need_confirm",
                                             "hard_stop", "error", "resume", "shutdown"};

// The whole table, written out independently of the implementation.
const std::map<std::pair<std::string, std::string>, std::string> kAllowed = {
    {{"INIT", "boot"}, "IDLE"},
    {{"INIT", "error"}, "ERROR"},
    {{"INIT", "user_input"}, "RUNNING"},
    {{"IDLE", "user_input"}, "RUNNING"},
    {{"IDLE", "shutdown"}, "SHUTDOWN"},
    {{"RUNNING", "loop_done"}, "IDLE"},
    {{"RUNNING", "need_confirm"}, "WAIT_USER"},
    {{"RUNNING", "hard_stop"}, "USER_INTERRUPT"},
    {{"RUNNING", "error"}, "ERROR"},
    {{"RUNNING", "shutdown"}, "SHUTDOWN"},
    {{"WAIT_USER", "user_input"}, "RUNNING"},
    {{"WAIT_USER", "resume"}, "RUNNING"},
    {{"WAIT_USER", "shutdown"}, "SHUTDOWN"},
    {{"USER_INTERRUPT", "resume"}, "RUNNING"},
    {{"USER_INTERRUPT", "shutdown"}, "SHUTDOWN"},
    {{"ERROR", "resume"}, "RUNNING"},
    {{"ERROR", "shutdown"}, "SHUTDOWN"},
};

// Events that bring a fresh machine into each state.
const std::map<std::string, std::vector<std::string>> kPathTo = {
    {"INIT", {}},
    {"IDLE", {"boot"}},
    {"RUNNING", {"boot", "user_input"}},
    {"WAIT_USER", {"user_input", "need_confirm"}},
    {"USER_INTERRUPT", {"user_input", "hard_stop"}},
    {"ERROR", {"error"}},
    {"SHUTDOWN", {"boot", "shutdown"}},
};

// Words in, words out: the table is checked through the edge conversions,
// so a misspelt word or a wrong move both show.
std::optional<std::string> NextWord(const std::string& s, const std::string& e) {
  // An unknown word and a refused move both give nullopt here; the round-trip test is what shows
  // that each listed word does parse.
  auto state = ParseState(s);
  auto event = ParseEvent(e);
  if (!state || !event) return std::nullopt;
  auto to = Next(*state, *event);
  if (!to) return std::nullopt;
  return std::string(ToString(*to));
}

// value() throws on an unknown word, so a typo in a test table fails the test instead of picking
// some state.
State S(const std::string& word) { return ParseState(word).value(); }
Event E(const std::string& word) { return ParseEvent(word).value(); }

TEST(Words, RoundTripAndRefuseOtherSpellings) {
  for (const auto& w : kAllStates) {
    ASSERT_TRUE(ParseState(w).has_value()) << w;
    EXPECT_EQ(ToString(*ParseState(w)), w);
  }
  for (const auto& w : kAllEvents) {
    ASSERT_TRUE(ParseEvent(w).has_value()) << w;
    EXPECT_EQ(ToString(*ParseEvent(w)), w);
  }
  // "boot" here and "IDLE" in the next line are valid words of the other enum, so the two
  // vocabularies must stay apart; the padded words show that spaces are not trimmed.
  for (const char* w : {"", "idle", "Idle", " IDLE", "IDLE ", "boot", "BOGUS"}) EXPECT_FALSE(ParseState(w)) << w;
  for (const char* w : {"", "BOOT", "Boot", "boot ", "loop-done", "IDLE"}) EXPECT_FALSE(ParseEvent(w)) << w;
}

TEST(Next, EveryPairOfTheVocabularyAndBeyond) {
  std::vector<std::string> states = kAllStates, events = kAllEvents;
  // With the extra words there are 10 states and 11 events, so 110 pairs, of which the 17 in
  // kAllowed must move and the other 93 must be refused.
  states.insert(states.end(), {"BOGUS", "", "idle"});
  events.insert(events.end(), {"bogus", "", "BOOT"});
  for (const auto& s : states) {
    for (const auto& e : events) {
      SCOPED_TRACE(s + " + " + e);
      const auto it = kAllowed.find({s, e});
      const auto got = NextWord(s, e);
      if (it == kAllowed.end()) {
        // The message is evaluated only when the check fails, which is when got holds a value to
        // dereference.
        EXPECT_FALSE(got.has_value()) << *got;
      } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, it->second);
      }
    }
  }
}

TEST(Machine, MovesExactlyByTheTable) {
  for (const auto& s : kAllStates) {
    for (const auto& e : kAllEvents) {
      SCOPED_TRACE(s + " + " + e);
      Machine m;
      // For WAIT_USER, user_input takes INIT straight to RUNNING and need_confirm then leads to
      // WAIT_USER.
      for (const auto& step : kPathTo.at(s)) ASSERT_TRUE(m.Transition(E(step)).second) << step;
      ASSERT_EQ(m.Current(), S(s));
      int calls = 0;
      // Added after the path steps, so calls counts only the transition under test.
      m.AddListener([&](State from, State to, Event ev) {
        ++calls;
        EXPECT_EQ(from, S(s));
        EXPECT_EQ(ev, E(e));
        EXPECT_EQ(to, m.Current());  // the new state is stored before listeners run
      });
      const auto [got, ok] = m.Transition(E(e));
      const auto it = kAllowed.find({s, e});
      // A refused pair keeps the state: IDLE with loop_done must return IDLE and false, with no
      // listener call.
      const std::string want = it == kAllowed.end() ? s : it->second;
      EXPECT_EQ(ok, it != kAllowed.end());
      EXPECT_EQ(ToString(got), want);
      EXPECT_EQ(ToString(m.Current()), want);
      EXPECT_EQ(calls, ok ? 1 : 0);
    }
  }
}

TEST(Machine, ListenersRunInOrder) {
  Machine m;
  std::vector<std::string> log;
  m.AddListener([&](State from, State to, Event ev) {
    log.push_back("1:" + std::string(ToString(from)) + ">" + std::string(ToString(to)) + ":" +
                  std::string(ToString(ev)));
  });
  m.AddListener([&](State, State to, Event) { log.push_back("2:" + std::string(ToString(to))); });
  m.Transition(Event::kBoot);
  m.Transition(Event::kLoopDone);  // refused
  m.Transition(Event::kUserInput);
  EXPECT_EQ(log, (std::vector<std::string>{"1:INIT>IDLE:boot", "2:IDLE", "1:IDLE>RUNNING:user_input", "2:RUNNING"}));
}

TEST(Machine, CurrentIsSafeDuringTransitions) {
  Machine m;
  // Leaves INIT before the reader starts, since the reader accepts only IDLE and RUNNING.
  m.Transition(Event::kBoot);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const State s = m.Current();
      // A failed ASSERT returns from the lambda only, so the reader ends and the join below still
      // completes.
      ASSERT_TRUE(s == State::kIdle || s == State::kRunning) << ToString(s);
    }
  });
  // Each round goes from IDLE to RUNNING and back, so the machine ends in IDLE. Only this thread
  // sends events, as Transition requires.
  for (int i = 0; i < 2000; ++i) {
    m.Transition(Event::kUserInput);
    m.Transition(Event::kLoopDone);
  }
  // Must come before the join, or the reader would loop forever.
  done = true;
  reader.join();
  EXPECT_EQ(m.Current(), State::kIdle);
}

}  // namespace
}  // namespace pelmo::state
