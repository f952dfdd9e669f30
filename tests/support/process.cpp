/*
 * Starts child processes for tests through fork and execvpe, with one pipe each for stdin, stdout
 * and stderr. Spawned owns the child and the parent's ends of the pipes. pump polls stdout and
 * stderr into buffers, and read_line and err read from those buffers. wait reaps the child, drains
 * the pipes and caches the Outcome in finished_, which later waits return and which stops the
 * destructor's kill. The child leads its own process group, so a kill of -pid_ also reaches its
 * descendants. run wraps all of this for a one-shot command.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

// The parent's environment, read by build_env.
extern char** environ;

namespace zorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

/// Whether the variable `name` tells a sanitizer where and how to report: it reaches the
/// programs a test starts even from an empty environment, so their reports can be read.
bool is_sanitizer_option(const std::string& name) {
  return name == "TSAN_OPTIONS" || name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" ||
         name == "LSAN_OPTIONS";
}

// The result is a list of NAME=value strings. When clear_env is set, only the sanitizer options
// are taken from the parent; otherwise all its variables are. c.env then adds or replaces entries,
// and a nullopt value removes one. For example, with clear_env and PATH and TSAN_OPTIONS set in
// the parent, only TSAN_OPTIONS passes on unless c.env gives PATH. Entries without '=' are
// skipped.
std::vector<std::string> build_env(const Command& c) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (!c.clear_env || is_sanitizer_option(name)) vars[std::move(name)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : c.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

void set_cloexec(int fd) {
  // dup2 does not copy this flag to its target, so in the child only descriptors 0, 1 and 2
  // survive exec.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

Spawned::Spawned(const Command& c) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) set_cloexec(fd);
  auto env = build_env(c);
  std::vector<char*> argv, envp;
  // The pointers point into c.argv and env, which stay alive until execvpe replaces the child.
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // With setpgid(0, 0) the child's group id equals its pid, which lets kill(-pid_) reach the
    // child and everything it starts.
    setpgid(0, 0);
    // Exit code 127 marks a failed chdir or exec; for exec, the reason is written to the stderr
    // pipe first.
    if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) _exit(127);
    execvpe(argv[0], argv.data(), envp.data());
    const std::string msg = std::string("exec failed: ") + std::strerror(errno) + "\n";
    (void)!write(2, msg.data(), msg.size());
    _exit(127);
  }
  // The parent closes the child's ends, so reads from out_ and err_ see end of file once the child
  // and its descendants have closed theirs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  (c.hold_stderr ? held_err_ : err_) = err[0];
  // With SIGPIPE ignored for the whole process, writing to a child that has exited fails with an
  // error instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  if (!c.stdin_data.empty()) write_stdin(c.stdin_data);
}

Spawned::~Spawned() {
  // An unreaped child is killed, its group first and then the child itself, and waited for, so
  // that no zombie is left behind.
  if (!finished_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  for (int fd : {in_, out_, err_, held_err_}) {
    if (fd >= 0) close(fd);
  }
}

void Spawned::release_stderr() {
  if (held_err_ < 0) return;
  err_ = held_err_;
  held_err_ = -1;
}

bool Spawned::write_stdin(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Spawned::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Spawned::kill(int sig) {
  ::kill(pid_, sig);
}

bool Spawned::has_ended() const {
  if (finished_) return true;
  siginfo_t info{};
  // WNOWAIT checks the state without reaping, so wait can still collect the status. A si_pid of 0
  // means the child is still running.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

// One poll covers both pipes, and a zero timeout does not block. A read of 0 or an error closes
// that pipe and sets its descriptor to -1, which is how callers tell that it has ended.
void Spawned::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  if (n == 0) return;
  if (poll(fds, n, static_cast<int>(timeout.count())) <= 0) return;
  char buf[65536];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    const bool is_out = fds[i].fd == out_;
    if (got <= 0) {
      close(fds[i].fd);
      (is_out ? out_ : err_) = -1;
    } else {
      (is_out ? out_buf_ : err_buf_).append(buf, static_cast<std::size_t>(got));
    }
  }
}

std::optional<std::string> Spawned::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return std::nullopt;
    // Once stdout has closed, a partial last line with no line feed is never returned.
    if (out_ < 0) return std::nullopt;
    pump(left);
  }
}

std::string Spawned::err() {
  // A non-blocking pump first picks up what is ready, so the result holds only what the child has
  // written so far.
  pump(std::chrono::milliseconds(0));
  return err_buf_;
}

Outcome Spawned::wait(std::chrono::milliseconds timeout) {
  if (finished_) return *finished_;
  const auto deadline = Clock::now() + timeout;
  Outcome o;
  int status = 0;
  for (;;) {
    // Polling every 20 ms while pumping keeps the pipes drained, so a child with a lot of output
    // does not stall on a full pipe. On timeout the group is killed and the call blocks until the
    // child is reaped.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) {
      o.timed_out = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    pump(std::chrono::milliseconds(20));
  }
  // Collect what is left in the pipes; descendants holding them open are given a moment.
  const auto drain_deadline = Clock::now() + std::chrono::milliseconds(500);
  while ((out_ >= 0 || err_ >= 0) && Clock::now() < drain_deadline)
    pump(std::chrono::milliseconds(50));
  // Only one of exit_code and signal is set, depending on how the child ended.
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  o.out = out_buf_;
  o.err = err_buf_;
  finished_ = o;
  return o;
}

Outcome run(const Command& command) {
  Spawned p(command);
  // Closing stdin lets a child that reads it see end of file instead of waiting out the timeout;
  // any stdin_data was already written by the constructor.
  p.close_stdin();
  return p.wait(command.timeout);
}

}  // namespace zorvane::test
