// The syslog target, on the real system-log interface: entries are read
// from this test's private /dev/log.
#include "app/log_syslog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "tests/support/process_harness.h"

using namespace qvtest;

namespace {

class Exposed : public wxLogSyslog {
 public:
  using wxLogSyslog::DoLogText;
  using wxLogSyslog::DoLogTextAtLevel;
  using wxLogSyslog::wxLogSyslog;
};

class SyslogTargetTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateSystem()) GTEST_SKIP() << PrivateSystemFailure();
    Syslog::Clear();
  }

  // Makes `target` the framework's active target for the test's duration.
  void Activate(wxLog* target) {
    delete wxLog::SetActiveTarget(target);
    active.reset(target);
  }
  void TearDown() override {
    if (active) {
      wxLog::SetActiveTarget(nullptr);
      active.reset();
    }
  }

  // The entry that `message` became.
  static SyslogEntry Received(const std::string& message) {
    auto entry = Syslog::WaitFor(message, getpid());
    EXPECT_TRUE(entry) << message;
    if (entry) {
      EXPECT_EQ(entry->message, message);
    }
    return entry.value_or(SyslogEntry{});
  }

  std::unique_ptr<wxLog> active;
};

TEST_F(SyslogTargetTest, EachLevelIsFiledAtItsPriority) {
  Exposed target("duvazizivu");
  const struct {
    wxLogLevel level;
    int severity;
  } table[] = {
      {wxLOG_FatalError, LOG_CRIT},
      {wxLOG_Error, LOG_ERR},
      {wxLOG_Warning, LOG_WARNING},
      {wxLOG_Message, LOG_INFO},
      {wxLOG_Status, LOG_NOTICE},
      {wxLOG_Info, LOG_INFO},
      {wxLOG_Debug, LOG_DEBUG},
      {wxLOG_Trace, LOG_DEBUG},
      {wxLOG_Progress, LOG_INFO},
      {8, LOG_INFO},
      {100, LOG_INFO},
  };
  for (const auto& row : table) {
    const std::string text = "entry at level " + std::to_string(row.level);
    SCOPED_TRACE(text);
    target.DoLogTextAtLevel(row.level, text);
    SyslogEntry entry = Received(text);
    EXPECT_EQ(entry.severity, row.severity);
    EXPECT_EQ(entry.facility, LOG_DAEMON >> 3);
    EXPECT_EQ(entry.ident, "duvazizivu");
  }
}

// Through the framework's log functions: nothing the framework adds by
// default (time stamps, "Error: ") reaches the line.
TEST_F(SyslogTargetTest, LogFunctionsPassTheirTextUnchanged) {
  Activate(new wxLogSyslog("duvazizivu"));
  wxLogError("Core did not start.");
  EXPECT_EQ(Received("Core did not start.").severity, LOG_ERR);
  wxLogWarning("Received signal %i but did nothing with it.", 10);
  EXPECT_EQ(Received("Received signal 10 but did nothing with it.").severity, LOG_WARNING);
  // Percent signs and directives in the message are data, not a format.
  wxLogMessage("%s", "100% done, %s %d %n %%");
  EXPECT_EQ(Received("100% done, %s %d %n %%").severity, LOG_INFO);
}

TEST_F(SyslogTargetTest, PlainTextIsFiledAsInfo) {
  Exposed target("duvazizivu");
  target.DoLogText("plain text entry");
  EXPECT_EQ(Received("plain text entry").severity, LOG_INFO);
}

TEST_F(SyslogTargetTest, IdentityIsTheTargetsOwnCopy) {
  {
    Exposed unknown;
    unknown.DoLogText("default identity");
    EXPECT_EQ(Received("default identity").ident, "UNKNOWN");
  }
  {
    Exposed empty(nullptr);
    empty.DoLogText("null identity");
    EXPECT_EQ(Received("null identity").ident, "");
  }
  {
    // The system log keeps the pointer it was opened with: the caller's
    // buffer changing afterwards must not change the identity.
    char ident[] = "duvazizivu";
    Exposed named(ident);
    std::memset(ident, 'x', sizeof ident - 1);
    named.DoLogText("copied identity");
    EXPECT_EQ(Received("copied identity").ident, "duvazizivu");
  }
}

}  // namespace
