// The control socket: a UNIX stream socket in the run folder that takes
// console lines from tessark-ctl (control/framing.h), served by a thread of
// its own so that a slow or stuck client never holds up the loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "control/framing.h"

struct Server;

// At most this many clients at once; one more is told "busy" and closed.
constexpr size_t CONTROL_CONNECTIONS_MAX = 4;
// From accepting a client to its last record: a client that has not sent its
// line, or not read the answer, by then is dropped.
constexpr std::chrono::milliseconds CONTROL_CONNECTION_TIMEOUT{10'000};

class ControlListener {
  public:
    // Creates the socket at `path` (relative to the working directory),
    // readable and writable by this user only, and starts serving it. A stale
    // socket of an earlier run is replaced; anything else at the path is left
    // alone. When the socket cannot be made safely the server runs without
    // one, with a warning.
    explicit ControlListener(Server& server, std::string path = CONTROL_SOCKET_NAME);
    // stop()
    ~ControlListener();
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    // Ends the thread (a command under way finishes first), closes the
    // clients and removes the socket. Called at an orderly stop, before the
    // shutdown takes the registry away.
    void stop();

  private:
    bool open_socket();
    void serve();

    Server& server_;
    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    // The node bound, so that only that one is removed at the stop.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::thread thread_;
};
