/*
 * Runs the core inside the test process through the harness and gives tests the means to talk to
 * it. The constructor creates the harness; Start writes the configuration files, adds modules and
 * a probe and starts the core; Stop ends it and checks its report, and the destructor does so when
 * a test has not. Port and Log read the harness's log, WaitSegments counts what the probe
 * received, and LogIn posts the form. Port, WaitSegments and LogIn need a Start before them.
 */
#include "tests/web/web_fixture.h"

#include <crypt.h>
#include <qvserver/qvframe.h>
#include <qvserver/qvrecording.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>

#include "tests/recording/stop_report.h"

namespace qvweb {

// Returns an empty string when libcrypt cannot make the salt or the hash; Start checks for that
// before it writes the user.
std::string YescryptHash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return hash != nullptr ? hash : "";
}

WebTest::WebTest() {
  mkdir(root().c_str(), 0755);
  h = qvh_create();
}

WebTest::~WebTest() {
  if (started) Stop();
  if (h != nullptr) qvh_destroy(h);
}

void WebTest::Start(bool recording, const std::string& webConf) {
  ASSERT_NE(h, nullptr);
  const std::string conf = std::string(qvh_directory(h)) + "/conf.d";
  mkdir(conf.c_str(), 0755);
  // Made once per process, since yescrypt is slow by design and every test uses the same password.
  static const std::string hash = YescryptHash(PASSWORD);
  ASSERT_FALSE(hash.empty());
  // webConf goes first so that its keys stand ahead of the [users] header instead of falling into
  // that section.
  qvrec::WriteText(conf + "/web.conf", webConf + "[users]\n" + USER + " = " + hash + "\n");
  qvrec::WriteText(conf + "/archive.conf", "root = " + root() +
                                               "\nsegment_seconds = 2\nkeep_days = 0\n"
                                               "max_bytes = 0\nmin_free = 0\n");
  qvrec::WriteText(conf + "/camera.conf", "[demo]\nurl = " + qvrec::DemoClip() + "\n");
  ASSERT_EQ(qvh_add_module(h, QVWEB_WEB_MODULE), 0);
  if (recording) {
    ASSERT_EQ(qvh_add_module(h, qvrec::CameraModule().c_str()), 0);
    ASSERT_EQ(qvh_add_module(h, qvrec::ArchiveModule().c_str()), 0);
  }
  qvh_probe_config config;
  std::memset(&config, 0, sizeof config);
  config.id = PROBE_ID;
  config.masks[1] = QV_FRAME_DISPATCH_KEY;
  config.masks[3] = QV_CAMERA_STATE_KEY | QV_SEGMENT_CLOSED_KEY;
  config.accept_write = 1;
  probe = qvh_add_probe(h, &config);
  ASSERT_GE(probe, 0);
  ASSERT_EQ(qvh_start(h), 0);
  // Set before the port is checked, so that the destructor still stops a core that runs but logged
  // no address.
  started = true;
  ASSERT_GT(Port(), 0) << Log();
}

void WebTest::Stop() {
  if (!started) return;
  // Cleared before the checks, so a failure below does not make the destructor stop the core a
  // second time.
  started = false;
  const qvh_report* report = qvh_stop(h);
  ASSERT_NE(report, nullptr);
  qvrec::ExpectNothingLeftBehind(*report);
}

// The default configuration asks for port 0 and the system picks a free one, so the log is where
// the real number appears. Returns 0 while no such line exists.
int WebTest::Port() const {
  static const std::regex serving(R"(plugin web\.so: serving https?://127\.0\.0\.1:(\d+)/)");
  for (size_t i = 0, n = qvh_log_count(h); i < n; ++i) {
    std::cmatch match;
    if (std::regex_search(qvh_log_line(h, i), match, serving)) return std::stoi(match[1]);
  }
  return 0;
}

std::string WebTest::Log() const {
  std::string text;
  for (size_t i = 0, n = qvh_log_count(h); i < n; ++i)
    text += std::string(qvh_log_line(h, i)) + "\n";
  return text;
}

bool WebTest::WaitSegments(size_t count) {
  return qvrec::WaitFor(
      [&] {
        // Each poll recounts from the first event, so count means segments closed since Start, not
        // since this call.
        size_t n = 0;
        for (size_t i = 0, all = qvh_received_count(h, probe); i < all; ++i) {
          qvh_received r;
          if (qvh_received_at(h, probe, i, &r) && r.type == QV_SEGMENT_CLOSED_TYPE) ++n;
        }
        return n >= count;
      },
      60s);
}

std::string WebTest::LogIn() {
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(Port());
  // The form login refuses other origins, so the server's own is sent. The plus sign is the form
  // encoding of the blank in the password.
  const Response r =
      Request(Port(), "POST", "/login", {origin, "Content-Type: application/x-www-form-urlencoded"},
              std::string("user=") + USER + "&password=correct+horse");
  EXPECT_EQ(r.status, 303) << r.body;
  const auto it = r.headers.find("set-cookie");
  if (it == r.headers.end()) return "";
  // Keeps the name and value only; the attributes after the first semicolon are for the browser
  // and are not sent back.
  return it->second.substr(0, it->second.find(';'));
}

}  // namespace qvweb
