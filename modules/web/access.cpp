/*
 * Turns a cookie, Basic credentials or a login form into an Identity. Identify looks for a live
 * session first and falls back to Check; Login uses the same Check and then replaces its BASIC
 * result with a new session. Check asks the limiter before it looks at the password and reports
 * the outcome back, so both ways in share one limiter.
 */
#include "modules/web/access.h"

#include <ctime>

#include "modules/web/module_log.h"

namespace web {

namespace {

// RFC 4648 base64; nullopt for anything else.
std::optional<std::string> Base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Four characters carry three bytes, so padded base64 has a length divisible by four. The cap
  // bounds the work spent on a client's header; empty input decodes to an empty string.
  if (in.size() % 4 != 0 || in.size() > 4096) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Padding counts only in the last two places of the last group, and nothing but '=' may
      // follow it: "QQ==" gives "A", "QQ=A" is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    const uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

int64_t MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

std::string CookieValue(const char* header, const std::string& name) {
  if (header == nullptr) return "";
  const std::string h = header;
  size_t at = 0;
  while (at < h.size()) {
    while (at < h.size() && (h[at] == ' ' || h[at] == ';')) ++at;
    // For the last pair find gives npos, which min turns into the end of the header.
    const size_t end = std::min(h.find(';', at), h.size());
    const std::string pair = h.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    at = end;
  }
  return "";
}

std::string LoggableName(const std::string& name) {
  std::string out;
  // The single quote is replaced too, since the log lines put the name between single quotes.
  for (unsigned char c : name.substr(0, 64)) out += (c >= 0x20 && c < 0x7f && c != '\'') ? c : '?';
  return out;
}

Identity Access::Check(const std::string& address, const std::string& user,
                       const std::string& password, const char* how) {
  Identity id;
  const int64_t now = MonotonicSeconds();
  // While the wait lasts, the password is not checked and no further failure is counted.
  if (const int64_t wait = limiter.Wait(address, user, now); wait > 0) {
    id.kind = Identity::LIMITED;
    id.retryAfter = wait;
    Log(QV_LOG_WARNING,
        "%s login for user '%s' from %s refused unchecked: too many failures, "
        "%lld s to wait",
        how, LoggableName(user).c_str(), address.c_str(), static_cast<long long>(wait));
    return id;
  }
  if (!users.Check(user, password)) {
    limiter.Failed(address, user, now);
    Log(QV_LOG_WARNING, "failed %s login for user '%s' from %s", how, LoggableName(user).c_str(),
        address.c_str());
    return id;
  }
  limiter.Succeeded(address);
  id.kind = Identity::BASIC;
  id.user = user;
  return id;
}

Identity Access::Identify(const Credentials& c) {
  const std::string sid = CookieValue(c.cookie, SESSION_COOKIE);
  if (!sid.empty()) {
    if (auto s = sessions.Find(sid, MonotonicSeconds())) {
      Identity id;
      id.kind = Identity::SESSION;
      id.user = s->user;
      id.session = std::move(s);
      return id;
    }
  }
  // Also reached with a cookie whose session is gone, so Basic credentials can still identify the
  // request.
  if (c.authorization != nullptr) {
    const std::string h = c.authorization;
    if (h.size() > 6 && (h.compare(0, 6, "Basic ") == 0 || h.compare(0, 6, "basic ") == 0)) {
      size_t from = 6;
      while (from < h.size() && h[from] == ' ') ++from;
      const auto decoded = Base64Decode(h.substr(from));
      if (decoded) {
        // Split at the first colon, so a password may hold colons: "op:a:b" is user "op" with
        // password "a:b".
        const size_t colon = decoded->find(':');
        if (colon != std::string::npos)
          return Check(c.address, decoded->substr(0, colon), decoded->substr(colon + 1), "Basic");
      }
    }
  }
  return Identity{};
}

Identity Access::Login(const std::string& address, const std::string& user,
                       const std::string& password) {
  Identity id = Check(address, user, password, "form");
  // LIMITED with its retryAfter, or NONE, goes to the caller as it is.
  if (id.kind != Identity::BASIC) return id;
  auto s = sessions.Create(user, MonotonicSeconds());
  if (!s) {
    Log(QV_LOG_ERROR, "no random session id to be had; login of '%s' refused",
        LoggableName(user).c_str());
    // A fresh Identity, because id already says BASIC.
    return Identity{};
  }
  Log(QV_LOG_INFO, "user '%s' logged in from %s", LoggableName(user).c_str(), address.c_str());
  id.kind = Identity::SESSION;
  id.session = std::move(s);
  return id;
}

}  // namespace web
