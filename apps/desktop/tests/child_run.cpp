/*
 * Runs a program as a child process for the desktop tests and collects what it prints. run_child
 * forks, points the child's stdout and stderr at two pipes, applies the environment changes and
 * runs the program. The parent polls both pipes until each reaches end of file or a deadline
 * passes. It hands stdout to a callback line by line and stderr chunk by chunk, then reaps the
 * child. home_env places HOME and the XDG folders under one directory. result_line takes the JSON
 * after the first "RESULT " marker in the captured output.
 */
#include "child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace norvela::testing {

ChildOutcome run_child(const ChildStart& start) {
  ChildOutcome run;
  int out_pipe[2], err_pipe[2];
  // If either pipe can't be made, the returned outcome holds only default values.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  // An empty exe means this test binary itself, read through /proc/self/exe.
  const std::string exe = start.exe.empty() ? std::filesystem::read_symlink("/proc/self/exe").string() : start.exe;
  std::vector<std::string> argv = start.argv;
  std::vector<char*> args;
  // argv is a local copy, so args can point at the mutable char buffers that execv takes. It is
  // built before fork.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The pipes are O_CLOEXEC, but the descriptors that dup2 makes are not, so only 1 and 2
    // survive exec.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [k, v] : start.env) {
      // A value without content removes the variable instead of setting it.
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    execv(exe.c_str(), args.data());
    // Reached only if execv failed; 127 is the exit code the caller then sees.
    _exit(127);
  }
  // The parent closes its write ends, so reads return end of file once the child and its copies
  // have closed theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start.timeout_s);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  std::string partial;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // On a timeout or an error the loop goes round again, so the deadline check above decides when
    // to stop.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is taken along with POLLIN, so the read that returns 0 closes the pipe and ends
      // the loop.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string chunk(buf, static_cast<std::size_t>(n));
      if (i == 1) {
        run.err += chunk;
        if (start.on_err_chunk) start.on_err_chunk(chunk);
        continue;
      }
      run.out += chunk;
      if (!start.on_out_line) continue;
      partial += chunk;
      // partial keeps an unfinished line for the next chunk. Text after the last newline never
      // reaches on_out_line, but it is still in run.out.
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        const std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        start.on_out_line(line);
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // Reaps the child, including one killed at the deadline, which then counts as signalled with
  // exit_code -1.
  waitpid(pid, &status, 0);
  run.signalled = WIFSIGNALED(status);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ChildEnv home_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"NORVELA_DATA_DIR", (home / "webdata").string()}};
}

nlohmann::json result_line(const std::string& out) {
  const auto at = out.find("RESULT ");
  // No marker gives a null json.
  if (at == std::string::npos) return {};
  const auto end = out.find('\n', at);
  // Without a newline, end is npos and substr takes the rest of the output. With exceptions off,
  // text that doesn't parse gives a discarded value instead of throwing.
  return nlohmann::json::parse(out.substr(at + 7, end - at - 7), nullptr, false);
}

}  // namespace norvela::testing
