// Failed logins, counted per client address and per user name. After
// FREE_FAILURES failures a key is locked: every attempt with it is refused
// unchecked (429) until BASE_LOCK_SECONDS, doubled for each further
// failure up to MAX_LOCK_SECONDS, have passed since its last failure. A
// success clears the address's count. Keys without a failure for an hour
// are forgotten; at most MAX_KEYS are kept (the stalest go first). Times
// are seconds on the monotonic clock, given by the caller. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "modules/common/sync.h"

namespace web {

class LoginLimiter {
 public:
  static constexpr int FREE_FAILURES = 5;
  static constexpr int64_t BASE_LOCK_SECONDS = 30;
  static constexpr int64_t MAX_LOCK_SECONDS = 900;
  static constexpr size_t MAX_KEYS = 4096;

  // 0 when an attempt from `address` for `user` may be checked now, else
  // the seconds until it may.
  int64_t Wait(const std::string& address, const std::string& user, int64_t now) EXCLUDES(mu);
  void Failed(const std::string& address, const std::string& user, int64_t now) EXCLUDES(mu);
  void Succeeded(const std::string& address) EXCLUDES(mu);

 private:
  struct Count {
    int failures = 0;
    int64_t last = 0;
  };
  int64_t WaitFor(const std::string& key, int64_t now) REQUIRES(mu);
  void Add(const std::string& key, int64_t now) REQUIRES(mu);

  qvm::Mutex mu;
  std::map<std::string, Count> counts GUARDED_BY(mu);  // "a:ADDRESS", "u:USER"
};

}  // namespace web
