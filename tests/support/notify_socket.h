// A datagram socket standing in for the service manager's notify socket:
// bound at a path of the test's root, it receives what the daemon sends
// to NOTIFY_SOCKET.
#pragma once

#include <string>

class NotifySocket {
  public:
    NotifySocket() = default;
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;
    ~NotifySocket();

    // Binds the socket at path; false with the reason when it cannot.
    bool open(const std::string &path, std::string *why);
    // The next message within ms milliseconds, "" when none came.
    std::string next(int ms);
    const std::string &path() const { return at_; }

  private:
    int fd_ = -1;
    std::string at_;
};
