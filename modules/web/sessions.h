// Logged-in sessions: a random id (32 bytes from getrandom, in hex) that
// the browser keeps in an HttpOnly, SameSite=Strict cookie, the user, a
// CSRF token of its own (sent back in the X-CSRF-Token header or the form's
// "csrf" field of every state-changing request) and an expiry. At most
// MAX_SESSIONS live; a new login past that ends the oldest. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "modules/common/sync.h"

namespace web {

struct Session {
  std::string id, user, csrf;
  int64_t expires = 0;  // seconds on the monotonic clock
};

// 2 * `bytes` hex digits from getrandom; "" when the kernel gives none.
std::string RandomHex(size_t bytes);

class Sessions {
 public:
  static constexpr size_t MAX_SESSIONS = 1024;

  explicit Sessions(int64_t lifetimeSeconds) : sessionLifetime(lifetimeSeconds) {}
  int64_t lifetime() const { return sessionLifetime; }
  // A new session for `user`, or nullopt when no random id could be had.
  std::optional<Session> Create(const std::string& user, int64_t now) EXCLUDES(mu);
  // The live session of `id`, or nullopt (unknown or expired).
  std::optional<Session> Find(const std::string& id, int64_t now) EXCLUDES(mu);
  void End(const std::string& id) EXCLUDES(mu);

 private:
  const int64_t sessionLifetime;
  qvm::Mutex mu;
  std::map<std::string, Session> sessions GUARDED_BY(mu);  // by id
};

}  // namespace web
