// Test helper: reads the queue "brythpeaks" of another process as any reader
// would, through the queue library.
//
//   peakreader PROCESS RECORDS LIMIT_MS
//   peakreader PROCESS stalled LIMIT_MS
//
// Attaches to the queue of a process whose command line contains PROCESS,
// empties it with one read of the shared cursor, prints "connected", then reads
// until RECORDS line feeds arrived and prints the text exactly as received
// (between the lines "<<<" and ">>>"). Exits 0, or 2 when LIMIT_MS passed first
// (after printing what came), 3 when it could not attach.
//
// "stalled" plays a reader that falls behind: after "connected" it reads
// nothing until a line arrives on standard input; it then takes everything
// waiting with one read, prints "drained", and reads on until the number of
// line feeds given by the next line of standard input arrived.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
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
    const bool stalled = std::strcmp(argv[2], "stalled") == 0;
    long records = stalled ? 0 : std::strtol(argv[2], nullptr, 10);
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
    if (stalled) {
        std::string line;
        std::getline(std::cin, line);
        text = readOnce(id);
        std::puts("drained");
        std::fflush(stdout);
        std::getline(std::cin, line);
        records = std::strtol(line.c_str(), nullptr, 10);
    }
    while (std::count(text.begin(), text.end(), '\n') < records && nowMs() < deadline) {
        text += readOnce(id);
        usleep(1000);
    }
    std::printf("<<<%s>>>\n", text.c_str());
    return std::count(text.begin(), text.end(), '\n') >= records ? 0 : 2;
}
