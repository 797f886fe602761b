/*
 * unix_socket.h - the one way the platform binds a Unix socket file (the
 * intake socket and every IPC service's socket, on the thread that creates
 * the service) and the address its clients connect to (on the caller's
 * thread). Private to platform/.
 */
#ifndef DODARIR_PLATFORM_UNIX_SOCKET_H
#define DODARIR_PLATFORM_UNIX_SOCKET_H

#include <sys/stat.h>
#include <sys/un.h>

#include <string>

namespace plat
{

/* *addr set to the Unix address of path; false (errno ENAMETOOLONG) when the
 * path does not fit in one. */
bool unix_address(const std::string &path, sockaddr_un *addr);

/* A non-blocking, close-on-exec socket of type (SOCK_DGRAM, SOCK_SEQPACKET)
 * bound at path, mode 0600 from the moment the file exists, listening (with
 * backlog, SOMAXCONN when not positive) unless it is a datagram socket. The
 * directory of path is created when missing. A stale socket at path (one
 * nobody serves any more) is replaced; a live one, or any other file, is left
 * and fails the bind. bound, when not null, gets the identity of the socket
 * file. The descriptor, or -1 after a line on standard error that names
 * who, the step, the path and the reason. */
int bind_unix_socket(const char *who, const std::string &path, int type, int backlog,
                     struct stat *bound = nullptr);

} // namespace plat

#endif
