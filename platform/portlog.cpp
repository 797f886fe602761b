/*
 * portlog.cpp - the port log device: <root>/var/log/dodarir/portlog, opened
 * for appending and kept open by the daemon (start-up opens it, the failure
 * path and exit close it). One descriptor per process, close-on-exec; never
 * opened through a symbolic link, and only a regular file. The
 * device notes each open and close in itself ("opened pid N", "closed pid N"),
 * so a look at the file tells whether the daemon released it.
 */
#include "portlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "plat.h"

namespace
{

std::atomic<int> portlog_fd{-1}; /* the open device, -1 when closed */

/* One line "<event> pid <pid>" appended to the device; a failed note is not an
 * error of the open or close it notes. */
void note(int fd, const char *event)
{
    char line[64];
    int n = snprintf(line, sizeof line, "%s pid %d\n", event, (int)getpid());
    if (n > 0 && write(fd, line, (size_t)n) < 0)
        return;
}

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
        (void)plat::make_dirs(plat::log_dir()); /* the open says what fails */
        std::string path = plat::log_dir() + "/portlog";
        fd = plat::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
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
    note(fd, "opened");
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
    note(fd, "closed");
    close(fd);
    return 0;
}
