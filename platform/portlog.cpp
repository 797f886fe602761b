/*
 * portlog.cpp - the port log device: <root>/var/log/dodarir/portlog, opened
 * for appending and kept open by the daemon (start-up opens it, the failure
 * path and exit close it). One descriptor per process, close-on-exec.
 */
#include "portlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "plat.h"

namespace {

std::atomic<int> portlog_fd{-1}; /* the open device, -1 when closed */

} // namespace

/* Opens the device (creating it and its directory when missing) and returns
 * its descriptor; a second open returns the same one. -1 on failure. */
int portLogOpen(void)
{
    if (plat::fault("portLogOpen"))
        return -1;
    int fd = portlog_fd.load();
    if (fd >= 0)
        return fd;
    try {
        std::string path = plat::log_dir() + "/portlog";
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } catch (...) {
        return -1;
    }
    if (fd < 0)
        return -1;
    int expected = -1;
    if (!portlog_fd.compare_exchange_strong(expected, fd)) {
        close(fd); /* another thread opened it first */
        return expected;
    }
    return fd;
}

/* Closes the device. 0, or -1 when it is not open. */
int portLogClose(void)
{
    if (plat::fault("portLogClose"))
        return -1;
    int fd = portlog_fd.exchange(-1);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}
