// A paced post that waits long for its previous frame is named with who
// holds that frame: a sink that keeps each frame until the next (the trap
// that stops a stream for good), and a sink whose call takes a while (the
// post then goes on, and says so). The statistics show the wait too.
#include <gtest/gtest.h>

#include "core/core.h"
#include "tests/support/test_support.h"

namespace {

using namespace qvtest;

bool Logged(LogCapture& log, const std::string& part) {
  for (auto& [level, text] : log.Entries())
    if (level == wxLOG_Warning && text.find(part) != std::string::npos) return true;
  return false;
}

TEST(PacingWatch, ALongWaitNamesWhoHoldsThePreviousFrame) {
  struct Case {
    const char* name;
    const char* sinkCfg;
    const char* holder;  // how the warning names what keeps the frame
    bool goesOn;
  };
  const Case cases[] = {
      {"a sink that keeps each frame until the next", "id=0x7200\nretain_every=1\n",
       "retained by plugin sink.so", false},
      {"a sink whose first call takes 3 s", "id=0x7200\nretain_every=0\nfirst_write_ms=3000\n",
       "in a call of plugin sink.so", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleDir dir;
    ScopedChdir workingDir(dir.path());
    ProbeClear();
    dir.AddModule("shape_source", "source.so", "id=0x7100\n");
    dir.AddModule("shape_sink", "sink.so", c.sinkCfg);
    LogCapture log;
    Core core(dir.ExecutablePath());
    core.Start();
    const std::string waited =
        "plugin source.so posting on stream 0x00000007 has waited 2 s for its previous frame, " +
        std::string(c.holder);
    EXPECT_TRUE(WaitUntil([&] { return Logged(log, waited); }, std::chrono::seconds(10))) << waited;
    if (c.goesOn) {
      EXPECT_TRUE(WaitUntil([&] {
        return Logged(log,
                      "plugin source.so posting on stream "
                      "0x00000007 went on after");
      }));
    } else {
      core.LogStatistics();
      bool shown = false;
      for (auto& [level, text] : log.Entries())
        if (text.rfind("statistics: plugin source.so posting on stream 0x00000007 has waited ",
                       0) == 0 &&
            text.find("retained by plugin sink.so") != std::string::npos)
          shown = true;
      EXPECT_TRUE(shown);
    }
    core.Stop();
    // The stop ends the wait; a stream that does not go on says nothing more.
    EXPECT_EQ(Logged(log, "went on after"), c.goesOn);
  }
}

}  // namespace
