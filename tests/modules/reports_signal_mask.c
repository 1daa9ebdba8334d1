/*
 * A module that reports the signal mask its calls run with, and the mask of
 * a thread it creates in Load, as modules that signal their own threads
 * (pthread_kill with SIGUSR1 or SIGUSR2) depend on it.
 *
 * Each report is a journal line "mask WHERE SIGNALS": WHERE is load,
 * load-thread, open, ioctl-start (IOCTL 1 on its call thread), ioctl (IOCTL 2
 * on the dispatcher) or read (Read on its call thread); SIGNALS lists those
 * of SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1 and SIGUSR2 that are blocked,
 * as "INT,USR2", or "-" for none.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

static void report(const char *where) {
    static const struct {
        int signal;
        const char *name;
    } watched[] = {{SIGINT, "INT"},   {SIGTERM, "TERM"}, {SIGQUIT, "QUIT"},
                   {SIGHUP, "HUP"},   {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}};
    sigset_t mask;
    char text[64] = "";
    size_t i;
    pthread_sigmask(SIG_BLOCK, NULL, &mask);
    for (i = 0; i < sizeof watched / sizeof watched[0]; ++i) {
        if (!sigismember(&mask, watched[i].signal)) continue;
        if (text[0] != '\0') strcat(text, ",");
        strcat(text, watched[i].name);
    }
    probe_log("mask %s %s", where, text[0] != '\0' ? text : "-");
}

static void *thread_of_load(void *unused) {
    (void)unused;
    report("load-thread");
    return NULL;
}

int32_t Load(void *request, void *reply) {
    ModuleInfo *info = reply;
    pthread_t thread;
    (void)request;
    report("load");
    if (pthread_create(&thread, NULL, thread_of_load, NULL) == 0) pthread_join(thread, NULL);
    info->id = 0x00740000;
    info->startIoctlThread = 1;
    info->useReadThreads = 1;
    return 0;
}

int32_t Open(void *request, void *reply) {
    (void)request;
    (void)reply;
    report("open");
    return 0;
}

int32_t Read(void *request, void *reply) {
    (void)request;
    (void)reply;
    report("read");
    return 0;
}

int32_t IOCTL(void *request, void *reply) {
    static int reported; /* the dispatcher's calls only: one thread */
    const IoctlRequest *req = request;
    (void)reply;
    if (req->command == IOCTL_START) {
        report("ioctl-start");
    } else if (!reported) {
        reported = 1;
        report("ioctl");
    }
    return 0;
}
