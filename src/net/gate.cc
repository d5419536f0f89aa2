/*
 * Keeps one state per origin, under one mutex, for pacing and for the pauses a server asks for.
 * Enter or Pace runs before a request: it reserves the request's start time under the lock and
 * waits for it outside the lock. Answered moves that start later when a response head arrives.
 * Judge turns a 429 or 503 into a Verdict, recording the pause and possibly abandoning the origin,
 * and Wait sleeps until the verdict's time. BlockedUntil and Abandoned read the same state for
 * callers deciding whether to try at all.
 */
#include "net/gate.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace opds::http {
namespace {

// Example: 19.2 s left gives 20, and 0 is given only once the time has come.
int64_t SecondsUntil(Clock::time_point until, Clock::time_point now) {
  if (until <= now) return 0;
  // Rounded up: "1 s more" until the very end.
  return std::chrono::ceil<std::chrono::seconds>(until - now).count();
}

}  // namespace

std::optional<int64_t> ParseRetryAfter(std::string_view value, std::time_t now) {
  value = TrimSpace(value);
  if (value.empty()) return std::nullopt;
  // Only values made entirely of digits count as delay-seconds, so "-5" and "1.5" go on to the
  // date parser instead.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Absurdly long numbers are a long wait all the same.
    if (value.size() > 12) return int64_t{999999999999};
    return ParseInt64(value);
  }
  std::string text(value);
  // curl_getdate returns -1 for text it cannot read as a date.
  time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // A date already past gives 0 rather than a negative wait.
  return std::max<int64_t>(0, static_cast<int64_t>(at) - static_cast<int64_t>(now));
}

std::string ClockText(std::time_t at, std::time_t now) {
  std::tm when{}, today{};
  localtime_r(&at, &when);
  localtime_r(&now, &today);
  char buf[64];
  // The same year and day of the year means today in local time, so only the time of day is shown.
  const char* format = when.tm_year == today.tm_year && when.tm_yday == today.tm_yday
                           ? "%H:%M:%S"
                           : "%Y-%m-%d %H:%M:%S";
  std::strftime(buf, sizeof buf, format, &when);
  return buf;
}

Gate::Gate(GateOptions options) : options_(std::move(options)) {
  // Without a given clock the system clock is used, so options_.clk is never null after
  // construction.
  if (!options_.clk) options_.clk = SystemClock();
}

std::time_t Gate::wallNow() const {
  // Wall time in microseconds is cut down to whole seconds.
  return static_cast<std::time_t>(options_.clk->WallNowUs() / 1000000);
}

void Gate::say(const std::string& line) const {
  if (options_.say) options_.say(line);
}

Error Gate::refusedError(const State& s, Clock::time_point now) const {
  std::time_t wall = wallNow();
  // An abandoned origin names the wall time at which it may be asked again; a merely blocked one
  // names the seconds left.
  if (s.abandoned) {
    return Error(Sprintf("not asked again in this run (the server asks to wait until %s)",
                         ClockText(s.back_at, wall)));
  }
  return Error(Sprintf("the server asks to wait %d s more", SecondsUntil(s.blocked_until, now)));
}

Status Gate::Enter(const ContextPtr& ctx, const std::string& origin) {
  return enter(ctx, origin, options_.pace_all);
}

Status Gate::Pace(const ContextPtr& ctx, const std::string& origin) {
  return enter(ctx, origin, true);
}

Status Gate::enter(const ContextPtr& ctx, const std::string& origin, bool paced) {
  Clock::time_point start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // operator[] creates an empty state for an origin seen for the first time.
    State& s = origins_[origin];
    Clock::time_point now = options_.clk->Now();
    // Abandonment fails the request in both modes, without waiting.
    if (s.abandoned) return Unexpected(refusedError(s, now));
    start = now;
    if (s.blocked_until > now) {
      if (options_.on_refusal == OnRefusal::kFail) return Unexpected(refusedError(s, now));
      // In kWait the start moves to the end of the pause instead of failing.
      start = s.blocked_until;
    }
    if (paced && s.last_start && options_.gap.count() > 0) {
      // Example: with a 300 ms gap and the last start at t, the start is no earlier than t+300 ms.
      start = std::max(start, *s.last_start + options_.gap);
    }
    // Claimed before the wait, so that paced requests waiting side by side
    // each get a start of their own.
    s.last_start = std::max(start, s.last_start.value_or(start));
    // The start is recorded even for unpaced requests, so a later Pace waits a gap after them. A
    // start no later than now returns at once.
    if (start <= now) return Ok();
  }
  // The wait happens outside the lock, so other origins and other requests are not held up.
  return options_.clk->WaitUntil(ctx, start);
}

void Gate::Answered(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mu_);
  State& s = origins_[origin];
  Clock::time_point now = options_.clk->Now();
  // This only moves last_start forward; a start already reserved further ahead is kept.
  s.last_start = std::max(now, s.last_start.value_or(now));
}

Verdict Gate::Judge(const std::string& origin, const Refusal& refusal) {
  Clock::time_point now = options_.clk->Now();
  std::time_t wall = wallNow();
  std::optional<int64_t> asked = ParseRetryAfter(refusal.retry_after, wall);
  Verdict v;
  // Without a Retry-After value kDefaultWaitSeconds is used, and stated records which of the two
  // cases applied.
  v.seconds = asked.value_or(kDefaultWaitSeconds);
  v.stated = asked.has_value();
  const bool wait = options_.on_refusal == OnRefusal::kWait;
  // A server that names no time is left alone only by a sync's wait.
  if (!asked && !wait) return v;
  // Kept within what a time point holds.
  int64_t seconds = std::min<int64_t>(v.seconds, int64_t{100} * 365 * 24 * 3600);
  v.until = now + std::chrono::seconds(seconds);
  // A request is sent again only in kWait, only for a pause of at most kMaxWaitSeconds, and only
  // while it has waited fewer than two times with a stated pause, or not yet at all without one.
  // Example: Retry-After 1 with waits 2 gives false, and no Retry-After with waits 1 gives false.
  v.ask_again = wait && seconds <= kMaxWaitSeconds && refusal.waits < (asked ? 2 : 1);
  std::string host = origin;
  {
    std::lock_guard<std::mutex> lock(mu_);
    State& s = origins_[origin];
    // The later of the two ends is kept, so a shorter pause never cuts a longer one short.
    s.blocked_until = std::max(s.blocked_until, v.until);
    s.back_at = wall + static_cast<std::time_t>(seconds);
    if (wait && !v.ask_again) {
      s.abandoned = true;
      // The flag is only ever set to true, so the relaxed read in AnyAbandoned never sees it go
      // back.
      any_abandoned_.store(true, std::memory_order_relaxed);
    }
  }
  // In kFail no line is said; the pause is only recorded.
  if (!wait) return v;
  // The lines are said after the lock is released, and they use the capped seconds rather than
  // v.seconds.
  if (v.ask_again) {
    say(Sprintf("  %s: the server asks to wait %d s", host, seconds));
  } else if (refusal.waits > 0) {
    say(
        Sprintf("  %s: still refused after waiting; not asked again in this run (the server "
                "asks to wait until %s)",
                host, ClockText(wall + static_cast<std::time_t>(seconds), wall)));
  } else {
    say(Sprintf("  %s: the server asks to wait %d s, until %s; not asked again in this run", host,
                seconds, ClockText(wall + static_cast<std::time_t>(seconds), wall)));
  }
  return v;
}

Status Gate::Wait(const ContextPtr& ctx, const Verdict& v) {
  return options_.clk->WaitUntil(ctx, v.until);
}

std::optional<Clock::time_point> Gate::BlockedUntil(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = origins_.find(origin);
  if (it == origins_.end()) return std::nullopt;
  // An abandoned origin reports the largest time point, as if blocked for good.
  if (it->second.abandoned) return Clock::time_point::max();
  // A pause whose end equals now counts as over.
  if (it->second.blocked_until <= options_.clk->Now()) return std::nullopt;
  return it->second.blocked_until;
}

bool Gate::Abandoned(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = origins_.find(origin);
  return it != origins_.end() && it->second.abandoned;
}

}  // namespace opds::http
