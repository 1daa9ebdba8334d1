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

#include "bench/receiver.h"
#include "plugin/qvplugin.h"

static BenchReceiver *receiver;

void BenchAttach(BenchReceiver *r) { __atomic_store_n(&receiver, r, __ATOMIC_RELEASE); }

static uint32_t ConfiguredId(void) {
    Dl_info info;
    char path[4096];
    unsigned id = 0;
    FILE *file;
    if (dladdr((void *)&ConfiguredId, &info) == 0 || info.dli_fname == NULL) return 0;
    snprintf(path, sizeof path, "%s.cfg", info.dli_fname);
    file = fopen(path, "r");
    if (file == NULL) return 0;
    if (fscanf(file, "id=%u", &id) != 1) id = 0;
    fclose(file);
    return id;
}

int32_t Load(void *request, void *reply) {
    ModuleInfo *info = (ModuleInfo *)reply;
    (void)request;
    info->id = ConfiguredId();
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
