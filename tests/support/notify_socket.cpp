/*
 * Owns a Unix datagram socket. open binds it at a path and records that path, next waits for one
 * datagram, and the destructor closes the descriptor. Copying is deleted so the descriptor has a
 * single owner.
 */
#include "support/notify_socket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifySocket::~NotifySocket()
{
    if (fd_ >= 0)
        close(fd_);
}

bool NotifySocket::open(const std::string &path, std::string *why)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        *why = "path too long for a socket: " + path;
        return false;
    }
    memcpy(a.sun_path, path.c_str(), path.size());
    // SOCK_CLOEXEC keeps the descriptor out of any program the test execs.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, (struct sockaddr *)&a, sizeof a) != 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    at_ = path;
    return true;
}

std::string NotifySocket::next(int ms)
{
    struct pollfd p = {fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, ms) <= 0)
        return "";
    char buf[1024];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // recv cuts a datagram longer than 1024 bytes. An empty datagram or an error gives "".
    return n > 0 ? std::string(buf, (size_t)n) : "";
}
