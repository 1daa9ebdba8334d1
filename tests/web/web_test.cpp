// web.so in the real core with the real camera and archive modules: the
// API, recordings served with ranges, what answers 401, what never leaves
// the archive's root, the login form with its cookie and CSRF token, the
// login limiter, and the live view checked by ffprobe and against the
// camera's own frame times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <qvserver/qvframe.h>
#include <qvserver/qvrecording.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "tests/web/web_fixture.h"

namespace qvweb {
namespace {

using qvrec::ReadText;
using qvrec::WaitFor;
using qvrec::WriteText;

// The first segment URL of the demo camera's day, with its file's path.
struct FirstSegment {
  // Both stay empty when no segment was listed; the tests check url before they use path.
  std::string url, path;
};

// Takes the first match in the listing. The outer group is the URL and the inner one the part
// after "/recordings/", which is also the file's place beneath root: "/recordings/demo/D/F.mp4"
// lies at root + "/demo/D/F.mp4".
FirstSegment FindFirstSegment(int port, const std::string& basic, const std::string& root) {
  Response list = Request(port, "GET", "/api/recordings?camera=demo", {basic});
  EXPECT_EQ(list.status, 200) << list.body;
  std::smatch m;
  // The delimiter "re" is needed because the pattern itself holds a parenthesis followed by a
  // quote, which would end a plain raw string.
  static const std::regex url(R"re("url":"(/recordings/(demo/[0-9-]+/demo-[0-9-]+\.mp4))")re");
  if (!std::regex_search(list.body, m, url)) {
    ADD_FAILURE() << "no segment in " << list.body;
    return {};
  }
  return FirstSegment{m[1], root + "/" + std::string(m[2])};
}

TEST_F(WebTest, ApiReportsTheCoreTheCameraAndItsRecordings) {
  Start(true);
  ASSERT_TRUE(WaitSegments(2)) << Log();
  const std::string basic = Basic();

  Response status = Request(Port(), "GET", "/api/status", {basic});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.headers.at("content-type"), "application/json; charset=utf-8");
  // Needles such as "disk_free_bytes" stop after the colon because their values change from run to
  // run; only the field's presence is checked there.
  for (const char* needle :
       {"\"status_document\":true", "\"file\":\"web.so\"", "\"file\":\"camera.so\"",
        "\"file\":\"archive.so\"", "\"name\":\"demo\",\"state\":\"up\"",
        "\"codec\":\"H.264\",\"width\":640,\"height\":360", "\"disk_free_bytes\":",
        "\"segments_today\":", "\"oldest_segment\":", "\"bus\":{\"available\":true",
        "\"warnings_last_hour\":["})
    EXPECT_NE(status.body.find(needle), std::string::npos) << needle << " in " << status.body;

  Response cameras = Request(Port(), "GET", "/api/cameras", {basic});
  ASSERT_EQ(cameras.status, 200);
  EXPECT_NE(cameras.body.find("\"live_url\":\"/live/demo\""), std::string::npos) << cameras.body;

  // Every segment the archive reported closed is listed with its length.
  Response day = Request(Port(), "GET", "/api/recordings?camera=demo", {basic});
  ASSERT_EQ(day.status, 200);
  // Goes from the probe's events to the listing, so a segment that the archive announced but the
  // API left out fails the test.
  for (size_t i = 0, n = qvh_received_count(h, probe); i < n; ++i) {
    qvh_received r;
    // The probe also receives frames and camera states, which are passed over here.
    if (!qvh_received_at(h, probe, i, &r) || r.type != QV_SEGMENT_CLOSED_TYPE) continue;
    const QvSegmentEvent* e = qv_segment_check(r.data, r.length);
    ASSERT_NE(e, nullptr);
    const std::string path = qv_segment_path(e);
    const std::string file = path.substr(path.rfind('/') + 1);
    // File name, start and size must match the event exactly; the duration is captured instead,
    // because the listing may differ from the event by up to 50 ms.
    const std::regex entry("\"file\":\"" + file + "\",\"start\":" + std::to_string(e->startTime) +
                           R"(,"start_iso":"[^"]+","duration_ms":(\d+),"bytes":)" +
                           std::to_string(e->bytes));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(day.body, m, entry)) << file << " in " << day.body;
    EXPECT_NEAR(std::stoi(m[1]), e->durationMs, 50) << file;
  }

  // Requests the API refuses.
  for (const char* bad : {"/api/recordings", "/api/recordings?camera=../etc",
                          "/api/recordings?camera=demo&day=2025-13-99x"})
    EXPECT_EQ(Request(Port(), "GET", bad, {basic}).status, 400) << bad;
}

// Waits for a closed segment so that the file no longer grows: its size and bytes, read straight
// from disk, are the reference for every answer below.
TEST_F(WebTest, RecordingsAnswerRangesAndDownloads) {
  Start(true);
  ASSERT_TRUE(WaitSegments(1)) << Log();
  const FirstSegment seg = FindFirstSegment(Port(), Basic(), root());
  ASSERT_FALSE(seg.url.empty());
  const std::string file = ReadText(seg.path);
  // The fixed offsets in the table, up to 100 from the start and 50 from the end, must lie inside
  // the file.
  ASSERT_GT(file.size(), 1000u);
  const std::string size = std::to_string(file.size());

  Response whole = Request(Port(), "GET", seg.url, {Basic()});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file);
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");

  const struct {
    std::string range;
    int status;
    size_t first, length;
  } cases[] = {
      {"bytes=0-99", 206, 0, 100},
      {"bytes=100-", 206, 100, file.size() - 100},
      {"bytes=-50", 206, file.size() - 50, 50},
      {"bytes=10-" + std::to_string(file.size() + 999), 206, 10, file.size() - 10},
      {"bytes=" + size + "-", 416, 0, 0},
      {"bytes=0-1,5-9", 200, 0, file.size()},  // several: the whole file
      {"pages=1-2", 200, 0, file.size()},      // not bytes: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response r = Request(Port(), "GET", seg.url, {Basic(), "Range: " + c.range});
    EXPECT_EQ(r.status, c.status);
    // A 416 carries no part to compare; its Content-Range gives just the size, with a star in
    // place of the range.
    if (c.status == 416) {
      EXPECT_EQ(r.headers["content-range"], "bytes */" + size);
      continue;
    }
    EXPECT_EQ(r.body, file.substr(c.first, c.length));
    if (c.status == 206) {
      // The last position is inclusive, hence the minus 1: first 0 with length 100 reads "bytes
      // 0-99/" and then the full size.
      EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(c.first) + "-" +
                                                std::to_string(c.first + c.length - 1) + "/" +
                                                size);
    }
  }
  // HEAD must announce the same length as GET and yet send no body.
  Response head = Request(Port(), "HEAD", seg.url, {Basic()});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], size);
  EXPECT_EQ(head.body, "");

  Response download = Request(Port(), "GET", seg.url + "?download=1", {Basic()});
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.headers["content-disposition"],
            "attachment; filename=\"" + seg.path.substr(seg.path.rfind('/') + 1) + "\"");
}

// Credentials are checked before the path is looked at: "/nowhere" and a recording that does not
// exist answer 401, not 404, so the answer does not tell what exists. API and recording paths send
// a Basic challenge, while the others get the login form. The cookie of 64 letters has the right
// shape but belongs to no session.
TEST_F(WebTest, EveryPathAnswers401WithoutValidCredentials) {
  Start(false);
  const std::string wrong = BasicAuth(USER, "wrong");
  const struct {
    std::string method, path;
    std::vector<std::string> headers;
    bool challenge;  // a Basic challenge rather than the login form
  } cases[] = {
      {"GET", "/", {}, false},
      {"GET", "/app.js", {}, false},
      {"GET", "/style.css", {}, false},
      {"GET", "/nowhere", {}, false},
      {"GET", "/live/demo", {}, false},
      {"GET", "/api/status", {}, true},
      {"GET", "/api/cameras", {}, true},
      {"GET", "/api/recordings?camera=demo", {}, true},
      {"GET", "/recordings/demo/2025-01-01/demo-20250101-000000.mp4", {}, true},
      {"GET", "/recordings/../../etc/passwd", {}, true},
      {"GET", "/api/status", {wrong}, true},
      {"GET", "/api/status", {"Authorization: Basic !!!"}, true},
      {"GET", "/api/status", {"Cookie: qv_session=" + std::string(64, 'a')}, true},
      {"GET", "/", {Basic()}, false},  // pages take the login form's cookie only
      {"GET", "/live/demo", {Basic()}, false},
      {"POST", "/logout", {}, false},
      {"DELETE", "/api/status", {}, true},
      {"PUT", "/", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = Request(Port(), c.method, c.path, c.headers);
    EXPECT_EQ(r.status, 401);
    // Header names are unique keys in the map, so count is 0 or 1. A challenge on a page would
    // make browsers open their own password dialog instead of showing the form.
    EXPECT_EQ(r.headers.count("www-authenticate"), c.challenge ? 1u : 0u);
    if (!c.challenge && c.method != "DELETE") {
      EXPECT_NE(r.body.find("action=\"/login\""), std::string::npos);
    }
  }
  // The right credentials pass where Basic is taken.
  EXPECT_EQ(Request(Port(), "GET", "/api/cameras", {Basic()}).status, 200);
}

// Plants links out of the root under names the server would accept, then asks for them and for
// encoded or malformed paths. The marker text written to the outside files shows whether any of it
// got through.
TEST_F(WebTest, NoRequestReachesAFileOutsideTheRoot) {
  Start(true);
  ASSERT_TRUE(WaitSegments(1)) << Log();
  const FirstSegment seg = FindFirstSegment(Port(), Basic(), root());
  ASSERT_FALSE(seg.url.empty());
  // A secret beside the root, and links to it that carry segment names.
  const std::string secret = work / "secret.mp4";
  WriteText(secret, "SECRET");
  // The links go into the real segment's own day directory, so that neither a missing directory
  // nor an odd name can be the reason for a refusal.
  const std::string dayDir = seg.path.substr(0, seg.path.rfind('/'));
  const std::string day = dayDir.substr(dayDir.rfind('/') + 1);
  ASSERT_EQ(symlink(secret.c_str(), (dayDir + "/demo-20000101-000000.mp4").c_str()), 0);
  // A whole camera directory that is a link out of the root.
  const std::string outside = work / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((outside + "/" + day).c_str(), 0755), 0);
  WriteText(outside + "/" + day + "/evil-20000101-000000.mp4", "SECRET");
  // Here the link is a parent directory and the file behind it a regular one, so checking only the
  // last part of a path would not catch it.
  ASSERT_EQ(symlink(outside.c_str(), (root() + "/evil").c_str()), 0);
  // A link inside the root is refused too: links are never followed.
  ASSERT_EQ(symlink(seg.path.c_str(), (dayDir + "/demo-20000101-000001.mp4").c_str()), 0);

  const std::string rel = seg.url.substr(strlen("/recordings/"));
  // Covers plain and percent-encoded dots and slashes, an empty path part, backslashes, an encoded
  // NUL before a second extension, an encoded absolute path, and the planted links.
  const char* tricks[] = {
      "/recordings/../secret.mp4",
      "/recordings/demo/../../secret.mp4",
      "/recordings/%2e%2e/secret.mp4",
      "/recordings/demo%2F..%2F..%2Fsecret.mp4",
      "/recordings/demo/%2e%2e%2f%2e%2e%2fsecret.mp4",
      "/recordings//demo/x.mp4",
      "/recordings/demo/demo-20000101-000000.mp4",
      "/recordings/evil/DAY/evil-20000101-000000.mp4",
      "/recordings/demo/DAY/demo-20000101-000000.mp4",
      "/recordings/demo/DAY/demo-20000101-000001.mp4",
      "/recordings/demo/DAY/..%2F..%2F..%2Fsecret.mp4",
      "/recordings/demo/DAY/demo-20000101-000000.mp4%00.txt",
      "/recordings/%2Fetc%2Fpasswd",
      "/recordings/demo\\..\\..\\secret.mp4",
  };
  for (std::string t : tricks) {
    // The day is known only at run time, so DAY stands for it in the table; t is a copy because it
    // is changed here.
    if (size_t at = t.find("DAY"); at != std::string::npos) t.replace(at, 3, day);
    SCOPED_TRACE(t);
    Response r = Request(Port(), "GET", t, {Basic()});
    // Which error comes back is left open, since the tricks fail at different stages. What counts
    // is that neither the marker nor the "root:" that begins a password file shows up in the body.
    EXPECT_GE(r.status, 400);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
  // The real segment still plays, and the directories listed stay inside.
  EXPECT_EQ(Request(Port(), "GET", seg.url, {Basic()}).status, 200);
  // Listing the linked camera is not an error, but the file behind the link must not appear in the
  // result.
  Response evil = Request(Port(), "GET", "/api/recordings?camera=evil&day=" + day, {Basic()});
  EXPECT_EQ(evil.status, 200);
  EXPECT_EQ(evil.body.find("evil-2000"), std::string::npos) << evil.body;
}

// Follows one session from refused logins through the cookie and its CSRF token to the logout. The
// order matters: the token comes from the session, and the refused logouts must leave that session
// alive for the last one.
TEST_F(WebTest, LoginFormCookieAndCsrf) {
  Start(false);
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(Port());
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string body = std::string("user=") + USER + "&password=correct+horse";
  // From another site: refused before the password is looked at.
  EXPECT_EQ(Request(Port(), "POST", "/login", {"Origin: http://evil.example", form}, body).status,
            403);
  // This request has no Origin at all, so Sec-Fetch-Site alone has to be enough to refuse it.
  EXPECT_EQ(Request(Port(), "POST", "/login", {"Sec-Fetch-Site: cross-site", form}, body).status,
            403);
  // The origin is right this time, so the 401 comes from the password check and not from the
  // origin check.
  EXPECT_EQ(Request(Port(), "POST", "/login", {origin, form}, "user=alice&password=nope").status,
            401);

  Response login = Request(Port(), "POST", "/login", {origin, form}, body);
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.headers["location"], "/");
  const std::string setCookie = login.headers["set-cookie"];
  // regex_match covers the whole value, so a missing, added or reordered attribute fails. HttpOnly
  // keeps the cookie from scripts, SameSite=Strict keeps it out of requests from other sites, and
  // 43200 seconds are 12 hours.
  EXPECT_TRUE(std::regex_match(setCookie, std::regex("qv_session=[0-9a-f]{64}; Path=/; "
                                                     "Max-Age=43200; HttpOnly; SameSite=Strict")))
      << setCookie;
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));

  Response page = Request(Port(), "GET", "/", {cookie});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/app.js"), std::string::npos);
  EXPECT_NE(page.headers["content-security-policy"].find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(Request(Port(), "GET", "/app.js", {cookie}).status, 200);
  Response session = Request(Port(), "GET", "/api/session", {cookie});
  ASSERT_EQ(session.status, 200);
  std::smatch m;
  // The page's scripts cannot read the HttpOnly cookie, so the token reaches them through this
  // call; it is as long as the session value but is sent separately.
  ASSERT_TRUE(std::regex_search(session.body, m, std::regex("\"csrf\":\"([0-9a-f]{64})\"")));
  const std::string csrf = m[1];

  // Logging out is state-changing: the session's token and its own origin.
  EXPECT_EQ(Request(Port(), "POST", "/logout", {cookie, origin}).status, 403);
  // A token of the right length and alphabet but the wrong value, so the refusal comes from the
  // comparison and not from the format.
  EXPECT_EQ(
      Request(Port(), "POST", "/logout", {cookie, origin, "X-CSRF-Token: " + std::string(64, '0')})
          .status,
      403);
  // The right token does not make up for a foreign origin: both are required.
  EXPECT_EQ(Request(Port(), "POST", "/logout",
                    {cookie, "Origin: http://evil.example", "X-CSRF-Token: " + csrf})
                .status,
            403);
  // Basic credentials carry no session to end, so this is 401 (not logged in) rather than 403,
  // even with a valid token.
  EXPECT_EQ(Request(Port(), "POST", "/logout", {Basic(), origin, "X-CSRF-Token: " + csrf}).status,
            401);
  EXPECT_EQ(Request(Port(), "GET", "/", {cookie}).status, 200);  // still logged in
  // The token travels in the form field csrf this time, as a plain HTML form would send it,
  // instead of in the X-CSRF-Token header.
  Response out = Request(Port(), "POST", "/logout", {cookie, origin, form}, "csrf=" + csrf);
  EXPECT_EQ(out.status, 303);
  // Max-Age=0 makes a browser drop the cookie at once. The request after it still sends the old
  // value and gets 401, so the session has ended on the server too.
  EXPECT_NE(out.headers["set-cookie"].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Request(Port(), "GET", "/", {cookie}).status, 401);
}

TEST_F(WebTest, FailedLoginsAreLimitedAndLoggedWithoutThePassword) {
  Start(false);
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(Port());
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // All five come from the same address and name the same user, and each is still answered 401;
  // the lock shows from the sixth attempt on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Request(Port(), "POST", "/login", {origin, form},
                      "user=alice&password=guess" + std::to_string(i))
                  .status,
              401);
  }
  // Locked: even the right password is refused unchecked, by form and Basic.
  Response locked =
      Request(Port(), "POST", "/login", {origin, form}, "user=alice&password=correct+horse");
  EXPECT_EQ(locked.status, 429);
  EXPECT_GT(std::stoi(locked.headers["retry-after"]), 0);
  // Form and Basic share one limiter; otherwise guessing could go on through the API while the
  // form is locked.
  EXPECT_EQ(Request(Port(), "GET", "/api/status", {Basic()}).status, 429);
  const std::string log = Log();
  EXPECT_NE(log.find("failed form login for user 'alice' from 127.0.0.1"), std::string::npos)
      << log;
  EXPECT_NE(log.find("refused unchecked"), std::string::npos) << log;
  // "guess" and "correct" are parts of the passwords sent above, so finding either would mean the
  // log holds a password.
  EXPECT_EQ(log.find("guess"), std::string::npos);
  EXPECT_EQ(log.find("correct"), std::string::npos);
}

// The boxes at the top of an MP4 byte stream, with the tfdt of each moof.
struct TopBox {
  std::string type;
  size_t end;  // offset just past it
};
// Walks from box to box: four bytes of big-endian size, which includes the 8-byte header, then
// four of type. A box of size 24 at offset 0 ends at 24, where the next one starts. A last box
// that the end of the read cut short is left out.
std::vector<TopBox> TopBoxes(const std::string& s) {
  std::vector<TopBox> boxes;
  size_t at = 0;
  while (at + 8 <= s.size()) {
    // Going through uint8_t keeps bytes from 0x80 up from turning negative and spoiling the sum.
    const uint32_t n = (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
                       (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
    // A size below 8 cannot hold its own header, and a size of 0 would keep the loop at the same
    // place for ever.
    if (n < 8 || at + n > s.size()) break;
    boxes.push_back(TopBox{s.substr(at + 4, 4), at + n});
    at += n;
  }
  return boxes;
}

// Reads the live stream for four seconds and checks it three ways: by its box structure, by
// probing and decoding it as a file, and by finding its first frame among those the probe received
// from the camera, which also gives the delay.
TEST_F(WebTest, LiveViewIsFragmentedMp4OfTheCamerasCodecWithinTwoSeconds) {
  Start(true);
  // Waits for the camera to be up before asking, so that its connection time is not part of the
  // four seconds of reading.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Request(Port(), "GET", "/api/cameras", {Basic()}).body.find("\"state\":\"up\"") !=
               std::string::npos;
      },
      30s))
      << Log();
  // The live view takes the login form's cookie only, not Basic.
  const std::string cookie = "Cookie: " + LogIn();
  const int64_t asked = NowUs();
  // HTTP/1.0 brings the body without chunk framing, so the lengths in arrivals are offsets into
  // the MP4 itself and can be compared with box ends further down. The stream has no end of its
  // own; the read time cuts it.
  Response live = Request(Port(), "GET", "/live/demo", {cookie}, "", true, 4s);
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.headers["content-type"], "video/mp4");
  EXPECT_EQ(live.headers["x-live-codec"].compare(0, 5, "avc1."), 0) << live.headers["x-live-codec"];

  // The stream: ftyp, moov, then moof+mdat pairs, one per frame.
  const std::vector<TopBox> boxes = TopBoxes(live.body);
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].type, "ftyp");
  EXPECT_EQ(boxes[1].type, "moov");
  size_t fragments = 0;
  // The bound skips a moof at the end whose mdat was cut off with the read.
  for (size_t i = 2; i + 1 < boxes.size(); i += 2) {
    EXPECT_EQ(boxes[i].type, "moof");
    EXPECT_EQ(boxes[i + 1].type, "mdat");
    ++fragments;
  }
  EXPECT_GE(fragments, 50u);  // 25 frames/s for 4 s, less the start

  const std::string path = work / "live.mp4";
  WriteText(path, live.body);
  const qvrec::Probed p = qvrec::ProbeFile(path);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.videoCodec, "h264");
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 360);
  EXPECT_EQ(qvrec::DecodeErrors(path), "");

  // The first frame is one the camera module posted (the probe saw it with
  // the same session, dts and arrival), and its fragment reached this
  // client within 2 s of the camera module having it.
  std::smatch m;
  const std::string first = live.headers["x-live-first-frame"];
  // The groups are the session, the dts, which may be negative, and the arrival time at the camera
  // module in microseconds.
  ASSERT_TRUE(std::regex_match(
      first, m, std::regex(R"(session=(\d+) dts=(-?\d+) timebase=\d+/\d+ received-us=(\d+))")))
      << first;
  const int64_t receivedUs = std::stoll(m[3]);
  bool seen = false;
  for (size_t i = 0, n = qvh_received_count(h, probe); i < n && !seen; ++i) {
    qvh_received r;
    if (!qvh_received_at(h, probe, i, &r) || r.type != QV_FRAME_TYPE) continue;
    const QvFrameHeader* f = qv_frame_check(r.data, r.length);
    // Session, dts and arrival together identify one frame. It must also be a key frame, since a
    // decoder cannot start on a frame that refers to earlier ones.
    seen = f != nullptr && f->receivedUs == receivedUs && f->dts == std::stoll(m[2]) &&
           f->session == std::stoul(m[1]) && (f->flags & QV_FRAME_KEY);
  }
  EXPECT_TRUE(seen) << first;
  int64_t firstFragmentUs = 0;
  // The fourth box is the first mdat, so the first fragment is complete once the running length
  // reaches its end. With an end of 9000 and lengths of 1000, 8000 and 12000, the third arrival
  // counts.
  for (const auto& [when, length] : live.arrivals)
    if (length >= boxes[3].end) {
      firstFragmentUs = when;
      break;
    }
  ASSERT_GT(firstFragmentUs, 0);
  // Both times are wall-clock microseconds on the same machine, so they can be subtracted. The
  // frame may be older than the request, which is why the time since asking is recorded
  // separately.
  const int64_t delayUs = firstFragmentUs - receivedUs;
  RecordProperty("first_frame_delay_ms", std::to_string(delayUs / 1000));
  RecordProperty("request_to_first_frame_ms", std::to_string((firstFragmentUs - asked) / 1000));
  EXPECT_LT(delayUs, 2000000) << "first frame " << delayUs / 1000 << " ms after the camera had it";
  EXPECT_GE(delayUs, 0);
}

// A viewer that stops reading must slow down neither the recording nor other viewers, and the core
// must still stop cleanly while that viewer is connected.
TEST_F(WebTest, AStalledLiveViewerHoldsNeitherTheDispatcherNorAFrame) {
  Start(true);
  ASSERT_TRUE(WaitSegments(1)) << Log();
  const std::string cookie = "Cookie: " + LogIn();
  // A viewer that asks and then never reads, with a small receive buffer.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  // Set before connect, because the receive window offered to the server follows from it. The
  // small buffer fills quickly, and from then on the server cannot send.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Written by hand on a bare socket because Request would read the answer and so never stall.
  const std::string request = "GET /live/demo HTTP/1.0\r\n" + cookie + "\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  // The recording goes on: three more segments close while it stalls, and
  // other viewers are served.
  size_t before = 0;
  // WaitSegments counts from the start of the core, so the segments closed so far are counted
  // first and three are added to them.
  for (size_t i = 0, n = qvh_received_count(h, probe); i < n; ++i) {
    qvh_received r;
    if (qvh_received_at(h, probe, i, &r) && r.type == QV_SEGMENT_CLOSED_TYPE) ++before;
  }
  EXPECT_TRUE(WaitSegments(before + 3)) << Log();
  // Uses the same session as the stalled viewer, so one blocked stream must not hold up another of
  // the same login.
  Response other = Request(Port(), "GET", "/live/demo", {cookie}, "", true, 1500ms);
  EXPECT_EQ(other.status, 200);
  EXPECT_GT(other.body.size(), 10000u);
  EXPECT_EQ(Request(Port(), "GET", "/api/status", {Basic()}).status, 200);
  // Stopping with the viewer still stalled: every frame was let go of
  // (Stop checks the report) and every thread ended.
  Stop();
  // Closed only after Stop; closing it earlier would free the blocked stream and the shutdown
  // would no longer be tested against it.
  close(fd);
}

}  // namespace
}  // namespace qvweb
