// kill -9 of the core while it records: every closed segment plays, the
// segment being written (.part) plays up to its last whole fragment, and
// the next start gives it its final name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/recording/peers.h"

namespace qvrec {
namespace {

namespace fs = std::filesystem;

// The real binary in a directory of its own, with both modules and conf.d/.
class Installed {
 public:
  Installed() {
    fs::create_directories(bin() + "/plugins");
    fs::create_directories(bin() + "/conf.d");
    fs::create_directories(dir / "home");
    fs::create_directories(root());
    chmod((bin() + "/plugins").c_str(), 0755);
    fs::copy_file(ServerBinary(), bin() + "/qvServer");
    fs::copy_file(CameraModule(), bin() + "/plugins/camera.so");
    fs::copy_file(ArchiveModule(), bin() + "/plugins/archive.so");
    WriteText(bin() + "/conf.d/camera.conf", "[demo]\nurl = " + DemoClip() + "\n");
    WriteText(bin() + "/conf.d/archive.conf", "root = " + root() +
                                                  "\nsegment_seconds = 3\nkeep_days = 0\n"
                                                  "max_bytes = 0\nmin_free = 0\n");
  }
  std::string bin() const { return dir / "bin"; }
  std::string root() const { return dir / "recordings"; }
  std::string log(const std::string& name) const { return dir / name; }
  std::unique_ptr<Child> Run(const std::string& logName) const {
    return std::make_unique<Child>(std::vector<std::string>{bin() + "/qvServer", "--debug"},
                                   log(logName), std::vector<std::string>{"HOME=" + (dir / "home")},
                                   bin(), true);
  }

 private:
  TempDir dir;
};

uint64_t Size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(KillWhileRecording, EverySegmentPlays) {
  Installed installed;
  auto core = installed.Run("first.log");
  // Two closed segments, and the open one past its header and first fragment.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto parts = FindFiles(installed.root(), ".part");
        return FindFiles(installed.root(), ".mp4").size() >= 2 && parts.size() == 1 &&
               Size(parts[0]) > 20000;
      },
      60s))
      << ReadText(installed.log("first.log"));
  core->Signal(SIGKILL);
  core->Wait(20s);

  const std::vector<std::string> closed = FindFiles(installed.root(), ".mp4");
  const std::vector<std::string> parts = FindFiles(installed.root(), ".part");
  ASSERT_EQ(parts.size(), 1u);
  for (const std::string& path : closed) {
    SCOPED_TRACE(path);
    EXPECT_EQ(DecodeErrors(path), "");
    EXPECT_EQ(ProbeFile(path).videoCodec, "h264");
  }
  Probed part = ProbeFile(parts[0]);
  EXPECT_EQ(part.videoCodec, "h264");
  EXPECT_GT(part.videoPackets, 0);
  EXPECT_EQ(DecodeErrors(parts[0]), "");

  // The next start keeps what the kill left, under its final name.
  core = installed.Run("second.log");
  const std::string recovered = parts[0].substr(0, parts[0].size() - 5);
  EXPECT_TRUE(WaitFor([&] { return Size(recovered) > 0; }, 30s))
      << ReadText(installed.log("second.log"));
  core->CloseStdin();
  EXPECT_EQ(core->Wait(30s), 0) << ReadText(installed.log("second.log"));
  EXPECT_NE(ReadText(installed.log("second.log")).find("recovered " + recovered),
            std::string::npos);
  EXPECT_EQ(DecodeErrors(recovered), "");
  EXPECT_TRUE(FindFiles(installed.root(), ".part").empty());
}

}  // namespace
}  // namespace qvrec
