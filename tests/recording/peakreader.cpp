// Test helper: reads the queue "brythpeaks" of another process as any reader
// would, through the queue library.
//
//   peakreader PROCESS RECORDS LIMIT_MS
//
// Attaches to the queue of a process whose command line contains PROCESS,
// empties it with one read of the shared cursor, prints "connected", then reads
// until RECORDS line feeds arrived and prints the text exactly as received
// (between the lines "<<<" and ">>>"). Exits 0, or 2 when LIMIT_MS passed first
// (after printing what came), 3 when it could not attach.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shmcourier.h"

namespace {
long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string readOnce(int id) {
    char* text = shmcourier_readmmap(id, 0);
    std::string result(text);
    free(text);
    return result;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    const char* process = argv[1];
    const long records = std::strtol(argv[2], nullptr, 10);
    const long long deadline = nowMs() + std::strtol(argv[3], nullptr, 10);

    int id = shmcourier_connectmmap(process, "brythpeaks");
    while (id == -1 && nowMs() < deadline) {
        usleep(10000);
        id = shmcourier_connectmmap(process, "brythpeaks");
    }
    if (id == -1) return 3;
    readOnce(id);
    std::puts("connected");
    std::fflush(stdout);

    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < records && nowMs() < deadline) {
        text += readOnce(id);
        usleep(1000);
    }
    std::printf("<<<%s>>>\n", text.c_str());
    return std::count(text.begin(), text.end(), '\n') >= records ? 0 : 2;
}
