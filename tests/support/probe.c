/*
 * Keeps a list of text lines that grows as they are logged, and finds the shared object that holds
 * a given address, with its file name and the settings in its .cfg file. The list, its count and
 * its capacity share one mutex, taken by each logging, reading and clearing call. The settings
 * half keeps no state: each query finds the path through dladdr and reads the file again.
 */
#define _GNU_SOURCE
#include "probe.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pthread_mutex_t journal_lock = PTHREAD_MUTEX_INITIALIZER;
static char **lines;        /* guarded by journal_lock */
static size_t line_count;   /* guarded by journal_lock */
static size_t line_capacity;/* guarded by journal_lock */

void probe_log(const char *fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);

    pthread_mutex_lock(&journal_lock);
    /* The capacity goes 0, 256, 512 and so on. The result of realloc gets its own pointer because
       the old array stays valid on failure; the new line is then dropped. */
    if (line_count == line_capacity) {
        size_t cap = line_capacity ? line_capacity * 2 : 256;
        char **grown = realloc(lines, cap * sizeof *lines);
        if (!grown) {
            pthread_mutex_unlock(&journal_lock);
            return;
        }
        lines = grown;
        line_capacity = cap;
    }
    lines[line_count++] = strdup(buf);
    const char *path = getenv("QV_PROBE_FILE");
    if (path && *path) {
        /* Opened and closed per line while the lock is held, so the file has the journal's order
           and shows each line as soon as the call returns. */
        FILE *f = fopen(path, "a");
        if (f) {
            fprintf(f, "%s\n", buf);
            fclose(f);
        }
    }
    pthread_mutex_unlock(&journal_lock);
}

/* The probe is unloaded with the last module that uses it: give the journal
 * back then, so leak checkers see no lost memory. */
__attribute__((destructor)) static void probe_unload(void) {
    /* Must come before the array is freed, since it reads the line pointers from it. */
    probe_clear();
    free(lines);
    lines = NULL;
    line_capacity = 0;
}

size_t probe_count(void) {
    pthread_mutex_lock(&journal_lock);
    size_t n = line_count;
    pthread_mutex_unlock(&journal_lock);
    return n;
}

int probe_line(size_t i, char *buf, size_t size) {
    int ok = 0;
    pthread_mutex_lock(&journal_lock);
    if (i < line_count && size > 0) {
        /* A line whose strdup failed is stored as NULL and reads as empty, so later indexes don't
           shift. */
        snprintf(buf, size, "%s", lines[i] ? lines[i] : "");
        ok = 1;
    }
    pthread_mutex_unlock(&journal_lock);
    return ok;
}

void probe_clear(void) {
    pthread_mutex_lock(&journal_lock);
    for (size_t i = 0; i < line_count; ++i) free(lines[i]);
    line_count = 0;
    pthread_mutex_unlock(&journal_lock);
}

static const char *module_path(const void *address) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return NULL;
    return info.dli_fname;
}

const char *probe_module_name(const void *address, char *buf, size_t size) {
    const char *path = module_path(address);
    const char *base = path ? strrchr(path, '/') : NULL;
    snprintf(buf, size, "%s", base ? base + 1 : (path ? path : "?"));
    return buf;
}

/* Finds key in PATH.cfg; copies its value into buf. Returns 1 when found. */
static int lookup(const void *address, const char *key, char *buf, size_t size) {
    const char *path = module_path(address);
    if (!path) return 0;
    char cfg[4096];
    snprintf(cfg, sizeof cfg, "%s.cfg", path);
    FILE *f = fopen(cfg, "r");
    if (!f) return 0;
    char line[4096];
    size_t keylen = strlen(key);
    int found = 0;
    while (fgets(line, sizeof line, f)) {
        /* The '=' test keeps key "a" from matching "ab=1". The first matching line wins. */
        if (strncmp(line, key, keylen) == 0 && line[keylen] == '=') {
            char *value = line + keylen + 1;
            value[strcspn(value, "\r\n")] = 0;
            snprintf(buf, size, "%s", value);
            found = 1;
            break;
        }
    }
    fclose(f);
    return found;
}

long long probe_config_int(const void *address, const char *key, long long fallback) {
    char buf[256];
    if (!lookup(address, key, buf, sizeof buf)) return fallback;
    /* Base 0 takes the notation from the prefix: "0x10" gives 16 and "010" gives 8. */
    return strtoll(buf, NULL, 0);
}

const char *probe_config_str(const void *address, const char *key, const char *fallback,
                             char *buf, size_t size) {
    if (!lookup(address, key, buf, size)) snprintf(buf, size, "%s", fallback ? fallback : "");
    return buf;
}
