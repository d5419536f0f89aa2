#pragma once

// The politeness of the process's HTTP clients towards each server (origin):
// the least time between the starts of two requests, and the pause a server
// asks for with a 429 or 503 answer. One Gate is shared by every client of
// the process (http::Options::gate), so that the catalog client, the
// download client and the browser's background work see one state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace opds::http {

// The pause a Retry-After value asks for, in whole seconds from `now`
// (delay-seconds, or an HTTP date); nullopt when the value says neither. A
// date in the past asks for 0.
std::optional<int64_t> ParseRetryAfter(std::string_view value, std::time_t now);

// What a client does when a server refuses with 429 or 503.
enum class OnRefusal {
  // Report it at once (the browser: the user sees the wait and decides).
  kFail,
  // Wait as asked and ask again (the sync): at most kMaxWaitSeconds per
  // wait and two waits per request (one of kDefaultWaitSeconds when the
  // answer says nothing); past that the server is not asked again in this
  // run.
  kWait,
};

inline constexpr int64_t kMaxWaitSeconds = 60;
inline constexpr int64_t kDefaultWaitSeconds = 5;

struct GateOptions {
  // The least time between the starts of two paced requests to one origin.
  std::chrono::milliseconds gap{0};
  // Pace every request (the sync); else only those that ask (Gate::Pace,
  // the browser's background work).
  bool pace_all = false;
  OnRefusal on_refusal = OnRefusal::kFail;
  // Receives the lines that say what the gate does (a wait, a server left
  // alone); may be empty.
  std::function<void(const std::string& line)> say;
  // Where the gate's time comes from (tests give a manual clock, so that no
  // test waits real seconds); null: SystemClock().
  std::shared_ptr<TimeSource> clk;
};

// A server's refusal as the gate judges it.
struct Refusal {
  int status = 0;           // 429 or 503
  std::string retry_after;  // the Retry-After value, "" when none
  int waits = 0;            // waits already spent on this request
};

// What to do about a refusal: wait until `until` and ask again, or not.
struct Verdict {
  bool ask_again = false;
  Clock::time_point until{};
  int64_t seconds = 0;  // the pause the server asked for (or the default)
  bool stated = false;  // the answer named the pause (Retry-After)
};

class Gate {
 public:
  explicit Gate(GateOptions options);

  // Called before each request (each hop of a redirect chain) to origin:
  // waits for the gap when the request is paced (pace_all), and for the
  // end of a pause the server asked for when refusals are waited out;
  // then counts the request as started. Fails without waiting when the
  // origin is not to be asked again in this run, or (kFail) while it asked
  // to be left alone; and with ctx's error when ctx ends a wait.
  [[nodiscard]] Status Enter(const ContextPtr& ctx, const std::string& origin);
  // Waits until a paced request to origin may start, and counts it as
  // started: for work the user does not wait for, whatever pace_all says.
  [[nodiscard]] Status Pace(const ContextPtr& ctx, const std::string& origin);
  // Called when a response head from origin arrives: the gap counts from
  // then on as well, since the server may have seen the request later than
  // Enter let it go (a new connection, a TLS handshake).
  void Answered(const std::string& origin);
  // Judges a 429 or 503 answer from origin: records the pause it asks for
  // and says whether the request is to be sent again after it (kWait, with a
  // line saying so). A request not sent again leaves the origin alone for
  // the rest of the run (kWait, with a line saying so) or until the pause
  // ends (kFail).
  Verdict Judge(const std::string& origin, const Refusal& refusal);
  // Waits until v.until; ctx's error when ctx is done first.
  [[nodiscard]] Status Wait(const ContextPtr& ctx, const Verdict& v);

  // Until when origin asked to be left alone; nullopt when it did not, or
  // that time has passed. The browser starts no background work for it
  // before then.
  std::optional<Clock::time_point> BlockedUntil(const std::string& origin);
  // Whether origin is not asked again in this run.
  bool Abandoned(const std::string& origin);
  // Whether any origin is: a check cheaper than working out an origin.
  bool AnyAbandoned() const { return any_abandoned_.load(std::memory_order_relaxed); }

  const GateOptions& options() const { return options_; }

 private:
  struct State {
    std::optional<Clock::time_point> last_start;
    Clock::time_point blocked_until{};
    std::time_t back_at = 0;  // blocked_until on the wall clock
    bool abandoned = false;
  };
  Status enter(const ContextPtr& ctx, const std::string& origin, bool paced);
  std::time_t wallNow() const;
  Error refusedError(const State& s, Clock::time_point now) const;
  void say(const std::string& line) const;

  GateOptions options_;
  std::atomic<bool> any_abandoned_{false};
  std::mutex mu_;
  std::map<std::string, State> origins_;  // guarded by mu_
};

// The local time of day a server asked to be asked again ("15:04:05"), with
// the date when it is not today.
std::string ClockText(std::time_t at, std::time_t now);

}  // namespace opds::http
