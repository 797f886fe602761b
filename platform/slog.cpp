/*
 * slog.cpp - the system log (slog.h): records through the C library's
 * syslog, and the probe of its receiver on a datagram socket of our own,
 * kept open between probes. Main thread only (the probe's socket is not
 * shared).
 *
 * In the test build both calls fail under their own names through the fault
 * switch: slog_write hangs as the C library's send to a receiver that has
 * stopped reading does, until a second signal interrupts it, and hands
 * nothing over; slog_ready answers 0.
 */
#include "slog.h"

#include <paths.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "plat.h"

namespace
{

int probe_fd = -1; /* the probe's socket, opened at the first probe */

} // namespace

void slog_write(int priority, const char *text)
{
    if (plat::fault("slog_write")) {
        /* the C library sends once more after an interrupted send, and gives
         * up when that one is interrupted too */
        (void)pause();
        (void)pause();
        return;
    }
    syslog(priority, "%s", text != nullptr ? text : "");
}

int slog_ready(void)
{
    if (plat::fault("slog_ready"))
        return 0;
    if (probe_fd < 0)
        probe_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe_fd < 0)
        return 0;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, _PATH_LOG, sizeof sa.sun_path - 1);
    if (connect(probe_fd, (struct sockaddr *)&sa, sizeof sa) != 0)
        return 0;
    struct pollfd p = {probe_fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

int slog_journal(void)
{
    struct stat log, journal;
    if (stat(_PATH_LOG, &log) != 0 || stat("/run/systemd/journal/dev-log", &journal) != 0)
        return 0;
    return S_ISSOCK(log.st_mode) && log.st_dev == journal.st_dev && log.st_ino == journal.st_ino;
}
