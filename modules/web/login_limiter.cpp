/*
 * Keeps a failure count and last failure time per address and per user; Wait turns them into the
 * longer of the two remaining locks, and Failed prunes the table before it adds to both.
 */
#include "modules/web/login_limiter.h"

#include <algorithm>

namespace web {

namespace {
constexpr int64_t FORGET_SECONDS = 3600;
}

int64_t LoginLimiter::WaitFor(const std::string& key, int64_t now) {
  const auto it = counts.find(key);
  if (it == counts.end() || it->second.failures < FREE_FAILURES) return 0;
  int64_t lock = BASE_LOCK_SECONDS;
  // Five failures give 30 s, seven give 120 s. Ten reach 960, cut to 900 below; stopping at the
  // cap also keeps a large count from overflowing `lock`.
  for (int i = FREE_FAILURES; i < it->second.failures && lock < MAX_LOCK_SECONDS; ++i) lock *= 2;
  lock = std::min(lock, MAX_LOCK_SECONDS);
  const int64_t until = it->second.last + lock;
  return until > now ? until - now : 0;
}

int64_t LoginLimiter::Wait(const std::string& address, const std::string& user, int64_t now) {
  qvm::MutexLock lock(&mu);
  return std::max(WaitFor("a:" + address, now), WaitFor("u:" + user, now));
}

void LoginLimiter::Add(const std::string& key, int64_t now) {
  Count& c = counts[key];
  ++c.failures;
  c.last = now;
}

void LoginLimiter::Failed(const std::string& address, const std::string& user, int64_t now) {
  qvm::MutexLock lock(&mu);
  for (auto it = counts.begin(); it != counts.end();)
    it = now - it->second.last > FORGET_SECONDS ? counts.erase(it) : std::next(it);
  // Leaves room for the two keys added below.
  while (counts.size() + 2 > MAX_KEYS) {
    auto stalest = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second.last < stalest->second.last) stalest = it;
    counts.erase(stalest);
  }
  Add("a:" + address, now);
  Add("u:" + user, now);
}

void LoginLimiter::Succeeded(const std::string& address) {
  qvm::MutexLock lock(&mu);
  counts.erase("a:" + address);
}

}  // namespace web
