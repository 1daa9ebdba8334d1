// The console's parts alone: the login limiter on a given clock, ranges,
// opening beneath a root, the JSON writer, the users' check.
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "modules/web/byte_range.h"
#include "modules/web/json.h"
#include "modules/web/login_limiter.h"
#include "modules/web/recordings.h"
#include "modules/web/safe_open.h"
#include "modules/web/users.h"

namespace web {
namespace {

// The clock is an argument, so locks run out here without any sleeping. Failures count separately
// for the address and for the user name, and either count alone can lock.
TEST(LoginLimiter, LocksAfterFreeFailuresAndDoublesTheLock) {
  LoginLimiter l;
  const int64_t t0 = 1000;
  for (int i = 0; i < LoginLimiter::FREE_FAILURES; ++i) {
    EXPECT_EQ(l.Wait("10.0.0.1", "alice", t0), 0);
    l.Failed("10.0.0.1", "alice", t0);
  }
  EXPECT_EQ(l.Wait("10.0.0.1", "bob", t0), LoginLimiter::BASE_LOCK_SECONDS);    // by address
  EXPECT_EQ(l.Wait("10.0.0.2", "alice", t0), LoginLimiter::BASE_LOCK_SECONDS);  // by user
  EXPECT_EQ(l.Wait("10.0.0.2", "bob", t0), 0);
  // The lock is over at exactly its last second, not one later: the wait at t0 plus the base lock
  // is already 0.
  const int64_t t1 = t0 + LoginLimiter::BASE_LOCK_SECONDS;
  EXPECT_EQ(l.Wait("10.0.0.1", "alice", t1), 0);
  l.Failed("10.0.0.1", "alice", t1);
  // The count outlived the lock, so a single further failure locks for twice as long. The unused
  // name "x" shows the address's share alone.
  EXPECT_EQ(l.Wait("10.0.0.1", "x", t1), 2 * LoginLimiter::BASE_LOCK_SECONDS);
  // Twenty more doublings would go far past the cap, so this checks that the lock stops growing
  // there.
  for (int i = 0; i < 20; ++i) l.Failed("10.0.0.1", "alice", t1);
  EXPECT_EQ(l.Wait("10.0.0.1", "x", t1), LoginLimiter::MAX_LOCK_SECONDS);
  l.Succeeded("10.0.0.1");
  EXPECT_EQ(l.Wait("10.0.0.1", "x", t1), 0);
  EXPECT_GT(l.Wait("10.0.0.9", "alice", t1), 0);  // the user's count stays
}

// A range that starts past the end is unsatisfiable, while a malformed, reversed or multiple one
// is ignored and the whole file counts. An end past the file is clipped: 90-500 of 100 bytes gives
// 10 bytes from 90, and the suffix -30 gives 30 bytes from 70.
TEST(ByteRange, ParsesOneRangeAndIgnoresTheRest) {
  const struct {
    const char* header;
    uint64_t size;
    ByteRange::Kind kind;
    uint64_t first, length;
  } cases[] = {
      {nullptr, 100, ByteRange::WHOLE, 0, 0},
      {"bytes=0-0", 100, ByteRange::PART, 0, 1},
      {"bytes=10-19", 100, ByteRange::PART, 10, 10},
      {"bytes=90-", 100, ByteRange::PART, 90, 10},
      {"bytes=90-500", 100, ByteRange::PART, 90, 10},
      {"bytes=-30", 100, ByteRange::PART, 70, 30},
      {"bytes=-300", 100, ByteRange::PART, 0, 100},
      {"bytes=100-", 100, ByteRange::UNSATISFIABLE, 0, 0},
      {"bytes=-0", 100, ByteRange::UNSATISFIABLE, 0, 0},
      {"bytes=0-", 0, ByteRange::UNSATISFIABLE, 0, 0},
      {"bytes=20-10", 100, ByteRange::WHOLE, 0, 0},
      {"bytes=1-2,4-5", 100, ByteRange::WHOLE, 0, 0},
      {"bytes=x-5", 100, ByteRange::WHOLE, 0, 0},
      {"bytes=99999999999999999999-", 100, ByteRange::WHOLE, 0, 0},
      {"items=0-5", 100, ByteRange::WHOLE, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    const ByteRange r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    // Offset and length mean something for PART only; the zeros in the other rows are not
    // compared.
    if (c.kind == ByteRange::PART) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.length, c.length);
    }
  }
}

// Builds a root with one real file, a file beside the root, and three links: to the outside file,
// to the inside file, and to the directory above the root. Each test gets its own tree.
class Tree : public ::testing::Test {
 protected:
  Tree() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/qvweb-XXXXXX";
    base = mkdtemp(pattern);
    root = base + "/root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/cam").c_str(), 0755);
    Write(root + "/cam/inside.mp4", "inside");
    Write(base + "/outside.mp4", "outside");
    symlink((base + "/outside.mp4").c_str(), (root + "/cam/out.mp4").c_str());
    symlink((root + "/cam/inside.mp4").c_str(), (root + "/cam/in.mp4").c_str());
    symlink(base.c_str(), (root + "/up").c_str());
  }
  // rm removes the links themselves and does not descend through "up", which points back at the
  // base.
  ~Tree() override { std::system(("rm -rf " + base).c_str()); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::string base, root;
};

// Several refused paths, such as "cam/../cam/inside.mp4" and "cam//inside.mp4", would reach the
// real file with a plain open. The form of the path is thus checked as well as where it leads.
TEST_F(Tree, OpensOnlyRegularFilesBeneathTheRootAndNoLinks) {
  const struct {
    const char* relative;
    bool opens;
  } cases[] = {
      {"cam/inside.mp4", true},
      {"cam/out.mp4", false},
      {"cam/in.mp4", false},
      {"up/outside.mp4", false},
      {"../outside.mp4", false},
      {"cam/../cam/inside.mp4", false},
      {"cam//inside.mp4", false},
      {"./cam/inside.mp4", false},
      {"/cam/inside.mp4", false},
      {"cam/inside.mp4/", false},
      {"cam", false},
      {"", false},
      {"cam/missing.mp4", false},
      {"cam\\inside.mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const int fd = OpenBeneath(root, c.relative, false);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) close(fd);
  }
  // The last argument asks for a directory: "cam", refused as a file above, opens now, but the
  // link "up" stays refused even though it leads to a directory.
  const int dir = OpenBeneath(root, "cam", true);
  EXPECT_GE(dir, 0);
  close(dir);
  EXPECT_LT(OpenBeneath(root, "up", true), 0);
}

TEST(Json, EscapesWhatCouldBreakTheDocumentOrAPage) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\x01", "\"a\\nb\\u0001\""},
      {"</script>", "\"<\\/script>\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},  // overlong '/'
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJson(c.in), c.out) << c.in;
  // The calls name only values and nesting; the writer puts in the commas and colons itself.
  Json j;
  j.BeginObject().Key("a").BeginArray().Int(-1).Uint(2).Bool(true).Null().EndArray();
  j.Key("b").Double(0.5).EndObject();
  EXPECT_EQ(j.text(), "{\"a\":[-1,2,true,null],\"b\":0.5}");
}

TEST(Users, ChecksYescryptHashesAndNothingElse) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes and a cost of 0, libcrypt supplies its own salt and default cost, so the
  // hash differs on each run and only Check can confirm it.
  ASSERT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  const std::string hash = crypt_rn("s3cret", setting, &data, sizeof data);
  const Users users({{"alice", hash}});
  EXPECT_TRUE(users.Check("alice", "s3cret"));
  // The trailing blank counts: passwords are compared as given, not trimmed.
  EXPECT_FALSE(users.Check("alice", "s3cret "));
  EXPECT_FALSE(users.Check("alice", ""));
  EXPECT_FALSE(users.Check("bob", "s3cret"));
  EXPECT_FALSE(users.Check("", ""));
  EXPECT_FALSE(Users({}).Check("alice", "s3cret"));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

TEST(Recordings, GapsAreHolesLongerThanTheTolerance) {
  std::vector<SegmentInfo> s(4);
  s[0].start = 100, s[0].durationMs = 10000;  // ends at 110 s
  s[1].start = 110, s[1].durationMs = 10000;  // back to back
  s[2].start = 121, s[2].durationMs = 10000;  // 1 s later: within 1.5 s
  s[3].start = 140, s[3].durationMs = 10000;  // 9 s hole
  // Starts are in seconds, durations and results in milliseconds. The third segment ends at 121 +
  // 10 = 131 s and the fourth starts at 140 s, so 9000 ms exceed the 1500 allowed; the earlier
  // hole of 1000 ms does not.
  const std::vector<Gap> gaps = FindGaps(s, 1500);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].fromMs, 131000);
  EXPECT_EQ(gaps[0].toMs, 140000);
}

}  // namespace
}  // namespace web
