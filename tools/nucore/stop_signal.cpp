#include "stop_signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace nucore::tool {
namespace {

volatile std::sig_atomic_t g_signal = 0;
// The pipe is written by the handler, so a reader waiting in poll wakes up
// even when the signal came just before it started to wait.
int g_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal) {
  if (g_signal == 0) g_signal = signal;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void catch_stop_signals() {
  if (g_pipe[0] >= 0) return;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int stop_signal() {
  return g_signal;
}

int stop_descriptor() {
  return g_pipe[0];
}

int stop_status(int status) {
  return g_signal != 0 ? 128 + g_signal : status;
}

}  // namespace nucore::tool
