// Two modules talk through the real qvServer binary: one posts from Load,
// the other answers from inside its Write, and the first receives the answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process_harness.h"
#include "tests/support/test_support.h"

namespace {

using namespace qvtest;

TEST(EndToEnd, TwoModulesExchangeEventsThroughTheServer) {
  ServerInstall install;
  const std::string plugins = install.bin() + "/plugins";
  auto addModule = [&](const std::string& file, const std::string& cfg) {
    std::string target = plugins + "/" + file;
    std::filesystem::copy_file(TestModulePath("bus_module"), target);
    WriteFile(target + ".cfg", cfg);
  };
  // asker posts 0x42 from Load; answerer takes 0x42 and answers with 0x43,
  // which only asker takes.
  addModule("asker.so", "id=0x10\nload_post=1\nload_flags=1\nload_type=0x42\nmask0=0x43\n");
  addModule("answerer.so", "id=0x20\nmask0=0x42\nanswer=1\nanswer_type=0x43\n");
  const std::string journal = install.root() + "/journal";

  SpawnOptions options;
  options.executable = install.binary();
  options.argv = {install.binary(), "--debug"};
  options.home = install.home();
  options.stdinPipe = true;
  options.env = {"QV_PROBE_FILE=" + journal};
  Process server(options);
  auto journalHas = [&](const std::string& text) {
    return ReadFile(journal).find(text) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return journalHas("asker.so write sender=32 type=0x00000043"); }))
      << ReadFile(journal) << server.out() << server.err();
  EXPECT_TRUE(journalHas("answerer.so write sender=16 type=0x00000042"));
  EXPECT_TRUE(journalHas("answerer.so posted answer result=0"));
  server.WriteStdin("\n");
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_TRUE(journalHas("asker.so unload"));
  EXPECT_TRUE(journalHas("answerer.so unload"));
}

}  // namespace
