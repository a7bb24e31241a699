/* Preloaded into procsweep by its tests: appends one line to the file named by
 * PROBETRACE_FILE for every walk of /proc ("walk /proc/") and for every shell
 * command ("system <command>", then "returned <wait status>"), in the order
 * they happen. Both variables are
 * removed at load, so the commands that procsweep starts run untraced. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int trace_fd = -1;

__attribute__((constructor)) static void probetrace_init(void) {
    const char* path = getenv("PROBETRACE_FILE");
    if (path) trace_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    unsetenv("PROBETRACE_FILE");
    unsetenv("LD_PRELOAD");
}

static void trace(const char* kind, const char* text) {
    if (trace_fd < 0) return;
    char line[4096];
    size_t kind_len = strlen(kind);
    size_t text_len = strnlen(text, sizeof line - kind_len - 2);
    memcpy(line, kind, kind_len);
    memcpy(line + kind_len, text, text_len);
    line[kind_len + text_len] = '\n';
    /* One write per line keeps lines whole. */
    if (write(trace_fd, line, kind_len + text_len + 1) < 0) {
    }
}

DIR* opendir(const char* name) {
    static DIR* (*real_opendir)(const char*);
    if (!real_opendir) real_opendir = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
    if (strcmp(name, "/proc/") == 0 || strcmp(name, "/proc") == 0) trace("walk ", name);
    return real_opendir(name);
}

int system(const char* command) {
    static int (*real_system)(const char*);
    if (!real_system) real_system = (int (*)(const char*))dlsym(RTLD_NEXT, "system");
    trace("system ", command ? command : "(null)");
    const int status = real_system(command);
    char text[32];
    snprintf(text, sizeof text, "%d", status);
    trace("returned ", text);
    return status;
}
