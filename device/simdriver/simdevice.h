#pragma once

#include <sys/types.h>

#include <cstddef>

// The device model behind the interposed C library calls. Each handler returns
// true when the call concerned the simulated node (and then stores the value to
// return, with errno set as the C library would), false when the caller must hand
// the call on to the C library.
namespace imonsim {

bool handleOpen(const char* path, int flags, int* result);
bool handleRead(int fd, void* buf, std::size_t count, ssize_t* result);
bool handleClose(int fd, int* result);
bool handleIoctl(int fd, unsigned long request, void* arg, int* result);

}  // namespace imonsim
