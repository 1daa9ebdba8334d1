// The daemon's stop-signal wait when libdaemon's signal pipe cannot be set
// up: it must still end on a stop signal, and only on one, also with other
// threads running.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/daemon_control.h"
#include "tests/support/process_harness.h"

using namespace qvtest;

namespace {

// Runs in a forked child: no descriptor is left for the signal pipe, a
// thread is started the way the core starts its threads after the signals
// were set up, and the wait must return on `sig`. Exit status 0 when it did.
// The signals are not blocked for that: the thread, like every thread a
// module starts, keeps the mask the process had (exit status 13 otherwise).
[[noreturn]] void WaitWithoutSignalPipe(int ready) {
  const int firstFree = dup(0);
  close(firstFree);
  rlimit limit = {static_cast<rlim_t>(firstFree + 1), static_cast<rlim_t>(firstFree + 1)};
  setrlimit(RLIMIT_NOFILE, &limit);  // room for one descriptor; a pipe needs two

  StopSignalWait stopSignal;
  if (stopSignal.Registered()) _exit(10);
#if !defined(__SANITIZE_THREAD__)  // there the core keeps them blocked (support/thread.cpp)
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (const HandledSignal& entry : HANDLED_SIGNALS)
    if (sigismember(&mask, entry.signal)) _exit(13);
#endif
  // A plain pthread: with the descriptor limit this low the sanitizers'
  // checks of std::thread's state object cannot read what they need.
  pthread_t worker;
  if (pthread_create(
          &worker, nullptr,
          [](void*) -> void* {
            pause();
            return nullptr;
          },
          nullptr) != 0)
    _exit(12);
  pthread_detach(worker);
  if (write(ready, "r", 1) != 1) _exit(11);
  stopSignal.Wait();
  _exit(0);
}

TEST(StopSignalWaitTest, WithoutSignalPipeStillEndsOnEachStopSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) WaitWithoutSignalPipe(ready[1]);
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child did not get ready";
    close(ready[0]);
    // A signal that only gets a warning must not end the wait.
    ASSERT_EQ(kill(child, SIGHUP), 0);
    ASSERT_EQ(kill(child, sig), 0);
    EXPECT_EQ(WaitForExit(child), 0) << "the wait did not end on the signal";
    KillAndReap(child);
  }
}

}  // namespace
