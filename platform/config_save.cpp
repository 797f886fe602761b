/*
 * config_save.cpp - the configuration-saving service: keeps a copy of a
 * configuration file under <root>/var/lib/dodarir/saved/<basename>. The copy
 * is written to a temporary file in that directory, synced, renamed over the
 * old copy and the directory synced, so a crash leaves the old copy or the
 * new one, never a torn one. Called by the event loop after each rewrite.
 */
#include "config_save.h"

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

/* Copies everything readable from in to out; false on a read or write error. */
bool copy_fd(int in, int out)
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!plat::write_all(out, buf, (size_t)n))
            return false;
    }
}

int save_copy(const char *abs_path)
{
    std::string name = abs_path;
    size_t slash = name.find_last_of('/');
    name = name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return -1;

    std::string dir = plat::state_dir() + "/saved";
    if (!plat::make_dirs(dir))
        return -1;
    int in = open(plat::path(abs_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;

    std::string tmpl = dir + "/." + name + ".XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int out = mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        close(in);
        return -1;
    }
    bool ok = copy_fd(in, out) && fchmod(out, 0644) == 0 && fsync(out) == 0;
    close(in);
    if (close(out) != 0)
        ok = false;
    std::string dst = dir + "/" + name;
    if (!ok || rename(tmp.data(), dst.c_str()) != 0) {
        unlink(tmp.data());
        return -1;
    }
    /* The rename is durable only once the directory itself is synced. */
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    int rc = fsync(dfd);
    close(dfd);
    return rc == 0 ? 0 : -1;
}

} // namespace

/* Saves a copy of the file req->path names (an absolute path, resolved under
 * the root). 0, or -1 for a null request, a path that is not absolute or names
 * no file, or any failure to write the copy (the old copy then stays). */
int configSave(const config_save_req_t *req)
{
    if (plat::fault("configSave"))
        return -1;
    if (req == nullptr || req->path == nullptr || req->path[0] != '/')
        return -1;
    try {
        return save_copy(req->path);
    } catch (...) {
        return -1;
    }
}
