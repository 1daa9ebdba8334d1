// The modules' parts that need no peer: URL masking, the configuration
// files and their messages, the reconnect waits, segment names, recovery
// of a segment a crash left open, and the retention order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "modules/archive/adts.h"
#include "modules/archive/archive_config.h"
#include "modules/archive/retention.h"
#include "modules/archive/segment_paths.h"
#include "modules/camera/backoff.h"
#include "modules/camera/camera_config.h"
#include "modules/common/ini_file.h"
#include "modules/common/log.h"
#include "modules/common/names.h"
#include "modules/common/url.h"
#include "tests/recording/peers.h"

namespace qvrec {
namespace {

TEST(MaskCredentials, HidesEveryPassword) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"rtsp://user:secret@192.0.2.10:554/stream1", "rtsp://user:***@192.0.2.10:554/stream1"},
      {"rtsp://user@192.0.2.10/s", "rtsp://user@192.0.2.10/s"},
      {"rtsp://192.0.2.10/s", "rtsp://192.0.2.10/s"},
      {"rtsp://u:p@ss:w/rd@host/s", "rtsp://u:***@host/s"},  // '@' and '/' in the password
      {"http://cam/video.cgi?user=admin&pwd=x1&res=hd",
       "http://cam/video.cgi?user=admin&pwd=***&res=hd"},
      {"http://cam/v?Password=x;resolution=1#top", "http://cam/v?Password=***;resolution=1#top"},
      {"method DESCRIBE failed for rtsp://a:b@h/x: 401",
       "method DESCRIBE failed for rtsp://a:***@h/x: 401"},
      {"two: rtsp://a:b@h/1 and http://c:d@i/2", "two: rtsp://a:***@h/1 and http://c:***@i/2"},
      {"media/demo.mp4", "media/demo.mp4"},
      {"odd ://x:y@z", "odd ://x:y@z"},  // no scheme: not a URL
  };
  for (const auto& c : cases) EXPECT_EQ(qvm::MaskCredentials(c.in), c.out) << c.in;
}

// This program offers no host services (nothing defines QvGetHostServices):
// the lines go to standard error under the module's name, debug lines not.
TEST(ModuleLog, FallsBackToStandardErrorWithoutHostServices) {
  StderrCapture captured;
  qvm_log_init("camera", 0x0051434Du);
  qvm_log(QVM_LOG_WARNING, "camera %s down", "front");
  qvm_log(QVM_LOG_DEBUG, "only with a host");
  EXPECT_EQ(captured.Text(), "camera: camera front down\n");
}

// ADTS headers as MPEG-TS carries AAC: the config MP4 needs, and frames
// that MP4 cannot hold as one sample refused.
TEST(Adts, BuildsTheConfigAndRefusesWhatMp4CannotHold) {
  // A header for `size` bytes: AAC LC, 48 kHz (index 3), `channels`, one block.
  auto frame = [](size_t size, bool crc, unsigned channels, unsigned blocks) {
    std::vector<uint8_t> f(size, 0);
    f[0] = 0xFF;
    f[1] = crc ? 0xF0 : 0xF1;
    f[2] = (1 << 6) | (3 << 2) | (channels >> 2);
    f[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((size >> 11) & 3));
    f[4] = static_cast<uint8_t>(size >> 3);
    f[5] = static_cast<uint8_t>((size & 7) << 5) | 0x1F;
    f[6] = 0xFC | blocks;
    return f;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    size_t header;  // 0: refused
    std::vector<uint8_t> config;
  } cases[] = {
      {"mono", frame(100, false, 1, 0), 7, {0x11, 0x88}},
      {"stereo with a CRC", frame(100, true, 2, 0), 9, {0x11, 0x90}},
      {"two raw blocks", frame(100, false, 1, 1), 0, {}},
      {"channels from a program config element", frame(100, false, 0, 0), 0, {}},
      {"length not the frame's",
       [&] {
         auto f = frame(100, false, 1, 0);
         f.pop_back();
         return f;
       }(),
       0,
       {}},
      {"raw AAC", {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C, 0x00, 0x00}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    archive::AdtsFrame parsed;
    EXPECT_EQ(archive::ParseAdts(c.data.data(), c.data.size(), &parsed), c.header != 0);
    if (c.header == 0) continue;
    EXPECT_EQ(parsed.headerBytes, c.header);
    EXPECT_EQ(parsed.config, c.config);
  }
}

TEST(CameraNames, AreSafePathComponents) {
  for (const char* good : {"front-door", "cam_2", "A.b", "x"})
    EXPECT_TRUE(qvm::IsValidCameraName(good));
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a b", "caf\xc3\xa9", "../x"})
    EXPECT_FALSE(qvm::IsValidCameraName(bad)) << bad;
  EXPECT_FALSE(qvm::IsValidCameraName(std::string(64, 'a')));
  EXPECT_TRUE(qvm::IsValidCameraName(std::string(63, 'a')));
}

// Each bad file gives one message that names the file, the line and the key.
TEST(CameraConfig, NamesFileLineAndKey) {
  TempDir dir;
  const std::string path = dir / "camera.conf";
  const struct {
    std::string text;
    const char* error;  // "" when the file is good
  } cases[] = {
      {"[a]\nurl = rtsp://h/s\ntransport = udp\ntimeout = 5\naudio = no\n[b]\nurl = x.mp4\n", ""},
      {"url = rtsp://h/s\n", ":1: key 'url': outside a [camera] section"},
      {"[a]\nurl = rtsp://h/s\ntransport = sctp\n",
       ":3: key 'transport': 'sctp' is neither tcp nor udp"},
      {"[a]\nurl = rtsp://h/s\ntimeout = 0\n",
       ":3: key 'timeout': '0' is outside 1 to 3600 (seconds)"},
      {"[a]\nurl = rtsp://h/s\naudio = maybe\n", ":3: key 'audio': 'maybe' is neither yes nor no"},
      {"[a]\ntransport = tcp\n", ":2: camera [a] has no url"},
      {"[a b]\nurl = x\n", ":2: camera name [a b] is not usable"},
      {"[a]\nurl = x\nurl = y\n", ":3: key 'url' given a second time in [a] (first at line 2)"},
      {"[a]\nurl = x\n[b]\nurl = y\n[a]\naudio = no\n", ":6: section [a] given a second time"},
      {"[a]\nthis is not a line\n", ":2: neither a [section] nor a key = value line"},
      {"[a]\nurl = rtsp://h/" + std::string(250, 'x') + "\n", ":2: line too long"},
  };
  for (const auto& c : cases) {
    WriteText(path, c.text);
    std::vector<camera::CameraConfig> cameras;
    std::vector<std::string> warnings;
    std::string error;
    const bool ok = camera::LoadCameraConfig(path, &cameras, &warnings, &error);
    SCOPED_TRACE(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << error;
      ASSERT_EQ(cameras.size(), 2u);
      EXPECT_TRUE(cameras[0].udp);
      EXPECT_EQ(cameras[0].timeoutSeconds, 5);
      EXPECT_FALSE(cameras[0].audio);
      EXPECT_EQ(cameras[1].name, "b");
      EXPECT_FALSE(cameras[1].udp);
      EXPECT_EQ(cameras[1].timeoutSeconds, camera::DEFAULT_TIMEOUT_SECONDS);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.rfind(path, 0), 0u) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // Unknown keys, and keys that do not apply, are warned about.
  WriteText(path, "[a]\nurl = x.mp4\ntransport = udp\ncolour = red\n");
  std::vector<camera::CameraConfig> cameras;
  std::vector<std::string> warnings;
  std::string error;
  ASSERT_TRUE(camera::LoadCameraConfig(path, &cameras, &warnings, &error));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(":4: key 'colour': unknown key"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find(":3: key 'transport': applies to rtsp URLs only"), std::string::npos);
  qvm::IniFile missing;
  EXPECT_FALSE(qvm::ReadIniFile(dir / "missing.conf", &missing, &error));
  EXPECT_NE(error.find("missing.conf: cannot be read: No such file or directory"),
            std::string::npos)
      << error;
}

TEST(ArchiveConfig, ReadsSizesAndNamesErrors) {
  TempDir dir;
  const std::string path = dir / "archive.conf";
  WriteText(path,
            "root = rec\nsegment_seconds = 30\nkeep_days = 0\nmax_bytes = 500G\nmin_free = 5g\n");
  archive::ArchiveConfig config;
  std::vector<std::string> warnings;
  std::string error;
  ASSERT_TRUE(archive::LoadArchiveConfig(path, &config, &warnings, &error)) << error;
  EXPECT_EQ(config.root[0], '/');  // taken from the working directory
  EXPECT_EQ(config.segmentSeconds, 30);
  EXPECT_EQ(config.keepDays, 0);
  EXPECT_EQ(config.maxBytes, 500ull << 30);
  EXPECT_EQ(config.minFree, 5ull << 30);
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"segment_seconds = 5\n", "no root given"},
      {"root = /r\nsegment_seconds = 0\n", ":2: key 'segment_seconds': '0' is outside 1 to 3600"},
      {"root = /r\nmax_bytes = 5X\n", ":2: key 'max_bytes': '5X' is not a size"},
      {"root = /r\nmin_free = -1\n", ":2: key 'min_free': '-1' is not a size"},
      {"root = /r\nmax_bytes = 99999999999999999999\n", ":2: key 'max_bytes'"},
  };
  for (const auto& c : cases) {
    WriteText(path, c.text);
    EXPECT_FALSE(archive::LoadArchiveConfig(path, &config, &warnings, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// 1 s, doubling, at most 30 s, each within +-20 %; a success starts again.
TEST(Backoff, DoublesUpToThirtySecondsWithJitter) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    camera::Backoff backoff(seed);
    double base = 1000;
    for (int attempt = 0; attempt < 10; ++attempt) {
      const double wait = static_cast<double>(backoff.Next().count());
      EXPECT_GE(wait, std::min(base, 30000.0) * 0.8 - 1) << attempt;
      EXPECT_LE(wait, std::min(base * 1.2, 30000.0)) << attempt;
      base *= 2;
    }
    backoff.Reset();
    EXPECT_LE(backoff.Next().count(), 1200);
  }
}

TEST(SegmentNames, RoundTripAndRefuseOthers) {
  const int64_t t = 1735732800;  // 2025-01-01 12:00:00 UTC
  EXPECT_EQ(archive::SegmentPath("/r", "cam", t, 1), "/r/cam/2025-01-01/cam-20250101-120000.mp4");
  EXPECT_EQ(archive::SegmentPath("/r", "cam", t, 3), "/r/cam/2025-01-01/cam-20250101-120000-3.mp4");
  int64_t parsed = 0;
  unsigned suffix = 9;
  EXPECT_TRUE(archive::ParseSegmentName("cam", "cam-20250101-120000.mp4", &parsed, &suffix));
  EXPECT_EQ(parsed, t);
  EXPECT_EQ(suffix, 0u);
  EXPECT_TRUE(archive::ParseSegmentName("cam", "cam-20250101-120000-3.mp4", &parsed, &suffix));
  EXPECT_EQ(suffix, 3u);
  for (const char* other : {"cam-20250101-120000.mp4.part", "cam-20250101-1200.mp4",
                            "other-20250101-120000.mp4", "cam-20251301-120000.mp4",
                            "cam-20250101-120000-1.mp4", "cam-20250101-120000.mkv", "notes.txt"})
    EXPECT_FALSE(archive::ParseSegmentName("cam", other, &parsed, &suffix)) << other;
  EXPECT_TRUE(archive::IsDayDirectoryName("2025-01-01"));
  EXPECT_FALSE(archive::IsDayDirectoryName("2025-1-01"));
}

std::string Box(const char* type, size_t payload) {
  std::string box(8 + payload, '\0');
  const uint32_t size = static_cast<uint32_t>(box.size());
  box[0] = static_cast<char>(size >> 24);
  box[1] = static_cast<char>(size >> 16);
  box[2] = static_cast<char>(size >> 8);
  box[3] = static_cast<char>(size);
  std::memcpy(&box[4], type, 4);
  return box;
}

// What a crash leaves: whole fragments are kept, a torn one is cut off, and
// a file without any whole fragment is removed.
TEST(RecoverPart, KeepsWholeFragmentsOnly) {
  TempDir dir;
  const std::string head = Box("ftyp", 16) + Box("moov", 100);
  const std::string fragment = Box("moof", 40) + Box("mdat", 1000);
  const struct {
    std::string contents;
    uint64_t kept;  // 0: removed
  } cases[] = {
      {head + fragment + fragment, head.size() + 2 * fragment.size()},
      {head + fragment + fragment.substr(0, 500), head.size() + fragment.size()},
      {head + fragment + Box("moof", 40), head.size() + fragment.size()},
      {head + fragment + fragment + Box("mfra", 20), head.size() + 2 * fragment.size()},
      {head + fragment.substr(0, 100), 0},
      {head.substr(0, 50), 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string part = dir / ("s" + std::to_string(n++) + ".mp4.part");
    WriteText(part, c.contents);
    std::string kept, why;
    uint64_t bytes = 0;
    ASSERT_TRUE(archive::RecoverPart(part, &kept, &bytes, &why)) << why;
    EXPECT_EQ(access(part.c_str(), F_OK), -1);
    if (c.kept == 0) {
      EXPECT_EQ(kept, "");
    } else {
      EXPECT_EQ(kept, part.substr(0, part.size() - 5));
      EXPECT_EQ(bytes, c.kept);
      EXPECT_EQ(std::filesystem::file_size(kept), c.kept);
    }
  }
}

// Retention on an archive of 3 cameras: age first, then size, oldest of
// all cameras first; names the archive did not write are left alone.
TEST(Retention, DeletesByAgeThenSizeOldestFirst) {
  TempDir dir;
  archive::ArchiveConfig config;
  config.root = dir.path();
  config.keepDays = 7;
  config.maxBytes = 3000;
  config.minFree = 0;
  const int64_t now = time(nullptr);
  struct Seed {
    const char* camera;
    int hoursAgo;
    bool survives;
  };
  const Seed seeds[] = {
      {"a", 24 * 9, false},                   // too old
      {"b", 24 * 8, false},                   // too old
      {"a", 50, false},                       // the oldest of the rest: over max_bytes
      {"c", 40, false},     {"b", 30, true},  // 3 x 1000 bytes fit
      {"a", 20, true},      {"c", 10, true},
  };
  std::vector<std::string> paths;
  for (const Seed& s : seeds) {
    const int64_t t = now - s.hoursAgo * 3600;
    const std::string path = archive::SegmentPath(dir.path(), s.camera, t, 1);
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    WriteText(path, std::string(1000, 'x'));
    paths.push_back(path);
  }
  const std::string stray = dir / "a/unrelated.mp4";
  WriteText(stray, std::string(5000, 'x'));
  archive::Retention retention(config, [] { return uint64_t{0}; });
  retention.Scan();
  EXPECT_EQ(retention.indexedSegments(), 7u);
  retention.Pass();
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(access(paths[i].c_str(), F_OK) == 0, seeds[i].survives) << paths[i];
  EXPECT_EQ(retention.indexedBytes(), 3000u);
  EXPECT_EQ(access(stray.c_str(), F_OK), 0);
  // Emptied day directories went with their last segment.
  EXPECT_FALSE(std::filesystem::exists(paths[0].substr(0, paths[0].rfind('/'))));
}

}  // namespace
}  // namespace qvrec
