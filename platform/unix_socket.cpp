/*
 * unix_socket.cpp - binds the platform's Unix socket files and makes their
 * addresses (unix_socket.h). Called by raslogm_ioss_create and ipc_ioss_create
 * on the thread that creates the service, and by the clients' connects;
 * touches nothing but the socket and its file.
 */
#include "unix_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat.h"
#include "syserr.h"

namespace plat
{

namespace
{

/* "<who>: <step> "<path>": <reason>", the reason from err. */
int fail(const char *who, const char *step, const std::string &path, int err)
{
    syserr_printf("%s: %s \"%s\": %s\n", who, step, path.c_str(), strerror(err));
    return -1;
}

/* True when the socket file at addr is one that nobody serves any more: a
 * connect to it is refused. A live socket accepts (or would, with room in its
 * backlog), and a file of another kind is not a socket at all. */
bool stale_socket(const sockaddr_un &addr, int type)
{
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    int rc;
    do {
        rc = connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    bool stale = rc != 0 && errno == ECONNREFUSED;
    close(probe);
    return stale;
}

} // namespace

bool unix_address(const std::string &path, sockaddr_un *addr)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

/* The file bind creates takes the socket's own mode less the umask, so the
 * socket is set to 0600 before the bind: the file is never open to others,
 * not even for an instant, and the process's umask is never touched (other
 * threads may be creating files meanwhile). The chmod after the bind gives
 * exactly 0600 even under a tighter umask; a connection-oriented socket is
 * listened on only after it. */
int bind_unix_socket(const char *who, const std::string &path, int type, int backlog,
                     struct stat *bound)
{
    sockaddr_un addr;
    if (!unix_address(path, &addr))
        return fail(who, "bind", path, errno);

    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        if (dir == run_dir() ? !make_run_dir() : !make_dirs(dir))
            return fail(who, "mkdir", dir, errno);
    }

    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(who, "socket", path, errno);
    if (fchmod(fd, 0600) != 0) {
        int err = errno;
        close(fd);
        return fail(who, "fchmod", path, err);
    }

    struct stat old;
    if (lstat(path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode) && stale_socket(addr, type))
        (void)unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        return fail(who, "bind", path, err);
    }

    struct stat st;
    const char *step = nullptr;
    if (chmod(path.c_str(), 0600) != 0)
        step = "chmod";
    else if (lstat(path.c_str(), &st) != 0)
        step = "stat";
    else if (type != SOCK_DGRAM && listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0)
        step = "listen";
    if (step != nullptr) {
        int err = errno;
        (void)unlink(path.c_str());
        close(fd);
        return fail(who, step, path, err);
    }
    if (bound != nullptr)
        *bound = st;
    return fd;
}

} // namespace plat
