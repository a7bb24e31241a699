// Helper for the tool tests, linked with shmcourier.
//
//   QUEUETOOL_QUEUE=QUEUE queuetool hold
//       Creates QUEUE, writes "ready" and a line feed to standard output and
//       sleeps until killed. Start it with an argv[0] that names the program it
//       stands in for: attaching processes look for that in its command line,
//       which is why the queue name comes from the environment.
//   queuetool find PROCESS QUEUE ATTEMPTS
//       Tries to attach to QUEUE of a process whose command line contains
//       PROCESS, up to ATTEMPTS times 10 ms apart. Prints "found ID" and ends
//       with 0, or prints "not found" and ends with 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shmcourier.h"

int main(int argc, char** argv) {
    const char* queue = std::getenv("QUEUETOOL_QUEUE");
    if (argc == 2 && std::strcmp(argv[1], "hold") == 0 && queue) {
        if (shmcourier_createmmap(queue, "rw-------", 1) == -1) {
            std::fprintf(stderr, "queuetool: cannot create %s\n", queue);
            return 2;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (argc == 5 && std::strcmp(argv[1], "find") == 0) {
        const int attempts = std::atoi(argv[4]);
        for (int i = 0; i < attempts; ++i) {
            int id = shmcourier_connectmmap(argv[2], argv[3]);
            if (id != -1) {
                std::printf("found %d\n", id);
                return 0;
            }
            usleep(10000);
        }
        std::printf("not found\n");
        return 1;
    }
    std::fprintf(stderr, "usage: QUEUETOOL_QUEUE=QUEUE %s hold | %s find PROCESS QUEUE ATTEMPTS\n",
                 argv[0], argv[0]);
    return 2;
}
