/*
 * monitor_test.c - the monitor sample under the test harness: it prints the
 * status document that the core broadcasts after every Open.
 *
 * The test sends its own standard output to a file while the core runs, and
 * compares what monitor printed with the document a probe received.
 *
 *   monitor_test PATH/monitor.so
 */
#define _GNU_SOURCE /* memmem */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <qvserver/qvharness.h>

#define PROBE_ID 0x00505242u
#define WAIT_MS 20000

static int failures;
#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                            \
        }                                                                          \
    } while (0)

static char *read_text(const char *path) {
    FILE *f = fopen(path, "rb");
    char *text;
    size_t n;
    if (f == NULL) return NULL;
    text = calloc(1, 1 << 20);
    n = text ? fread(text, 1, (1 << 20) - 1, f) : 0;
    (void)n;
    fclose(f);
    return text;
}

int main(int argc, char **argv) {
    qvh_harness *h;
    qvh_probe_config config;
    qvh_received status;
    const qvh_report *report;
    char outPath[4096], *expected, *printed;
    int probe, saved, fd;

    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH/monitor.so\n", argv[0]);
        return 2;
    }
    unsetenv("QV_MONITOR_SYSLOG"); /* standard output, not the system log */
    h = qvh_create();
    if (h == NULL || qvh_add_module(h, argv[1]) != 0) {
        perror("harness");
        return 2;
    }
    memset(&config, 0, sizeof config);
    config.id = PROBE_ID;
    config.broadcasts = 1; /* the status document is broadcast (IOCTL 2) */
    probe = qvh_add_probe(h, &config);

    /* monitor prints on the dispatch thread: catch this process's stdout. */
    snprintf(outPath, sizeof outPath, "%s/stdout.txt", qvh_directory(h));
    fflush(stdout);
    saved = dup(1);
    fd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (probe < 0 || saved < 0 || fd < 0 || dup2(fd, 1) < 0 || qvh_start(h) != 0) {
        perror("harness");
        qvh_destroy(h);
        return 2;
    }
    close(fd);
    /* The status document is the first thing the core posts. */
    CHECK(qvh_wait_received(h, probe, 1, WAIT_MS));
    report = qvh_stop(h);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);

    CHECK(report != NULL && report->module_count == 0);
    CHECK(qvh_received_at(h, probe, 0, &status) && status.via == QVH_VIA_BROADCAST_OTHERS);
    CHECK(status.length > 0 && memmem(status.data, status.length, "Filename=\"monitor.so\"", 21));
    /* monitor's line: the command, the length and the document's text. */
    expected = malloc(status.length + 64);
    sprintf(expected, "monitor: ioctl 2 length %u: %.*s\n", (unsigned)status.length,
            (int)status.length, (const char *)status.data);
    printed = read_text(outPath);
    CHECK(printed != NULL && strstr(printed, expected) != NULL);
    if (failures) fprintf(stderr, "expected:\n%sprinted:\n%s\n", expected, printed ? printed : "");
    free(expected);
    free(printed);
    qvh_destroy(h);
    if (failures == 0) printf("monitor: printed the status document\n");
    return failures == 0 ? 0 : 1;
}
