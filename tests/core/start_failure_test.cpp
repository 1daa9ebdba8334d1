// A core whose long-lived threads cannot be created does not start: Start is
// false instead of ending the process, and Stop takes down what it set up.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/core.h"
#include "tests/support/test_support.h"

namespace {

// The process's mapped bytes, from /proc/self/statm; 0 when unknown.
unsigned long long MappedBytes() {
  unsigned long long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

TEST(CoreStart, IsFalseWhenItsThreadsCannotBeCreated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map their shadow memory beyond any address-space limit";
#endif
  qvtest::TempDir dir;  // no plugins directory: a core without modules starts
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Core core(wxFileName(wxString::FromUTF8(dir.path()), "qvServer"));
    // Room for what the start allocates itself, not for a thread's stack.
    rlimit previous{};
    getrlimit(RLIMIT_AS, &previous);
    const unsigned long long mapped = MappedBytes();
    if (mapped == 0) _exit(3);
    rlimit tight = previous;
    tight.rlim_cur = mapped + (4ull << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(3);
    const bool started = core.Start();
    setrlimit(RLIMIT_AS, &previous);
    core.Stop();
    _exit(started ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Start was true under the limit; 3: no limit set";
}

}  // namespace
