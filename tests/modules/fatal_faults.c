/*
 * A module whose first Write ends the process with a fault of the kind that
 * loses a crash report when the handler has nowhere to run, or when several
 * threads fault at once. It takes the events of shape_flooder (type
 * 0x02000100) through Write.
 *
 * Configuration (PATH.cfg):
 *   fault=recursion  Write recurses until its stack overflows
 *   fault=zero_sp    Write sets its stack pointer to zero and pushes
 *   fault=threads    Open starts 8 threads of the module's own; the first
 *                    Write lets them all write to address 16 at once (an
 *                    address in the unmapped first page that the
 *                    undefined-behaviour checks do not intercept)
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "plugin/qvplugin.h"
#include "tests/support/probe.h"

#define FRAME_KEY 0x04000100u /* dispatch key of type 0x02000100 */
#define FAULTING_THREADS 8

int32_t Load(void *request, void *reply);

static char fault[32];
static volatile int depthLimit = -1; /* never reached: the stack ends first */
static volatile uintptr_t faultAddress = 16;
static int go;    /* atomic: the threads fault once it is set */
static int ready; /* atomic: threads waiting for go */

/* Each level keeps a buffer live across the call, so that the compiler can
 * neither drop the frame nor turn the recursion into a loop. */
__attribute__((noinline)) static int recurse(int depth) {
    volatile char frame[512];
    if (depth == depthLimit) return 0;
    frame[0] = (char)depth;
    frame[sizeof frame - 1] = (char)(recurse(depth + 1) + frame[0]);
    return frame[sizeof frame - 1];
}

static void zero_stack_pointer(void) {
#if defined(__x86_64__)
    __asm__ volatile("xor %%esp, %%esp\n\tpush %%rax" ::: "memory");
#elif defined(__i386__)
    __asm__ volatile("xor %%esp, %%esp\n\tpush %%eax" ::: "memory");
#elif defined(__aarch64__)
    __asm__ volatile("mov x9, #0\n\tmov sp, x9\n\tstr x9, [sp, #-16]!" ::: "x9", "memory");
#else
#error "zero_sp needs this architecture's stack pointer"
#endif
}

static void *fault_with_the_others(void *unused) {
    (void)unused;
    __atomic_add_fetch(&ready, 1, __ATOMIC_ACQ_REL);
    while (!__atomic_load_n(&go, __ATOMIC_ACQUIRE)) {
    }
    *(volatile int *)faultAddress = 1;
    return NULL;
}

int32_t Load(void *request, void *reply) {
    ModuleInfo *info = reply;
    (void)request;
    probe_config_str((const void *)&Load, "fault", "recursion", fault, sizeof fault);
    info->id = 0x00750000;
    info->masks[1] = FRAME_KEY;
    info->acceptWrite = 1;
    return 0;
}

int32_t Open(void *request, void *reply) {
    int i;
    (void)request;
    (void)reply;
    if (strcmp(fault, "threads") != 0) return 0;
    for (i = 0; i < FAULTING_THREADS; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, fault_with_the_others, NULL) == 0) pthread_detach(thread);
    }
    return 0;
}

int32_t Write(void *request, void *reply) {
    (void)request;
    (void)reply;
    if (strcmp(fault, "recursion") == 0) return recurse(0);
    if (strcmp(fault, "zero_sp") == 0) zero_stack_pointer();
    while (__atomic_load_n(&ready, __ATOMIC_ACQUIRE) < FAULTING_THREADS) {
    }
    __atomic_store_n(&go, 1, __ATOMIC_RELEASE);
    for (;;) {
    }
}
