// What the console answers. Every request is identified first (access.h);
// without valid credentials every path answers 401: the pages with the
// login form, /api/ and /recordings/ with a Basic challenge. Pages and the
// live view take the session cookie only; /api/ and /recordings/ take the
// cookie or Basic credentials. A POST (log in, log out) must come from the
// console's own origin (Origin and Sec-Fetch-Site), and a logout must carry
// the session's CSRF token.
//
//   GET  /, /app.js, /style.css                  the console
//   POST /login (user, password), /logout (csrf)
//   GET  /api/session                            the user and the CSRF token
//   GET  /api/status, /api/cameras, /api/recordings?camera=NAME&day=YYYY-MM-DD
//   GET  /recordings/CAMERA/DAY/FILE.mp4[?download=1]   ranges answered (206)
//   GET  /live/CAMERA                            fragmented MP4, until it ends
//
// Called on the HTTP server's connection threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modules/web/access.h"
#include "modules/web/live_hub.h"
#include "modules/web/recordings.h"
#include "modules/web/server_state.h"
#include "modules/web/stats_watch.h"

struct MHD_Connection;

namespace web {

// The parts the routes use; made by Open before the server starts and
// destroyed by Close after it has stopped.
struct Console {
  Console(Users users, int64_t sessionSeconds, std::string archiveRoot, ServerState* s,
          StatsWatch* w, LiveHub* l, bool t)
      : access(std::move(users), sessionSeconds),
        recordings(std::move(archiveRoot)),
        state(s),
        stats(w),
        live(l),
        tls(t) {}
  Access access;
  Recordings recordings;
  ServerState* state;
  StatsWatch* stats;
  LiveHub* live;
  const bool tls;
  int64_t startedAt = 0;  // wall clock, seconds; set by Open before the server starts
};

int Route(Console* console, MHD_Connection* connection, const char* url, const char* method,
          const std::string& body, bool bodyTooLarge);

}  // namespace web
