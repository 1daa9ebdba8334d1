// The monitor sample prints every delivery to standard output, or to the
// system log when QV_MONITOR_SYSLOG switches it there.
#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/examples/examples_fixture.h"
#include "tests/support/core_test_access.h"
#include "tests/support/process_harness.h"

namespace {

// Sends this process's standard output to a file while it exists.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }

 private:
  int saved;
};

class MonitorTest : public ExamplesFixture {
 protected:
  MonitorTest() { AddSample("monitor"); }
  // Runs the core until the status document and `text` have been delivered.
  void RunWithText(const std::string& line, const std::function<bool()>& delivered) {
    Start();
    CoreTestAccess::BusOf(*core).PostText(wxString::FromUTF8(line));
    EXPECT_TRUE(qvtest::WaitUntil(delivered));
    Stop();
  }
  const std::string statusHead = "monitor: ioctl 2 length ";
  const std::string text = "100% sure: %s %n %d";  // a format would crash or garble it
};

TEST_F(MonitorTest, WritesToStandardOutputUnlessSwitched) {
  for (const char* value : {"", "0"}) {
    SCOPED_TRACE(std::string("QV_MONITOR_SYSLOG=") + value);
    SetEnv("QV_MONITOR_SYSLOG", value);
    const std::string out = dir.path() + "/stdout.txt";
    {
      StdoutToFile redirect(out);
      RunWithText(text,
                  [&] { return qvtest::ReadFile(out).find(text + "\n") != std::string::npos; });
    }
    const std::string printed = qvtest::ReadFile(out);
    EXPECT_NE(printed.find(statusHead), std::string::npos) << printed;
    EXPECT_NE(printed.find(": <?xml ?><Quor Delta=\"0\"><Modules>"), std::string::npos);
    EXPECT_NE(printed.find("monitor: write sender 0x80000000 type 0x01000002 flags 0x040 length " +
                           std::to_string(text.size()) + ": " + text + "\n"),
              std::string::npos)
        << printed;
  }
}

TEST_F(MonitorTest, SwitchedToTheSystemLogKeepsTheProcessIdentAndFacility) {
  if (!qvtest::EnterPrivateSystem()) GTEST_SKIP() << qvtest::PrivateSystemFailure();
  qvtest::Syslog::Clear();
  SetEnv("QV_MONITOR_SYSLOG", "1");
  // As the daemon's log target does: the module must log under this ident.
  openlog("duvazizivu", LOG_PID | LOG_CONS, LOG_DAEMON);
  const std::string out = dir.path() + "/stdout.txt";
  {
    StdoutToFile redirect(out);
    Start();
    CoreTestAccess::BusOf(*core).PostText(wxString::FromUTF8(text));
    EXPECT_TRUE(qvtest::Syslog::WaitFor("monitor: write sender 0x80000000 type 0x01000002"));
    Stop();
  }
  auto status = qvtest::Syslog::WaitFor(statusHead, getpid());
  ASSERT_TRUE(status);
  EXPECT_NE(status->message.find(": <?xml ?><Quor Delta=\"0\"><Modules>"), std::string::npos);
  EXPECT_EQ(status->ident, "duvazizivu");
  EXPECT_EQ(status->facility, LOG_DAEMON >> 3);
  EXPECT_EQ(status->severity, LOG_INFO);
  auto line = qvtest::Syslog::WaitFor("monitor: write sender 0x80000000 type 0x01000002");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "monitor: write sender 0x80000000 type 0x01000002 flags 0x040 length " +
                               std::to_string(text.size()) + ": " + text);
  // Nothing went to standard output.
  EXPECT_EQ(qvtest::ReadFile(out).find("monitor:"), std::string::npos);
  closelog();
}

}  // namespace
