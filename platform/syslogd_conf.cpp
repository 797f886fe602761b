/*
 * syslogd_conf.cpp - the system syslog daemon's configuration as this
 * platform keeps it: <root>/run/dodarir/syslogd.conf, one line for each of
 * the facilities LOCAL0..LOCAL7 naming the file in the daemon's log directory
 * that receives it. Written whole through a temporary file and a rename, so a
 * reader never sees half a file. Called by start-up on the main thread.
 */
#include "syslogd_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "plat.h"

namespace
{

/* Writes all of text to fd; false on any failure. */
bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

} // namespace

/* Rewrites the configuration. flags is unused (the routing is fixed). 0, or
 * -1 when a directory cannot be made or the file cannot be written. */
int updateSyslogdConf(int flags)
{
    if (plat::fault("updateSyslogdConf"))
        return -1;
    (void)flags;
    try {
        std::string log_dir = plat::log_dir();
        std::string run_dir = plat::run_dir();
        (void)plat::make_dirs(log_dir); /* where the system daemon writes */
        (void)plat::make_dirs(run_dir); /* the open below says when it failed */
        std::string text = "# LOCAL0..LOCAL7 are routed to dodarir's log directory.\n";
        for (int i = 0; i < 8; ++i) {
            char line[64];
            snprintf(line, sizeof line, "local%d.*\t", i);
            text += line;
            text += log_dir + "/local" + std::to_string(i) + ".log\n";
        }
        std::string path = run_dir + "/syslogd.conf";
        std::string tmp = path + ".tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        bool ok = write_all(fd, text);
        if (close(fd) != 0)
            ok = false;
        if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
            unlink(tmp.c_str());
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}
