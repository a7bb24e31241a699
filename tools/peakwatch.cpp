// peakwatch: attaches to the queue "brythpeaks" of a running bryth (or
// bryth-mock) and prints every text that arrives on it, for ever.
//
// Each acquisition arrives as the peak values, each followed by a blank, then
// a line feed; a read that catches several acquisitions prints them together.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shmcourier.h"

namespace {
const char* const PROCESS_NAME = "bryth";
const char* const QUEUE_NAME = "brythpeaks";
const int SHARED_CURSOR = 0;
}  // namespace

int main() {
    // Line buffered also into a pipe or a file, so that whoever follows the
    // output sees every acquisition as it arrives.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    puts("Connecting...");
    int id = shmcourier_connectmmap(PROCESS_NAME, QUEUE_NAME);
    while (id == -1) {
        puts("Connection failled, retrying...");
        id = shmcourier_connectmmap(PROCESS_NAME, QUEUE_NAME);
        sleep(1);
    }
    puts("Connected");

    for (;;) {
        char* text = shmcourier_readmmap(id, SHARED_CURSOR);
        if (text[0] != '\0') puts(text);
        sleep(0);
        free(text);
    }
}
