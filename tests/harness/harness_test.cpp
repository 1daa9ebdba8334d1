// The module authors' harness through its C interface: one harness per
// process, the verdicts and the refused list, what probes record and hold,
// the stop report for a module that keeps payloads and for a call that
// outlives the unload, the working directory and the core's log.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <qvserver/qvharness.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t TESTER_ID = 0x00544553u;
constexpr uint32_t PROBE_ID = 0x00505242u;
constexpr uint32_t TYPE = 0x00000300u;          // class 0: the key is the type
constexpr uint32_t COUNTED_TYPE = 0x01000300u;  // with EVENT_SELECT_0: a counted event
constexpr int WAIT_MS = 20000;

std::string TestModule(const char* name) {
  return std::string(QV_TEST_MODULE_DIR) + "/" + name + ".so";
}

// Gives an empty string when getcwd fails, so the caller's comparison with a directory fails
// instead of reading an unfilled buffer.
std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// A path that cannot be examined counts as no directory, which is how the removal of a harness
// directory shows after qvh_destroy.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Zeroes the whole record first, so that masks and switches a test does not set are 0 rather than
// stack contents.
qvh_probe_config ProbeConfig(uint32_t id) {
  qvh_probe_config config;
  std::memset(&config, 0, sizeof config);
  config.id = id;
  return config;
}

// Holds one harness per test. Because a process can have one at a time, the destructor must give
// it up before the next test's constructor runs. A constructor cannot stop a test with ASSERT, so
// each test checks h for null first.
class HarnessTest : public ::testing::Test {
 protected:
  HarnessTest() : h(qvh_create()) {}
  ~HarnessTest() override { qvh_destroy(h); }
  qvh_harness* h;
};

// A plain TEST, not the fixture: a harness made by the fixture would already occupy the process
// and the first qvh_create here would return null.
TEST(HarnessLifeTest, OneHarnessPerProcessInADirectoryOfItsOwn) {
  qvh_harness* h = qvh_create();
  ASSERT_NE(h, nullptr);
  // Copied into a string because the path is still needed after qvh_destroy, to check its removal
  // and to compare it with the next harness's directory.
  const std::string dir = qvh_directory(h);
  struct stat st;
  ASSERT_EQ(stat((dir + "/plugins").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // the loader refuses world-writable
  // Cleared so that EBUSY below can come only from the refused second create.
  errno = 0;
  EXPECT_EQ(qvh_create(), nullptr);
  EXPECT_EQ(errno, EBUSY);
  qvh_destroy(h);
  EXPECT_FALSE(IsDirectory(dir));
  h = qvh_create();  // the next one may come
  ASSERT_NE(h, nullptr);
  EXPECT_NE(dir, qvh_directory(h));
  qvh_destroy(h);
}

TEST_F(HarnessTest, VerdictsOfTheTestsPostsAndTheRefusedList) {
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qvh_post_event(h, TESTER_ID, EVENT_SELECT_0, TYPE, "x", 1), POST_NOT_ADMITTED)
      << "before start";
  ASSERT_EQ(qvh_start(h), 0);
  EXPECT_EQ(qvh_start(h), -1);
  struct Case {
    const char* what;
    uint32_t flags, type, streamKey;
    int32_t verdict;
  } cases[] = {
      {"ordinary", EVENT_SELECT_0, TYPE, 0, POST_ACCEPTED},
      {"counted without an announcement", EVENT_SELECT_0, COUNTED_TYPE, 0, POST_NOT_ADMITTED},
      {"stream key from a thread that serves no stream", EVENT_SELECT_1, TYPE, 7,
       POST_STREAM_REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventRecord event;
    QV_PRESET(&event, EventRecord, 1);
    event.sender = TESTER_ID;
    event.flags = c.flags;
    event.type = c.type;
    event.streamKey = c.streamKey;
    event.data = const_cast<char*>("payload");
    event.length = 7;
    EXPECT_EQ(qvh_post(h, &event), c.verdict);
  }
  const qvh_report* report = qvh_stop(h);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(qvh_stop(h), nullptr);
  EXPECT_EQ(report->module_count, 0u);
  ASSERT_EQ(report->refused_count, 2u);
  EXPECT_EQ(report->refused[0].sender, TESTER_ID);
  EXPECT_EQ(report->refused[0].type, COUNTED_TYPE);
  EXPECT_EQ(report->refused[0].result, POST_NOT_ADMITTED);
  EXPECT_EQ(report->refused[1].stream_key, 7u);
  EXPECT_EQ(report->refused[1].result, POST_STREAM_REFUSED);
  // The post log has all three of the run, with their lengths.
  ASSERT_EQ(qvh_post_count(h), 3u);
  qvh_post_record post;
  ASSERT_TRUE(qvh_post_at(h, 0, &post));
  EXPECT_EQ(post.result, POST_ACCEPTED);
  EXPECT_EQ(post.length, 7u);
  EXPECT_FALSE(qvh_post_at(h, 3, &post));
}

TEST_F(HarnessTest, ProbesRecordWritesOpeningsAndBroadcastsAsConfigured) {
  ASSERT_NE(h, nullptr);
  qvh_probe_config writer = ProbeConfig(PROBE_ID);
  writer.masks[0] = TYPE;      // deliveries through Write
  writer.masks[1] = TYPE + 1;  // openings of type TYPE + 1
  writer.accept_write = 1;
  writer.use_read_threads = 1;
  qvh_probe_config listener = ProbeConfig(PROBE_ID + 1);
  listener.broadcasts = 1;
  const int w = qvh_add_probe(h, &writer);
  const int l = qvh_add_probe(h, &listener);
  ASSERT_EQ(w, 0);
  ASSERT_EQ(l, 1);
  ASSERT_EQ(qvh_start(h), 0);

  ASSERT_EQ(qvh_post_event(h, TESTER_ID, EVENT_SELECT_0 | 0x4000, TYPE, "abc", 3), POST_ACCEPTED);
  ASSERT_EQ(qvh_open_stream(h, EVENT_SELECT_1, TYPE + 1, 0x55, "open", 4), POST_ACCEPTED);
  ASSERT_TRUE(qvh_wait_received(h, w, 2, WAIT_MS));
  ASSERT_TRUE(qvh_wait_received(h, l, 1, WAIT_MS));  // the status document
  EXPECT_EQ(qvh_cancel_stream(h, 0x55), POST_ACCEPTED);
  ASSERT_NE(qvh_stop(h), nullptr);

  // Write and Read, in either order (the Read runs on a call thread).
  ASSERT_EQ(qvh_received_count(h, w), 2u);
  for (size_t i = 0; i < 2; ++i) {
    qvh_received r;
    ASSERT_TRUE(qvh_received_at(h, w, i, &r));
    const std::string bytes(reinterpret_cast<const char*>(r.data), r.length);
    if (r.via == QVH_VIA_WRITE) {
      EXPECT_EQ(r.sender, TESTER_ID);
      EXPECT_EQ(r.flags, EVENT_SELECT_0 | 0x4000u);
      EXPECT_EQ(r.type, TYPE);
      EXPECT_EQ(r.stream_key, 0u);
      EXPECT_EQ(bytes, "abc");
    } else {
      EXPECT_EQ(r.via, QVH_VIA_READ);
      EXPECT_EQ(r.stream_key, 0x55u);
      EXPECT_EQ(bytes, "open");
    }
    EXPECT_FALSE(r.held);
  }
  // The listener has the broadcasts only: the status document names both probes.
  qvh_received status;
  ASSERT_TRUE(qvh_received_at(h, l, 0, &status));
  EXPECT_EQ(status.via, QVH_VIA_BROADCAST_OTHERS);
  const std::string text(reinterpret_cast<const char*>(status.data), status.length);
  EXPECT_NE(text.find("<Modules>"), std::string::npos) << text;
  EXPECT_NE(text.find("Filename=\"qvh-probe-0.so\""), std::string::npos) << text;
  EXPECT_NE(text.find("Filename=\"qvh-probe-1.so\""), std::string::npos) << text;
  for (size_t i = 0; i < qvh_received_count(h, l); ++i) {
    qvh_received r;
    ASSERT_TRUE(qvh_received_at(h, l, i, &r));
    EXPECT_NE(r.via, QVH_VIA_WRITE);
  }
}

TEST_F(HarnessTest, ARetainingProbeHoldsUntilReleasedAndGivesBackAtClose) {
  ASSERT_NE(h, nullptr);
  qvh_probe_config config = ProbeConfig(PROBE_ID);
  config.masks[0] = TYPE;
  config.accept_write = 1;
  config.retain = 1;
  const int p = qvh_add_probe(h, &config);
  ASSERT_EQ(qvh_start(h), 0);
  ASSERT_EQ(qvh_post_event(h, TESTER_ID, EVENT_SELECT_0, TYPE, "one", 3), POST_ACCEPTED);
  ASSERT_EQ(qvh_post_event(h, TESTER_ID, EVENT_SELECT_0, TYPE, "two", 3), POST_ACCEPTED);
  ASSERT_TRUE(qvh_wait_received(h, p, 2, WAIT_MS));
  qvh_received r;
  ASSERT_TRUE(qvh_received_at(h, p, 0, &r));
  EXPECT_TRUE(r.held);
  EXPECT_EQ(qvh_probe_release(h, p, 0), POST_ACCEPTED);
  EXPECT_EQ(qvh_probe_release(h, p, 0), -2);  // nothing held any more
  ASSERT_TRUE(qvh_received_at(h, p, 0, &r));
  EXPECT_FALSE(r.held);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data), r.length), "one");
  const qvh_report* report = qvh_stop(h);  // Close gives "two" back
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->module_count, 0u);
  size_t releases = 0;
  for (size_t i = 0; i < qvh_post_count(h); ++i) {
    qvh_post_record post;
    ASSERT_TRUE(qvh_post_at(h, i, &post));
    if (post.sender == PROBE_ID && post.flags == EVENT_RELEASE) ++releases;
  }
  EXPECT_EQ(releases, 2u);
}

TEST_F(HarnessTest, TheReportNamesAModuleThatKeepsPayloads) {
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(qvh_add_module(h, TestModule("hx_keeper").c_str()), 0);
  ASSERT_EQ(qvh_start(h), 0);
  // A probe is not needed: the module's own hold is what the report counts.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(qvh_post_event(h, TESTER_ID, EVENT_SELECT_0, 0x00000400u, "kept", 4), POST_ACCEPTED);
  const qvh_report* report = qvh_stop(h);
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->module_count, 1u);
  EXPECT_STREQ(report->modules[0].file_name, "hx_keeper.so");
  EXPECT_EQ(report->modules[0].id, 0x004B4545u);
  EXPECT_EQ(report->modules[0].retained_payloads, 3u);
  EXPECT_EQ(report->modules[0].call_running_at_unload, 0);
}

TEST_F(HarnessTest, TheReportNamesACallStillRunningAtUnload) {
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(qvh_add_module(h, TestModule("hx_stuck_read").c_str()), 0);
  ASSERT_EQ(qvh_start(h), 0);
  ASSERT_EQ(qvh_open_stream(h, EVENT_SELECT_1, 0x00000401u, 0x66, nullptr, 0), POST_ACCEPTED);
  const qvh_report* report = qvh_stop(h);  // waits the grace time
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->module_count, 1u);
  EXPECT_STREQ(report->modules[0].file_name, "hx_stuck_read.so");
  EXPECT_EQ(report->modules[0].call_running_at_unload, 1);
  EXPECT_EQ(report->modules[0].retained_payloads, 0u);
  uint32_t entry = 0, key = 0;
  ASSERT_EQ(qvh_report_running_call(report, 0, &entry, &key), 1);
  EXPECT_EQ(entry, uint32_t(ENTRY_READ));
  EXPECT_EQ(key, 0x66u);
  bool warned = false;
  for (size_t i = 0; i < qvh_log_count(h); ++i)
    warned |=
        std::string(qvh_log_line(h, i)).find("still running a call at unload") != std::string::npos;
  EXPECT_TRUE(warned);
  // The library was left loaded: let its call return; it finds the core gone.
  const std::string copy = std::string(qvh_directory(h)) + "/plugins/hx_stuck_read.so";
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto letGo = reinterpret_cast<void (*)()>(dlsym(library, "hx_stuck_let_go"));
  ASSERT_NE(letGo, nullptr);
  letGo();
  dlclose(library);
}

TEST_F(HarnessTest, TheCoreRunsInTheHarnessDirectoryAndLogsWhatItRefuses) {
  ASSERT_NE(h, nullptr);
  // Taken before the start, which moves the whole process into the harness directory; the stop has
  // to bring it back here.
  const std::string before = Cwd();
  const qvh_probe_config core = ProbeConfig(CORE_ID);
  // Adding a probe with the core's id succeeds; the refusal comes when the core loads it, and
  // qvh_start still returns 0.
  ASSERT_GE(qvh_add_probe(h, &core), 0);
  ASSERT_EQ(qvh_start(h), 0);
  // getcwd returns a path free of symbolic links, so the text matches only if qvh_directory gives
  // a resolved path too.
  EXPECT_EQ(Cwd(), qvh_directory(h));
  ASSERT_NE(qvh_stop(h), nullptr);
  EXPECT_EQ(Cwd(), before);
  bool refused = false;
  for (size_t i = 0; i < qvh_log_count(h); ++i)
    refused |= std::string(qvh_log_line(h, i)) ==
               "plugin qvh-probe-0.so ID 0x80000000 is reserved for the core, not loaded";
  EXPECT_TRUE(refused);
}

bool LogHas(qvh_harness* h, const std::string& part) {
  for (size_t i = 0; i < qvh_log_count(h); ++i)
    if (std::string(qvh_log_line(h, i)).find(part) != std::string::npos) return true;
  return false;
}

// The test serves a paced stream as a source's Read would: a receiver that
// keeps each frame until the next stalls it (the post answers
// QVH_STILL_WAITING and the core names the holder), one that lets go of
// every frame in its call gets them all.
TEST_F(HarnessTest, AServedStreamIsPacedAsASourcesIs) {
  struct Case {
    const char* name;
    const char* cfg;
    bool stalls;
  };
  const Case cases[] = {
      {"a sink that keeps each frame until the next", "id=0x7200\nretain_every=1\n", true},
      {"a sink that lets go of every frame in its call", "id=0x7200\nretain_every=0\n", false},
  };
  constexpr uint32_t FRAME_TYPE = 0x02000100u, STREAM_KEY = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvh_destroy(h);
    h = qvh_create();
    ASSERT_NE(h, nullptr);
    // The sink reads its configuration beside its copy in plugins/.
    ASSERT_EQ(qvh_add_module(h, TestModule("shape_sink").c_str()), 0);
    {
      const std::string cfg = std::string(qvh_directory(h)) + "/plugins/shape_sink.so.cfg";
      FILE* out = fopen(cfg.c_str(), "w");
      ASSERT_NE(out, nullptr);
      fputs(c.cfg, out);
      fclose(out);
    }
    ASSERT_EQ(qvh_start(h), 0);
    const int stream = qvh_serve_stream(h, STREAM_KEY);
    ASSERT_GE(stream, 0);
    unsigned char frame[64] = {};
    int32_t last = POST_ACCEPTED;
    uint32_t sent = 0;
    for (uint32_t sequence = 0; sequence < 20 && last == POST_ACCEPTED; ++sequence) {
      std::memcpy(frame + 8, &sequence, sizeof sequence);
      last = qvh_stream_post_event(h, stream, TESTER_ID, EVENT_SELECT_1, FRAME_TYPE, frame,
                                   sizeof frame, c.stalls && sequence == 1 ? 3000 : WAIT_MS);
      if (last == POST_ACCEPTED) ++sent;
    }
    if (c.stalls) {
      EXPECT_EQ(sent, 1u);
      EXPECT_EQ(last, QVH_STILL_WAITING);
      EXPECT_EQ(qvh_stream_post_event(h, stream, TESTER_ID, EVENT_SELECT_1, FRAME_TYPE, frame,
                                      sizeof frame, 0),
                QVH_STILL_WAITING);
      EXPECT_TRUE(LogHas(h,
                         "plugin qvharness-stream posting on stream 0x00000007 has waited 2 s "
                         "for its previous frame, retained by plugin shape_sink.so"));
    } else {
      EXPECT_EQ(sent, 20u);
      EXPECT_EQ(qvh_end_stream(h, stream), 0);
      EXPECT_EQ(qvh_stream_post_event(h, stream, TESTER_ID, EVENT_SELECT_1, FRAME_TYPE, frame,
                                      sizeof frame, 0),
                -1);
    }
    const qvh_report* report = qvh_stop(h);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->module_count, 0u);  // the sink gives its frame back at Close
  }
}

// A module the core never calls Load on fails the start, and the log says
// why; one whose own Load refuses does not (the core names it itself).
TEST_F(HarnessTest, AModuleNeverLoadedFailsTheStartWithTheReason) {
  // Outside the harness directory, which each case's harness replaces.
  char made[] = "/tmp/qvh-unlisted-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string unlisted = std::string(made) + "/module.bin";
  {
    FILE* in = fopen(TestModule("load_probe").c_str(), "rb");
    FILE* out = fopen(unlisted.c_str(), "wb");
    ASSERT_TRUE(in != nullptr && out != nullptr);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
    fclose(in);
    fclose(out);
  }
  struct Case {
    std::string path;
    const char* line;
  };
  const Case cases[] = {
      {TestModule("load_without_entry"),
       "module load_without_entry.so was not loaded: exports no Load"},
      {unlisted, "module module.bin was not loaded: not matched: the name does not end in .so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qvh_destroy(h);
    h = qvh_create();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvh_add_module(h, c.path.c_str()), 0);
    errno = 0;
    EXPECT_EQ(qvh_start(h), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(LogHas(h, c.line));
    EXPECT_EQ(qvh_stop(h), nullptr);  // stopped again already
  }
  // Refused by its own Load: logged by the core, and the start goes on.
  qvh_destroy(h);
  h = qvh_create();
  const qvh_probe_config core = ProbeConfig(CORE_ID);
  ASSERT_GE(qvh_add_probe(h, &core), 0);
  ASSERT_EQ(qvh_start(h), 0);
  EXPECT_FALSE(LogHas(h, "was not loaded"));
  std::remove(unlisted.c_str());
  rmdir(made);
}

// A module's log lines through the host services reach the harness's log.
TEST_F(HarnessTest, ModuleLogLinesReachTheHarnessLog) {
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(qvh_add_module(h, TestModule("host_services_user").c_str()), 0);
  ASSERT_EQ(qvh_start(h), 0);
  ASSERT_NE(qvh_stop(h), nullptr);
  EXPECT_TRUE(LogHas(h, "plugin host_services_user.so: a warning here"));
  EXPECT_TRUE(LogHas(h, "plugin host_services_user.so: from a thread of its own"));
}

}  // namespace
