/* One module source, built in the shapes that qvinspect must tell apart:
 * each -D switch below makes one of the mistakes module authors make. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qvserver/qvplugin.h>

#ifndef MODULE_ID
#define MODULE_ID 0x00494E53u
#endif
#ifndef MASK0
#define MASK0 0x00000123u
#endif
#ifndef ACCEPT_WRITE
#define ACCEPT_WRITE 1
#endif

#ifdef CTOR_ABORT
__attribute__((constructor)) static void explode(void) { abort(); }
#endif

#ifdef UNRESOLVED
void function_nobody_defines(void);
#endif

#ifdef FORK_IN_LOAD
/* Leaves a process behind that outlives Load: it writes "PID UID" to the
 * file named by QV_FORK_MARK and then waits a minute. Load returns once the
 * mark is written. */
static void leave_a_process(void) {
    int ready[2];
    char done;
    if (pipe(ready) != 0) return;
    if (fork() != 0) {
        close(ready[1]);
        (void)!read(ready[0], &done, 1);
        close(ready[0]);
        return;
    }
    const char *mark = getenv("QV_FORK_MARK");
    FILE *f = mark != NULL ? fopen(mark, "w") : NULL;
    if (f != NULL) {
        fprintf(f, "%d %d\n", (int)getpid(), (int)getuid());
        fclose(f);
    }
    close(ready[1]);
    for (int i = 0; i < 60; ++i) sleep(1);
    _exit(0);
}
#endif

#ifdef SWAP_SIBLING
/* Replaces the file named by QV_SWAP_SIBLING (beside the working directory's
 * plugins/) with a FIFO, as a deploy step racing the core's start would: the
 * file was listed as a library and is a FIFO when it is opened. */
static void swap_sibling(void) {
    const char *name = getenv("QV_SWAP_SIBLING");
    char path[4096];
    if (name == NULL) return;
    snprintf(path, sizeof path, "plugins/%s", name);
    if (unlink(path) == 0) mkfifo(path, 0644);
}
#endif

#if defined(DESCRIBED)
/* What an author writes. */
QV_EXPORT const QvModuleDescription QvDescription = {
    QV_HEADER(QvModuleDescription, 1), "shapes", "1.2.0", "a module in many shapes",
    "Ann \xc3\x85uthor"};
#elif defined(DESCRIBED_HOSTILE)
/* A terminal command and bytes that are not UTF-8 in the name, no version, a
 * summary too long to show, an author that points nowhere. */
static char longSummary[8192];
__attribute__((constructor)) static void fill(void) {
    for (size_t i = 0; i + 1 < sizeof longSummary; ++i) longSummary[i] = (char)('a' + i % 26);
}
QV_EXPORT const QvModuleDescription QvDescription = {
    QV_HEADER(QvModuleDescription, 1), "evil\x1b]0;owned\x07\xff", NULL, longSummary,
    (const char *)16};
#elif defined(DESCRIBED_SHORT)
/* A header that is not a description's. */
QV_EXPORT const RecordHeader QvDescription = {sizeof(RecordHeader), 1};
#endif

#if defined(LOWER_LOAD)
int32_t load(void *request, void *reply);
#define LOAD_NAME load
#else
#define LOAD_NAME Load
#endif

#ifndef NO_LOAD
int32_t LOAD_NAME(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    (void)request;
#ifdef LOAD_ABORT
    abort();
#endif
#ifdef UNRESOLVED
    function_nobody_defines();
#endif
#ifdef FORK_IN_LOAD
    leave_a_process();
#endif
#ifdef SWAP_SIBLING
    swap_sibling();
#endif
    info->id = MODULE_ID;
    info->masks[0] = MASK0;
    info->acceptWrite = ACCEPT_WRITE;
    return 0;
}
#endif

int32_t Write(void *request, void *reply) {
    (void)request;
    (void)reply;
    return 0;
}
