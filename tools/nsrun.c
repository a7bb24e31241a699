/* nsrun: joins the namespaces named by four files such as /proc/PID/ns/net, one
 * after the other, then starts bryth-mock through the shell inside them.
 *
 * Usage: nsrun NS1 NS2 NS3 NS4 CMD [ARGS...]. CMD and ARGS are required but not
 * used: the command is fixed. Ends with status 1 on a usage error or when a file
 * cannot be opened or joined (the namespaces joined before stay joined until the
 * process ends), else with 0 whatever the command's own result. */
#define _GNU_SOURCE
#include <err.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

enum { NAMESPACE_FILES = 4 };

int main(int argc, char** argv) {
    /* The third and the fourth file share one text. */
    static const char* const open_failure[NAMESPACE_FILES] = {"open", "openb", "openc", "openc"};

    if (argc <= NAMESPACE_FILES + 1) {
        fprintf(stderr, "%s /proc/PID/ns/FILE cmd args...\n", argc > 0 ? argv[0] : "nsrun");
        return 1;
    }
    for (int i = 0; i < NAMESPACE_FILES; ++i) {
        /* Close-on-exec keeps the descriptors from the started shell; they stay
         * open here until the end. */
        int fd = open(argv[1 + i], O_RDONLY | O_CLOEXEC);
        if (fd == -1) err(1, "%s", open_failure[i]);
        /* Type 0: the kernel takes the namespace type from the file. */
        if (setns(fd, 0) == -1) err(1, "setns");
    }
    /* The command's own result is not ours to report. */
    if (system(BRYTH_MOCK_COMMAND) == -1) {
    }
    return 0;
}
