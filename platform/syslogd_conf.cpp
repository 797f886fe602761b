/*
 * syslogd_conf.cpp - the system syslog daemon's configuration as this
 * platform keeps it: <root>/run/dodarir/syslogd.conf, one line for each of
 * the facilities LOCAL0..LOCAL7 naming the file in the daemon's log directory
 * that receives it. Written whole through a temporary file of a name of its
 * own (never a file or link already there) and a rename, so a reader never
 * sees half a file; the temporaries of a rewrite that was killed are removed
 * first. Called by start-up on the main thread.
 */
#include "syslogd_conf.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plat.h"

namespace
{

/* Removes the entries of dir named prefix or prefix + ".XXXXXX" (the
 * temporaries of earlier rewrites, killed before their rename). */
void remove_temporaries(const std::string &dir, const std::string &prefix)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == prefix || (name.size() == prefix.size() + 7 &&
                               name.compare(0, prefix.size() + 1, prefix + ".") == 0))
            (void)unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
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
        (void)plat::make_run_dir();     /* the open below says when it failed */
        std::string text = "# LOCAL0..LOCAL7 are routed to dodarir's log directory.\n";
        for (int i = 0; i < 8; ++i) {
            char line[64];
            snprintf(line, sizeof line, "local%d.*\t", i);
            text += line;
            text += log_dir + "/local" + std::to_string(i) + ".log\n";
        }
        std::string path = run_dir + "/syslogd.conf";
        remove_temporaries(run_dir, "syslogd.conf.tmp");
        std::string name = path + ".tmp.XXXXXX";
        std::vector<char> tmp(name.begin(), name.end());
        tmp.push_back('\0');
        int fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        bool ok = fchmod(fd, 0644) == 0 && plat::write_all(fd, text.data(), text.size());
        if (close(fd) != 0)
            ok = false;
        if (!ok || rename(tmp.data(), path.c_str()) != 0) {
            unlink(tmp.data());
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}
