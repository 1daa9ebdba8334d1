/*
 * Answers the console's HTTP requests. Route handles the login form first, then identifies the
 * caller, and only after that passes a path to its handler. The JSON handlers assemble documents
 * from the console's state, statistics and recordings; the file handlers give libmicrohttpd a
 * buffer or a descriptor. Live joins a hub channel, waits for a fresh key frame and leaves a
 * Viewer with libmicrohttpd, which pulls bytes through ReadLive and finishes with EndLive. The
 * answers built here all leave through Queue, which adds the common headers and gives up the
 * response.
 */
#include "routes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "assets.h"
#include "modules/archive/segment_paths.h"
#include "modules/common/names.h"
#include "modules/web/byte_range.h"
#include "modules/web/json.h"
#include "modules/web/module_log.h"
#include "modules/web/safe_open.h"

namespace web {

namespace {

constexpr const char* REALM = "Basic realm=\"qvServer\", charset=\"UTF-8\"";
// How long Live may hold a connection's thread before it answers 503.
constexpr int LIVE_START_WAIT_SECONDS = 10;
// A viewer's stream starts at a key frame no older than this, else at the
// next one.
constexpr int64_t FRESH_KEY_US = 2000000;

using Connection = MHD_Connection;

// Null when the request lacks the header. The text belongs to the connection, so it must not be
// kept beyond the request.
const char* Header(Connection* c, const char* name) {
  return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

// The address without its port, as handed to the access checks. Callers whose address cannot be
// told all share "?".
std::string ClientAddress(Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* a = info->client_addr;
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

// The headers every answer carries.
void Common(MHD_Response* r) {
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
  MHD_add_response_header(r, "Referrer-Policy", "same-origin");
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'self'; media-src 'self' blob:; frame-ancestors 'none'; "
                          "form-action 'self'");
}

// Takes over `r`: it is destroyed here even when queueing failed, and the caller must not touch it
// afterwards. libmicrohttpd holds its own reference until the answer is sent. A null `r` is passed
// on as MHD_NO, so a caller that adds no headers need not check.
int Queue(Connection* c, unsigned status, MHD_Response* r) {
  if (r == nullptr) return MHD_NO;
  Common(r);
  const MHD_Result result = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return result;
}

MHD_Response* Text(const std::string& body) {
  // Copied because the bodies are mostly local strings that are gone before the answer is sent.
  return MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                         MHD_RESPMEM_MUST_COPY);
}

int Send(Connection* c, unsigned status, const std::string& body, const char* type,
         bool noStore = true) {
  MHD_Response* r = Text(body);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (noStore) MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  return Queue(c, status, r);
}

int SendJson(Connection* c, unsigned status, const Json& json) {
  return Send(c, status, json.text() + "\n", "application/json; charset=utf-8");
}

int Error(Connection* c, unsigned status, const std::string& message) {
  Json j;
  j.BeginObject().Key("error").String(message).EndObject();
  return SendJson(c, status, j);
}

// An unknown asset gives an empty string, so a missing login page still results in a 401, with no
// body.
std::string AssetText(const char* name) {
  const Asset* a = FindAsset(name);
  return a == nullptr ? "" : std::string(reinterpret_cast<const char*>(a->data), a->size);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// 401: the login form for pages, a Basic challenge for scripts' paths.
int Unauthorized(Connection* c, const std::string& path, const char* notice) {
  if (StartsWith(path, "/api/") || StartsWith(path, "/recordings/")) {
    MHD_Response* r = Text("{\"error\":\"credentials needed\"}\n");
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
    MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE, REALM);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return Queue(c, MHD_HTTP_UNAUTHORIZED, r);
  }
  std::string page = AssetText("login.html");
  const std::string mark = "<!--notice-->";
  // `notice` goes into the page as raw HTML, so pass fixed text only. Without a notice the mark
  // stays, invisible as an HTML comment.
  if (const size_t at = page.find(mark); at != std::string::npos && notice != nullptr)
    page.replace(at, mark.size(), std::string("<p class=\"notice\">") + notice + "</p>");
  return Send(c, MHD_HTTP_UNAUTHORIZED, page, "text/html; charset=utf-8");
}

int TooMany(Connection* c, int64_t retryAfter) {
  MHD_Response* r = Text("too many failed logins; try again later\n");
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(retryAfter).c_str());
  return Queue(c, MHD_HTTP_TOO_MANY_REQUESTS, r);
}

// A state-changing request must come from a page of this console: a
// browser sends Origin with every POST and Sec-Fetch-Site with every
// request; either naming another site refuses it.
bool SameOrigin(Connection* c, bool tls) {
  const char* site = Header(c, "Sec-Fetch-Site");
  // "none" is a request the user started, such as from the address bar. "same-site" is refused
  // too: another host of the same domain is not this console.
  if (site != nullptr && std::strcmp(site, "same-origin") != 0 && std::strcmp(site, "none") != 0)
    return false;
  const char* origin = Header(c, "Origin");
  const char* host = Header(c, MHD_HTTP_HEADER_HOST);
  if (origin == nullptr) return true;  // not a browser's cross-site POST
  if (host == nullptr) return false;
  // Scheme, host and port must match as text. Browsers leave the default port out of both headers,
  // so the two agree there as well.
  return std::string(origin) == std::string(tls ? "https://" : "http://") + host;
}

// application/x-www-form-urlencoded: the value of `name`, decoded.
std::string FormValue(const std::string& body, const std::string& name) {
  size_t at = 0;
  while (at <= body.size()) {
    // Without a further '&' the pair ends at the body's end and `at` moves past it, which stops
    // the loop. In "user=a&password=b" the pairs start at 0 and 7.
    const size_t end = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, end - at);
    const size_t eq = pair.find('=');
    // The name is compared undecoded and the first match wins; a pair without '=' is passed over.
    if (eq != std::string::npos && pair.substr(0, eq) == name) {
      std::string raw = pair.substr(eq + 1), out;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() + 0 && std::isxdigit(raw[i + 1]) &&
                   std::isxdigit(raw[i + 2])) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return "";
}

// HttpOnly keeps the value from page scripts, and Secure is set only under TLS because a browser
// would not send such a cookie back over plain HTTP. The value is inserted unescaped, so it must
// not contain ';'.
std::string SessionCookie(const std::string& value, int64_t maxAge, bool tls) {
  return std::string(SESSION_COOKIE) + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAge) +
         "; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : "");
}

int Redirect(Connection* c, const char* to, const std::string& cookie) {
  MHD_Response* r = Text("");
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, to);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (!cookie.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_SET_COOKIE, cookie.c_str());
  // 303 makes the browser fetch the target with GET, so reloading the page does not post the form
  // again.
  return Queue(c, MHD_HTTP_SEE_OTHER, r);
}

std::string Iso(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm utc;
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The day in UTC, in the form of a day directory's name; ApiStatus and ApiRecordings use it to
// look up segments.
std::string Today() {
  const time_t t = time(nullptr);
  tm utc;
  gmtime_r(&t, &utc);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

const char* CodecName(uint32_t codec) {
  switch (codec) {
    case QV_CODEC_H264:
      return "H.264";
    case QV_CODEC_H265:
      return "H.265";
    case QV_CODEC_MJPEG:
      return "MJPEG";
    default:
      return "";
  }
}

// ---- JSON documents ---------------------------------------------------------

void CamerasJson(Console* console, Json* j) {
  auto states = console->state->Cameras();
  // emplace keeps an entry that already exists, so a camera with a reported state retains it, and
  // one found only in the archive is added with a default state.
  for (const std::string& name : console->recordings.Cameras()) states.emplace(name, CameraState{});
  j->BeginArray();
  for (const auto& [name, s] : states) {
    j->BeginObject().Key("name").String(name);
    j->Key("state").String(!s.known ? "unknown" : s.up ? "up" : "down");
    if (s.known) {
      j->Key("since").Int(s.since).Key("since_iso").String(Iso(s.since));
      j->Key("reason").String(s.reason).Key("url").String(s.url).Key("session").Uint(s.session);
    }
    // A codec or frame time of 0 is left out of the object, so readers must treat these keys as
    // optional.
    if (s.codec != 0) {
      j->Key("codec").String(CodecName(s.codec)).Key("width").Uint(s.width);
      j->Key("height").Uint(s.height);
    }
    if (s.lastFrameUs != 0) j->Key("last_frame_us").Int(s.lastFrameUs);
    // Live refuses names that fail this check, so no link is offered for them.
    if (qvm::IsValidCameraName(name)) j->Key("live_url").String("/live/" + name);
    j->EndObject();
  }
  j->EndArray();
}

std::string SegmentUrl(const SegmentInfo& s) { return "/recordings/" + s.relative; }

int ApiStatus(Console* console, Connection* c) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // A copy taken once, so the server and module entries below come from the same document.
  const StatusDocument doc = console->state->Status();
  Json j;
  j.BeginObject();
  j.Key("server").BeginObject();
  j.Key("status_document").Bool(doc.received);
  if (doc.received) {
    j.Key("core_version").String(doc.coreVersion).Key("executable").String(doc.executable);
    // Start and uptime both count from receivedAt on the wall clock, so setting the system clock
    // shifts the uptime.
    j.Key("started").Int(doc.receivedAt).Key("uptime_seconds").Int(now - doc.receivedAt);
  }
  j.Key("modules").BeginArray();
  for (const ModuleEntry& m : doc.modules) {
    j.BeginObject().Key("file").String(m.fileName).Key("id").Int(m.id);
    j.Key("open_code").Int(m.openCode).Key("load_ms").Int(m.loadMs).Key("open_ms").Int(m.openMs);
    j.EndObject();
  }
  j.EndArray();
  j.Key("console_started").Int(console->startedAt);
  j.EndObject();

  j.Key("cameras");
  CamerasJson(console, &j);

  j.Key("archive").BeginObject();
  const std::string& root = console->recordings.root();
  j.Key("configured").Bool(!root.empty());
  struct statvfs fs;
  // When the file system cannot be asked, the disk keys are missing while the rest of the document
  // is still sent.
  if (!root.empty() && statvfs(root.c_str(), &fs) == 0) {
    // The block counts are in units of f_frsize, not f_bsize.
    const uint64_t unit = fs.f_frsize;
    j.Key("disk_total_bytes").Uint(fs.f_blocks * unit);
    j.Key("disk_used_bytes").Uint((fs.f_blocks - fs.f_bfree) * unit);
    // f_bavail excludes blocks reserved for root, so used and free need not add up to the total:
    // of 1000 blocks with 300 free and 250 available, 700 are shown as used and 250 as free.
    j.Key("disk_free_bytes").Uint(fs.f_bavail * unit);
  }
  j.Key("cameras").BeginArray();
  const std::string today = Today();
  for (const std::string& name : console->recordings.Cameras()) {
    j.BeginObject().Key("name").String(name);
    // Segments opens each file of the day; the duration cache spares later requests from reading
    // their boxes again. A camera without a directory for today gets 0.
    j.Key("segments_today").Uint(console->recordings.Segments(name, today).size());
    // The day names sort by date, so the first day that holds a segment has the oldest one. Empty
    // days are passed over, and the search stops at the first hit.
    for (const std::string& day : console->recordings.Days(name)) {
      const auto segments = console->recordings.Segments(name, day);
      if (segments.empty()) continue;
      j.Key("oldest_segment").BeginObject().Key("start").Int(segments.front().start);
      j.Key("start_iso").String(Iso(segments.front().start));
      j.Key("url").String(SegmentUrl(segments.front())).EndObject();
      break;
    }
    j.EndObject();
  }
  j.EndArray().EndObject();

  const BusFigures bus = console->stats->Read();
  j.Key("bus").BeginObject().Key("available").Bool(bus.available);
  if (bus.available) {
    j.Key("queued_events")
        .Uint(bus.bus.queuedEvents)
        .Key("high_water_events")
        .Uint(bus.bus.highWaterEvents);
    j.Key("queued_bytes").Uint(bus.bus.queuedBytes).Key("live_payloads").Uint(bus.bus.livePayloads);
    j.Key("live_payload_bytes").Uint(bus.bus.livePayloadBytes);
    j.Key("module_count").Uint(bus.bus.moduleCount);
    j.Key("modules").BeginArray();
    for (const QvModuleStatistics& m : bus.modules) {
      j.BeginObject().Key("file").String(
          std::string(m.fileName, strnlen(m.fileName, sizeof m.fileName)));
      j.Key("id").Uint(m.id).Key("deliveries").Uint(m.deliveries);
      j.Key("call_seconds").Double(m.callNanoseconds / 1e9);
      j.Key("longest_call_seconds").Double(m.longestCallNanoseconds / 1e9);
      j.Key("calls_over_100ms")
          .Uint(m.callsOver100ms)
          .Key("retained_payloads")
          .Uint(m.retainedPayloads);
      j.Key("posted_events").Uint(m.postedEvents);
      // The core counts refusals in several slots; only their sum is shown.
      uint64_t refused = 0;
      for (uint64_t r : m.refused) refused += r;
      j.Key("refused_posts").Uint(refused).EndObject();
    }
    j.EndArray();
  }
  j.Key("warnings_last_hour").BeginArray();
  for (const BusNote& n : console->stats->Notes(now)) {
    j.BeginObject().Key("time").Int(n.time).Key("kind").String(n.kind);
    j.Key("module").String(n.module).Key("count").Uint(n.count).EndObject();
  }
  j.EndArray();
  j.Key("warnings_source")
      .String(
          "sampled from the core's statistics every 5 s: a module whose calls over 100 ms rose "
          "(stall) or that held payloads over two samples (holder); the core's own log lines are "
          "not visible to modules");
  j.EndObject();
  j.EndObject();
  return SendJson(c, MHD_HTTP_OK, j);
}

int ApiRecordings(Console* console, Connection* c) {
  const char* camera = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "camera");
  const char* dayArg = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "day");
  const std::string day = dayArg != nullptr ? dayArg : Today();
  // Segments would answer a bad name with an empty list; checking here lets the caller tell a
  // wrong request from a day without recordings.
  if (camera == nullptr || !qvm::IsValidCameraName(camera))
    return Error(c, MHD_HTTP_BAD_REQUEST, "camera=NAME is needed: a camera's name");
  if (!archive::IsDayDirectoryName(day))
    return Error(c, MHD_HTTP_BAD_REQUEST, "day must be YYYY-MM-DD");
  const auto segments = console->recordings.Segments(camera, day);
  Json j;
  j.BeginObject().Key("camera").String(camera).Key("day").String(day);
  j.Key("days").BeginArray();
  for (const std::string& d : console->recordings.Days(camera)) j.String(d);
  j.EndArray();
  j.Key("segments").BeginArray();
  for (const SegmentInfo& s : segments) {
    j.BeginObject().Key("file").String(s.file).Key("start").Int(s.start);
    j.Key("start_iso").String(Iso(s.start)).Key("duration_ms").Int(s.durationMs);
    j.Key("bytes").Uint(s.bytes).Key("url").String(SegmentUrl(s));
    j.Key("download_url").String(SegmentUrl(s) + "?download=1").EndObject();
  }
  j.EndArray();
  j.Key("gaps").BeginArray();
  // Starts are whole seconds taken from file names, so adjoining segments can seem up to a second
  // apart. An apparent hole of 1000 ms is ignored, one of 2000 ms is reported.
  for (const Gap& g : FindGaps(segments, 1500))
    j.BeginObject().Key("from_ms").Int(g.fromMs).Key("to_ms").Int(g.toMs).EndObject();
  j.EndArray().EndObject();
  return SendJson(c, MHD_HTTP_OK, j);
}

// ---- Files -----------------------------------------------------------------

int RecordingFile(Console* console, Connection* c, const std::string& relative) {
  // CAMERA/DAY/FILE as the archive names them, nothing else.
  const size_t a = relative.find('/');
  // Position of the second slash. With a three-letter camera and a ten-character day, a is 3 and b
  // is 14.
  const size_t b = a == std::string::npos ? a : relative.find('/', a + 1);
  int64_t start = 0;
  unsigned suffix = 0;
  // The order matters: the substr calls run only once both slashes are known to exist. The file
  // must also carry the name of the camera whose directory it is in.
  const bool named =
      IsCleanRelativePath(relative) && b != std::string::npos &&
      relative.find('/', b + 1) == std::string::npos &&
      qvm::IsValidCameraName(relative.substr(0, a)) &&
      archive::IsDayDirectoryName(relative.substr(a + 1, b - a - 1)) &&
      archive::ParseSegmentName(relative.substr(0, a), relative.substr(b + 1), &start, &suffix);
  if (!named || console->recordings.root().empty())
    return Error(c, MHD_HTTP_NOT_FOUND, "no such recording");
  const int fd = OpenBeneath(console->recordings.root(), relative, false);
  if (fd < 0) {
    // errno is still OpenBeneath's here, so nothing that could change it may come in between. The
    // client gets the same 404 as for a missing file; only the log tells the difference.
    if (errno == ELOOP || errno == EXDEV)
      Log(QV_LOG_WARNING, "refused %s: it leads out of the archive's root or through a link",
          relative.c_str());
    return Error(c, MHD_HTTP_NOT_FOUND, "no such recording");
  }
  // From here until a response has taken the descriptor, each early return has to close it.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return Error(c, MHD_HTTP_NOT_FOUND, "no such recording");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const ByteRange range = ParseRange(Header(c, MHD_HTTP_HEADER_RANGE), size);
  if (range.kind == ByteRange::UNSATISFIABLE) {
    close(fd);
    MHD_Response* r = Text("");
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE,
                            ("bytes */" + std::to_string(size)).c_str());
    return Queue(c, MHD_HTTP_RANGE_NOT_SATISFIABLE, r);
  }
  const bool part = range.kind == ByteRange::PART;
  // A request without a usable part is answered with the whole file, from offset 0.
  const uint64_t first = part ? range.first : 0, length = part ? range.length : size;
  // Takes the descriptor; libmicrohttpd closes it.
  MHD_Response* r = MHD_create_response_from_fd_at_offset64(length, fd, first);
  if (r == nullptr) {
    close(fd);
    return MHD_NO;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "video/mp4");
  MHD_add_response_header(r, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "private, max-age=3600");
  // The last position is inclusive: first 100 and length 50 in a file of 1000 give "bytes
  // 100-149/1000".
  if (part)
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE,
                            ("bytes " + std::to_string(first) + "-" +
                             std::to_string(first + length - 1) + "/" + std::to_string(size))
                                .c_str());
  // The argument's presence is enough; its value is not looked at.
  if (MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "download") != nullptr) {
    // The name passed ParseSegmentName: letters, digits, '.', '_', '-'.
    const std::string disposition = "attachment; filename=\"" + relative.substr(b + 1) + "\"";
    MHD_add_response_header(r, "Content-Disposition", disposition.c_str());
  }
  return Queue(c, part ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, r);
}

int AssetFile(Connection* c, const char* name, const char* type) {
  const Asset* a = FindAsset(name);
  if (a == nullptr) return Error(c, MHD_HTTP_NOT_FOUND, "not found");
  // The bytes are neither copied nor freed, so asset data must stay in place for as long as a
  // response may use it.
  MHD_Response* r = MHD_create_response_from_buffer(a->size, const_cast<unsigned char*>(a->data),
                                                    MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  // "no-cache" lets the browser store the file but makes it ask before each reuse, so a page does
  // not run with an outdated script.
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  return Queue(c, MHD_HTTP_OK, r);
}

// ---- Live ------------------------------------------------------------------

// One viewer's stream: the init segment, then its channel's fragments from
// a key frame on. Read on the viewer's connection thread.
struct Viewer {
  std::shared_ptr<Channel> channel;
  // `generation` is the one the stream began in, `next` the sequence number of the fragment to
  // fetch next.
  uint64_t generation = 0, next = 0;
  // The piece being sent. Sharing it keeps the bytes alive after the channel has dropped the
  // fragment.
  std::shared_ptr<const std::string> pending;
  // How many bytes of `pending` have already been handed out.
  size_t offset = 0;
  uint64_t skips = 0;
};

// Called by libmicrohttpd whenever it can take more bytes. It blocks until there is something to
// send or the stream ends, so it does not return 0 for a buffer with room. The stream position it
// is given is ignored; `pending` and `offset` hold the place.
ssize_t ReadLive(void* cls, uint64_t, char* buffer, size_t max) {
  auto* v = static_cast<Viewer*>(cls);
  while (!v->pending || v->offset == v->pending->size()) {
    Channel& ch = *v->channel;
    // Held only while choosing a fragment. The copy into `buffer` further down runs without it, so
    // a slow viewer does not hold up the hub.
    qvm::MutexLock lock(&ch.mu);
    for (;;) {
      // Fragments of another generation do not fit the init segment already sent, so the stream
      // ends and the viewer has to connect again.
      if (ch.stopping || ch.generation != v->generation) return MHD_CONTENT_READER_END_OF_STREAM;
      if (!ch.fragments.empty() && v->next < ch.fragments.front().seq) {
        // Fell behind what the channel keeps: on to its newest key frame.
        for (auto it = ch.fragments.rbegin(); it != ch.fragments.rend(); ++it)
          if (it->key) {
            // If the channel keeps 120 to 180 with its newest key frame at 150, a viewer waiting
            // for 90 goes on at 150. Starting between key frames would give the decoder pictures
            // it cannot resolve.
            v->next = it->seq;
            break;
          }
        ++v->skips;
      }
      if (!ch.fragments.empty() && v->next <= ch.fragments.back().seq) break;
      // The viewer is up to date. After a signal or at most a second, all conditions above are
      // checked anew.
      ch.changed.WaitUntil(qvm::CondVar::Clock::now() + std::chrono::seconds(1));
    }
    // The sequence numbers in the deque must be consecutive: with 120 in front, fragment 123 is at
    // index 3.
    const Fragment& f = ch.fragments[v->next - ch.fragments.front().seq];
    v->pending = f.bytes;
    v->offset = 0;
    ++v->next;
  }
  // A fragment larger than the buffer goes out over several calls, and `offset` remembers where to
  // go on.
  const size_t n = std::min(max, v->pending->size() - v->offset);
  std::memcpy(buffer, v->pending->data() + v->offset, n);
  v->offset += n;
  return static_cast<ssize_t>(n);
}

// Runs once, when libmicrohttpd destroys the response, however the stream ended. It pairs with the
// Join in Live.
void EndLive(void* cls) {
  auto* v = static_cast<Viewer*>(cls);
  LiveHub::Leave(v->channel);
  delete v;
}

int Live(Console* console, Connection* c, const std::string& camera) {
  if (!qvm::IsValidCameraName(camera)) return Error(c, MHD_HTTP_NOT_FOUND, "no such camera");
  std::shared_ptr<Channel> channel = console->live->Join(camera);
  // From a successful Join on, each way out must lead to exactly one Leave, or the camera would
  // count as watched for good.
  if (!channel) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "no more cameras can be shown live");
  auto viewer = std::make_unique<Viewer>();
  viewer->channel = channel;
  Fragment start;
  std::string codec, refusal;
  std::shared_ptr<const std::string> init;
  uint32_t tbNum = 1, tbDen = 1;
  {
    // Joining makes the hub mux this camera; wait for a fresh key frame.
    const auto deadline =
        qvm::CondVar::Clock::now() + std::chrono::seconds(LIVE_START_WAIT_SECONDS);
    timespec now;
    qvm::MutexLock lock(&channel->mu);
    for (;;) {
      if (channel->stopping) break;
      // A camera that cannot be shown is reported at once instead of after the full wait.
      if (!channel->refusal.empty()) {
        refusal = channel->refusal;
        break;
      }
      // Freshness is measured on the wall clock, so receivedUs has to be wall-clock microseconds
      // too; the deadline uses the condition variable's own clock.
      clock_gettime(CLOCK_REALTIME, &now);
      const int64_t nowUs = int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
      bool found = false;
      for (auto it = channel->fragments.rbegin(); it != channel->fragments.rend(); ++it)
        if (it->key) {
          // Only the newest key frame is tested, since older ones are staler still. One received 3
          // s ago is past the 2 s limit, so the loop waits for the next.
          if (nowUs - it->receivedUs <= FRESH_KEY_US) {
            start = *it;
            found = true;
          }
          break;
        }
      if (found) {
        // All of this is copied under one lock, so the init segment, the codec string and the
        // first fragment belong to the same generation.
        viewer->generation = channel->generation;
        viewer->next = start.seq;
        init = channel->init;
        codec = channel->codecString;
        tbNum = channel->timeBaseNum;
        tbDen = channel->timeBaseDen;
        break;
      }
      // Gives up only when the wait returned false and the deadline has really passed; otherwise
      // the channel is looked at again.
      if (!channel->changed.WaitUntil(deadline) && qvm::CondVar::Clock::now() >= deadline) break;
    }
  }
  // Still null after a stop, a refusal or a timeout. The refusal's own text is sent when there is
  // one.
  if (!init) {
    LiveHub::Leave(channel);
    return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                 refusal.empty() ? "no key frame from this camera yet" : refusal);
  }
  // Preloading the init segment makes ReadLive send it before the fragment numbered `next`.
  viewer->pending = init;
  // The length is unknown because the stream is open-ended; 64 KiB is the size of the buffer
  // offered to ReadLive.
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &ReadLive,
                                                      viewer.get(), &EndLive);
  if (r == nullptr) {
    // EndLive will not run without a response, so the channel is left by hand; the unique_ptr
    // still owns the viewer and frees it.
    LiveHub::Leave(channel);
    return MHD_NO;
  }
  viewer.release();  // EndLive frees it
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "video/mp4");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Live-Codec", codec.c_str());
  // The first frame as the camera module stamped it, for measuring delay.
  const std::string first = "session=" + std::to_string(start.session) +
                            " dts=" + std::to_string(start.dts) +
                            " timebase=" + std::to_string(tbNum) + "/" + std::to_string(tbDen) +
                            " received-us=" + std::to_string(start.receivedUs);
  MHD_add_response_header(r, "X-Live-First-Frame", first.c_str());
  // Should queueing fail, Queue destroys the response, and that runs EndLive, so no cleanup is
  // needed here.
  return Queue(c, MHD_HTTP_OK, r);
}

}  // namespace

int Route(Console* console, Connection* c, const char* url, const char* method,
          const std::string& body, bool bodyTooLarge) {
  const std::string path = url;
  const std::string m = method;
  const bool post = m == MHD_HTTP_METHOD_POST;
  // HEAD takes the same path as GET; libmicrohttpd leaves out the body.
  const bool read = m == MHD_HTTP_METHOD_GET || m == MHD_HTTP_METHOD_HEAD;
  const std::string address = ClientAddress(c);

  // Handled before Identify because the caller has no session yet.
  if (post && path == "/login") {
    if (bodyTooLarge) return Error(c, MHD_HTTP_CONTENT_TOO_LARGE, "too large");
    // Checked before the password, so a form posted from another site does not get as far as
    // access.Login.
    if (!SameOrigin(c, console->tls))
      return Error(c, MHD_HTTP_FORBIDDEN, "cross-site request refused");
    const Identity id =
        console->access.Login(address, FormValue(body, "user"), FormValue(body, "password"));
    if (id.kind == Identity::LIMITED) return TooMany(c, id.retryAfter);
    // The path "/" selects the HTML form with the notice instead of a Basic challenge.
    if (id.kind != Identity::SESSION) return Unauthorized(c, "/", "Wrong user name or password.");
    return Redirect(c, "/",
                    SessionCookie(id.session->id, console->access.sessionSeconds(), console->tls));
  }

  const bool scripted = StartsWith(path, "/api/") || StartsWith(path, "/recordings/");
  Credentials creds;
  creds.cookie = Header(c, MHD_HTTP_HEADER_COOKIE);
  // Basic credentials are read only for the scripts' paths. Elsewhere, pages and live streams
  // included, the session cookie is the only credential passed on.
  creds.authorization = scripted ? Header(c, MHD_HTTP_HEADER_AUTHORIZATION) : nullptr;
  creds.address = address;
  const Identity id = console->access.Identify(creds);
  if (id.kind == Identity::LIMITED) return TooMany(c, id.retryAfter);
  // A null notice: the form appears without an error, as nobody has tried to log in yet.
  if (id.kind == Identity::NONE) return Unauthorized(c, path, nullptr);

  if (post) {
    if (path != "/logout") return Error(c, MHD_HTTP_NOT_FOUND, "not found");
    const char* header = Header(c, "X-CSRF-Token");
    // A script sends the token in the header, a plain form in its "csrf" field; the header wins
    // when both are there.
    const std::string token = header != nullptr ? header : FormValue(body, "csrf");
    // The kind is tested first because the session is used right after it, and callers without one
    // are refused. The comparison's time does not depend on how much of the token matches.
    if (id.kind != Identity::SESSION || !SameOrigin(c, console->tls) ||
        !ConstantTimeEquals(token, id.session->csrf))
      return Error(c, MHD_HTTP_FORBIDDEN, "cross-site request refused");
    console->access.Logout(id.session->id);
    // An empty value with Max-Age 0 makes the browser delete its cookie.
    return Redirect(c, "/", SessionCookie("", 0, console->tls));
  }
  // Reached only by identified callers; with another method, others have already been given the
  // 401 above.
  if (!read) {
    MHD_Response* r = Text("");
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD, POST");
    return Queue(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
  }

  if (path == "/" || path == "/index.html")
    return AssetFile(c, "index.html", "text/html; charset=utf-8");
  if (path == "/app.js") return AssetFile(c, "app.js", "text/javascript; charset=utf-8");
  if (path == "/style.css") return AssetFile(c, "style.css", "text/css; charset=utf-8");
  if (path == "/api/session") {
    Json j;
    j.BeginObject().Key("user").String(id.user);
    // Only a session has a token to hand out; it is the one /logout expects back.
    if (id.kind == Identity::SESSION) j.Key("csrf").String(id.session->csrf);
    j.EndObject();
    return SendJson(c, MHD_HTTP_OK, j);
  }
  if (path == "/api/status") return ApiStatus(console, c);
  if (path == "/api/cameras") {
    Json j;
    CamerasJson(console, &j);
    return SendJson(c, MHD_HTTP_OK, j);
  }
  if (path == "/api/recordings") return ApiRecordings(console, c);
  // 12 is the length of "/recordings/", and 6 below that of "/live/". What is left is unchecked
  // text, which each handler validates before using it.
  if (StartsWith(path, "/recordings/")) return RecordingFile(console, c, path.substr(12));
  if (StartsWith(path, "/live/")) return Live(console, c, path.substr(6));
  return Error(c, MHD_HTTP_NOT_FOUND, "not found");
}

}  // namespace web
