/*
 * Tests Gate and its helpers on a manual clock, so no test waits real time. The tests cover
 * Retry-After parsing, the kWait table of verdicts and lines, kFail refusals that last only as
 * long as the pause, pacing per origin and a cancelled wait. Local time is set to UTC so that the
 * times in the said lines are fixed, and each gate's lines are collected in lines_.
 */
#include "net/gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/manual_clock.h"

namespace opds::http {
namespace {

using namespace std::chrono_literals;
using opds::testing::ManualClock;

constexpr std::time_t kWallStart = 1797422400;  // Wed, 16 Dec 2026 12:00:00 GMT

// A clock at kWallStart whose waits pass at once unless told otherwise.
std::shared_ptr<ManualClock> NewClock(
    ManualClock::WaitMode mode = ManualClock::WaitMode::kSkipped) {
  // In kSkipped mode a wait returns at once, moving the clock forward and recording the wait, as
  // the pacing test relies on.
  auto clock = std::make_shared<ManualClock>(mode);
  // The wall clock starts at kWallStart so that dates in Retry-After values give fixed pauses.
  clock->SetWall(kWallStart);
  return clock;
}

// Local time is UTC here, so that the times in the lines are fixed.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets TZ for the whole process; tzset makes localtime_r in ClockText use it.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::shared_ptr<Gate> NewGate(OnRefusal on_refusal, std::chrono::milliseconds gap = 0ms,
                                bool pace_all = false) {
    GateOptions options;
    options.gap = gap;
    options.pace_all = pace_all;
    options.on_refusal = on_refusal;
    // The gate takes whatever clock_ holds at the call, so a test that replaces clock_ must call
    // NewGate afterwards.
    options.clk = clock_;
    // The lambda captures this, so a gate must not outlive its fixture.
    options.say = [this](const std::string& line) { lines_.push_back(line); };
    return std::make_shared<Gate>(options);
  }

  std::shared_ptr<ManualClock> clock_ = NewClock();
  std::vector<std::string> lines_;
  ContextPtr ctx_ = Context::Background();
};

// Date values are measured from kWallStart, so a date thirty seconds after it gives 30 and one a
// day before it gives 0. "-5" and "1.5" are neither all digits nor dates.
TEST_F(GateTest, RetryAfterInSecondsOrAsAnHttpDate) {
  const std::time_t now = kWallStart;
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  } cases[] = {
      {"1", 1},
      {" 120 ", 120},
      {"0", 0},
      {"Wed, 16 Dec 2026 12:00:30 GMT", 30},
      {"Wednesday, 16-Dec-26 12:01:00 GMT", 60},
      {"Wed Dec 16 13:00:00 2026", 3600},
      {"Tue, 15 Dec 2026 12:00:00 GMT", 0},  // already past
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

// Traced through the table: Retry-After 1 is asked again with 0 or 1 waits but not with 2. A 60 s
// pause is asked again and a 61 s one is not. Without Retry-After, exactly one 5 s wait is
// allowed.
TEST_F(GateTest, ASyncWaitsTwiceAtMostAMinuteEachThenLeavesTheServerAlone) {
  const std::string o = "https://books.test:443";
  struct Case {
    const char* name;
    const char* retry_after;
    int waits;
    bool ask_again;
    int64_t seconds;
    std::string line;
  } cases[] = {
      {"first refusal", "1", 0, true, 1, "  " + o + ": the server asks to wait 1 s"},
      {"second refusal", "1", 1, true, 1, "  " + o + ": the server asks to wait 1 s"},
      {"third refusal", "1", 2, false, 1,
       "  " + o +
           ": still refused after waiting; not asked again in this run (the server asks to wait "
           "until 12:00:01)"},
      {"a minute", "60", 0, true, 60, "  " + o + ": the server asks to wait 60 s"},
      {"over a minute", "61", 0, false, 61,
       "  " + o + ": the server asks to wait 61 s, until 12:01:01; not asked again in this run"},
      {"an hour", "3600", 0, false, 3600,
       "  " + o + ": the server asks to wait 3600 s, until 13:00:00; not asked again in this run"},
      {"a date", "Wed, 16 Dec 2026 12:00:20 GMT", 0, true, 20,
       "  " + o + ": the server asks to wait 20 s"},
      {"no Retry-After", "", 0, true, 5, "  " + o + ": the server asks to wait 5 s"},
      {"no Retry-After again", "", 1, false, 5,
       "  " + o +
           ": still refused after waiting; not asked again in this run (the server asks to wait "
           "until 12:00:05)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // The clock is replaced before NewGate so that each case's gate reads a fresh clock and no
    // pause carries over from the previous case.
    clock_ = NewClock();
    auto gate = NewGate(OnRefusal::kWait);
    Verdict v = gate->Judge(o, Refusal{429, c.retry_after, c.waits});
    EXPECT_EQ(v.ask_again, c.ask_again);
    EXPECT_EQ(v.seconds, c.seconds);
    // until is counted from the clock's Now, so the difference equals the pause exactly.
    EXPECT_EQ(v.until - clock_->Now(), std::chrono::seconds(c.seconds));
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    EXPECT_EQ(gate->Abandoned(o), !c.ask_again);
    // Enter passes in the asked-again cases because the skipped wait moves the clock past the
    // pause. In the others the origin is abandoned and Enter fails at once.
    Status entered = gate->Enter(ctx_, o);
    if (c.ask_again) {
      // The next request waits out the pause (had the caller not).
      ASSERT_TRUE(entered) << entered.error().message();
    } else {
      ASSERT_FALSE(entered);
      EXPECT_EQ(entered.error().message().rfind("not asked again in this run (the server asks "
                                                "to wait until ",
                                                0),
                0u)
          << entered.error().message();
      // An abandoned origin reports a time from BlockedUntil however much time has passed.
      EXPECT_TRUE(gate->BlockedUntil(o));
    }
    // Other servers are not concerned.
    EXPECT_TRUE(gate->Enter(ctx_, "https://other.test:443"));
  }
}

// kFail records a stated pause without saying a line, and Enter then fails at once with the
// seconds left: 30 minus the 10 advanced gives 20.
TEST_F(GateTest, TheBrowserIsRefusedAtOnceUntilThePauseEnds) {
  const std::string o = "http://127.0.0.1:8080";
  auto gate = NewGate(OnRefusal::kFail);
  Verdict v = gate->Judge(o, Refusal{503, "30", 0});
  EXPECT_FALSE(v.ask_again);
  EXPECT_TRUE(v.stated);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(gate->BlockedUntil(o), clock_->Now() + 30s);
  clock_->Advance(10s);
  Status refused = gate->Enter(ctx_, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the server asks to wait 20 s more");
  // kFail never waits, so the clock records no wait.
  EXPECT_TRUE(clock_->Waits().empty());
  clock_->Advance(20s);
  // At exactly thirty seconds the pause counts as over.
  EXPECT_FALSE(gate->BlockedUntil(o));
  EXPECT_TRUE(gate->Enter(ctx_, o));
  EXPECT_FALSE(gate->Abandoned(o));

  // Without a time named, nothing is held back.
  gate->Judge(o, Refusal{503, "", 0});
  // kFail without a stated time returns before anything is recorded, so the origin stays open.
  EXPECT_FALSE(gate->BlockedUntil(o));
  EXPECT_TRUE(gate->Enter(ctx_, o));
}

// With pace_all every Enter is paced. The first Enter to a has no earlier start, so only the
// second and third wait, 300 ms each, while b keeps its own state and never waits.
TEST_F(GateTest, PacedRequestsStartAGapApartPerServer) {
  auto gate = NewGate(OnRefusal::kWait, 300ms, /*pace_all=*/true);
  const std::string a = "http://a.test:80", b = "http://b.test:80";
  std::vector<Clock::time_point> starts;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(gate->Enter(ctx_, a));
    starts.push_back(clock_->Now());
    ASSERT_TRUE(gate->Enter(ctx_, b));  // another server: no wait of its own
  }
  EXPECT_GE(starts[1] - starts[0], 300ms);
  EXPECT_GE(starts[2] - starts[1], 300ms);
  EXPECT_EQ(clock_->Waits(), (std::vector<std::chrono::milliseconds>{300ms, 300ms}));

  // Unpaced requests (the browser's foreground) go at once but count as
  // starts; background work waits a gap after them.
  auto browser = NewGate(OnRefusal::kFail, 300ms);
  ASSERT_TRUE(browser->Enter(ctx_, a));
  ASSERT_TRUE(browser->Enter(ctx_, a));
  Clock::time_point before = clock_->Now();
  ASSERT_TRUE(browser->Pace(ctx_, a));
  EXPECT_EQ(clock_->Now() - before, 300ms);
}

TEST_F(GateTest, ASignalEndsAWait) {
  // In kUntilAdvanced mode a wait lasts until the clock is moved, so only the cancelled context
  // can end it.
  clock_ = NewClock(ManualClock::WaitMode::kUntilAdvanced);
  auto gate = NewGate(OnRefusal::kWait);
  auto [ctx, cancel] = WithCancel(ctx_);
  // A stated 30 s pause on the first refusal is within kMaxWaitSeconds, so ask_again is true and
  // Wait has a time to wait for.
  Verdict v = gate->Judge("http://a.test:80", Refusal{429, "30", 0});
  ASSERT_TRUE(v.ask_again);
  // Cancelling before Wait shows that an already-done context ends the wait with its cancellation
  // error.
  cancel();
  Status waited = gate->Wait(ctx, v);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsCanceled(waited.error()));
}

}  // namespace
}  // namespace opds::http
