// web.so in the real core (the harness, in this process), beside the real
// camera module playing the demo clip in a loop and the archive recording
// it under a temporary root, with a probe that receives the frames and
// the camera and archive events. Users' hashes are made with libcrypt.
#pragma once

#include <gtest/gtest.h>
#include <qvserver/qvharness.h>

#include <string>
#include <vector>

#include "tests/recording/peers.h"
#include "tests/web/http_client.h"

namespace qvweb {

// A yescrypt hash of `password`, as `mkpasswd -m yescrypt` makes.
std::string YescryptHash(const std::string& password);

class WebTest : public ::testing::Test {
 protected:
  static constexpr uint32_t PROBE_ID = 0x00575054;  // "TPW"
  static constexpr const char* USER = "alice";
  static constexpr const char* PASSWORD = "correct horse";

  WebTest();
  ~WebTest() override;

  std::string root() const { return work / "recordings"; }
  // Starts the core with web.so (web.conf = `webConf` plus the user), and
  // with the camera and archive modules when `recording`.
  void Start(bool recording, const std::string& webConf = "listen = 127.0.0.1:0\n");
  void Stop();
  int Port() const;  // from the "serving http://..." line
  std::string Log() const;
  // Waits for `count` closed segments.
  bool WaitSegments(size_t count);
  // Logs in through the form; the cookie ("qv_session=...") or "".
  std::string LogIn();
  std::string Basic() const { return BasicAuth(USER, PASSWORD); }

  qvrec::TempDir work;
  qvh_harness* h = nullptr;
  int probe = -1;
  bool started = false;
};

}  // namespace qvweb
