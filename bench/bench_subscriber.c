/*
 * The benchmark's subscriber module. Each copy in plugins/ reads its module
 * id from the file beside it (PATH.cfg, one line "id=N"), subscribes through
 * mask 0 to every key, and hands every Write to the BenchReceiver that the
 * harness attaches through BenchAttach (found with dlsym). It never retains
 * a payload.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "bench/module_config.h"
#include "bench/receiver.h"
#include "plugin/qvplugin.h"

static BenchReceiver *receiver;

void BenchAttach(BenchReceiver *r) { __atomic_store_n(&receiver, r, __ATOMIC_RELEASE); }

int32_t Load(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    (void)request;
    info->id = BenchConfiguredId();
    info->masks[0] = 0xFFFFFFFFu;
    info->acceptWrite = 1;
    info->error = info->id == 0;
    return 0;
}

int32_t Unload(void *request, void *reply) {
    (void)request;
    (void)reply;
    return 0;
}

int32_t Write(void *request, void *reply) {
    const WriteRequest *write = (const WriteRequest *)request;
    BenchReceiver *r = __atomic_load_n(&receiver, __ATOMIC_ACQUIRE);
    BenchTag tag;
    (void)reply;
    if (r == NULL) return 0;
    memcpy(&tag, write->event.details, sizeof tag);
    BenchReceive(r, (const uint8_t *)write->event.data, write->event.length, tag.producer,
                 tag.seq);
    return 0;
}
