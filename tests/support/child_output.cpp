/*
 * Forks a child that runs body and sends its text back through a pipe. The parent reads until end
 * of file, then reaps the child, and returns the text only when the child exited normally with
 * status 0.
 */
#include "child_output.hpp"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nucore::testing_support {

std::optional<std::string> child_output(const std::function<std::string()> &body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(pipe_fds[0]);
    const std::string text = body();
    const ssize_t n = write(pipe_fds[1], text.data(), text.size());
    // Status 3 marks a short or failed write, so the parent gives nothing rather than a partial
    // text.
    _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

}  // namespace nucore::testing_support
