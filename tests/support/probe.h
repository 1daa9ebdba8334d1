/*
 * The test probe: a tiny shared library that test modules and the tests
 * themselves link to.
 *
 *  - A journal of lines that modules append to (probe_log). In-process tests
 *    read it directly; a module loaded by the real qvServer binary also
 *    appends each line to the file named by the environment variable
 *    QV_PROBE_FILE, when it is set.
 *  - Module configuration: a module at PATH reads "key=value" lines from
 *    PATH.cfg (probe_config_*), so one module source serves many cases.
 */
#ifndef QV_TESTS_PROBE_H
#define QV_TESTS_PROBE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends one formatted line to the journal. Any thread. */
void probe_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Number of lines and a copy of line i into buf (truncated, always
 * terminated); returns 0 when i is out of range. */
size_t probe_count(void);
int probe_line(size_t i, char *buf, size_t size);
void probe_clear(void);

/* The file name (without directory) of the shared object that contains
 * `address`, e.g. of a function of the calling module. */
const char *probe_module_name(const void *address, char *buf, size_t size);

/* Configuration of the module that contains `address`: the value for key in
 * its PATH.cfg, or fallback when the file or key is missing. Numbers accept
 * C notation (0x..). */
long long probe_config_int(const void *address, const char *key, long long fallback);
const char *probe_config_str(const void *address, const char *key, const char *fallback, char *buf,
                             size_t size);

#ifdef __cplusplus
}
#endif

#endif
