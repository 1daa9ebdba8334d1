/*
 * A module that writes into a pipe and a socket whose reading ends are
 * closed, the way a module finds out that its viewer or recorder process
 * went away: from Open on the starting thread, and from a thread of its
 * own. After the thread's writes it creates "broken_pipe.done" in the
 * working directory. Every write must fail with EPIPE, never end the core.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plugin/qvplugin.h"

static void write_into_closed_ends(void) {
  int fds[2];
  if (pipe(fds) == 0) {
    close(fds[0]);
    (void)!write(fds[1], "x", 1);
    close(fds[1]);
  }
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
    close(fds[1]);
    (void)!send(fds[0], "x", 1, 0);
    close(fds[0]);
  }
}

static void *writer(void *unused) {
  (void)unused;
  write_into_closed_ends();
  int done = open("broken_pipe.done", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (done >= 0) close(done);
  return NULL;
}

int32_t Load(void *request, void *reply) {
  (void)request;
  ((ModuleInfo *)reply)->id = 0x00710000;
  return 0;
}

int32_t Open(void *request, void *reply) {
  (void)request;
  (void)reply;
  write_into_closed_ends();
  pthread_t thread;
  if (pthread_create(&thread, NULL, writer, NULL) == 0) pthread_detach(thread);
  return 0;
}
