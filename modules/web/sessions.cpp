/*
 * Creates, finds and ends logins in one in-memory map under `mu`. Expiry is fixed at creation and
 * Find does not extend it, so each `now` must come from the same clock.
 */
#include "modules/web/sessions.h"

#include <sys/random.h>

#include <cerrno>

namespace web {

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at `got`.
  while (got < bytes) {
    const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::optional<Session> Sessions::Create(const std::string& user, int64_t now) {
  Session s;
  s.id = RandomHex(32);
  s.csrf = RandomHex(32);
  if (s.id.empty() || s.csrf.empty()) return std::nullopt;
  s.user = user;
  s.expires = now + sessionLifetime;
  qvm::MutexLock lock(&mu);
  // Expired sessions go first, so a live one is evicted only when live ones alone fill the table.
  for (auto it = sessions.begin(); it != sessions.end();)
    it = it->second.expires <= now ? sessions.erase(it) : std::next(it);
  if (sessions.size() >= MAX_SESSIONS) {
    auto oldest = sessions.begin();
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
      if (it->second.expires < oldest->second.expires) oldest = it;
    sessions.erase(oldest);
  }
  sessions[s.id] = s;
  return s;
}

std::optional<Session> Sessions::Find(const std::string& id, int64_t now) {
  // 32 random bytes make 64 hex digits; other lengths are refused before the lock is taken.
  if (id.size() != 64) return std::nullopt;
  qvm::MutexLock lock(&mu);
  const auto it = sessions.find(id);
  if (it == sessions.end()) return std::nullopt;
  if (it->second.expires <= now) {
    sessions.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void Sessions::End(const std::string& id) {
  qvm::MutexLock lock(&mu);
  sessions.erase(id);
}

}  // namespace web
