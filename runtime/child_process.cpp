// Children are started with fork and execve. Everything the child needs (the program's path,
// the argument vector, the environment, the descriptors that become its standard streams) is
// prepared before the fork, so that between fork and exec the child makes only
// async-signal-safe system calls: it leads a new process group, asks for SIGTERM when its
// parent thread ends, restores the signal defaults, installs its standard streams, changes
// directory and executes the program. A failure there reaches the parent as an errno through
// a close-on-exec pipe, which the parent reads until exec closes it. Every descriptor the
// parent opens for a child is close-on-exec, so no child inherits another's pipes.
//
// Each child gets a pidfd that becomes readable when it exits, so waiting is an ordinary
// reactor wait that works from any thread of the io_context and never competes with a SIGCHLD
// handler. The child is reaped (waitpid) only under State::mutex, and the signalling functions
// check under the same mutex that it has not been reaped yet, so a signal can never reach a
// recycled pid or process group.

#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/child_environment.hpp"
#include "runtime/signals.hpp"

namespace zorvane::runtime {
namespace asio = boost::asio;

namespace {

Error os_error(int err) {
  return Error::from(std::error_code(err, std::generic_category()));
}

/// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

/// `fd` itself when it lies above the standard streams, else a close-on-exec duplicate above
/// them: installing one of the child's streams must not overwrite the source of another.
Result<Fd> above_stdio(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return os_error(errno);
  return Fd(moved);
}

struct PipeEnds {
  Fd parent;
  Fd child;
};

Result<PipeEnds> make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  Fd read_end(fds[0]), write_end(fds[1]);
  PipeEnds ends = child_reads ? PipeEnds{std::move(write_end), std::move(read_end)}
                              : PipeEnds{std::move(read_end), std::move(write_end)};
  auto child = above_stdio(std::move(ends.child));
  if (!child.ok()) return std::move(child).error();
  ends.child = std::move(*child);
  return ends;
}

Result<Fd> open_null(bool child_reads) {
  const int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return above_stdio(Fd(fd));
}

/// What the forked child needs, prepared by the parent so that the child only makes system
/// calls.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;    // nullptr: stay in the parent's directory
  int stdio[3] = {-1, -1, -1};  // installed as descriptors 0, 1, 2; -1 inherits
  int error_fd = -1;            // write end of the close-on-exec error pipe
  pid_t parent = -1;            // the starting process, to notice it died before prctl
};

[[noreturn]] void fail_in_child(int error_fd, int err) {
  ssize_t written;
  do {
    written = ::write(error_fd, &err, sizeof err);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

/// Runs in the forked child of a threaded process: async-signal-safe calls only.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  if (::setpgid(0, 0) != 0) fail_in_child(plan.error_fd, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_in_child(plan.error_fd, errno);
  // A parent that died before prctl took effect sends no signal any more: end right away.
  if (::getppid() != plan.parent) ::_exit(127);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    if (plan.stdio[fd] >= 0 && ::dup2(plan.stdio[fd], fd) < 0) fail_in_child(plan.error_fd, errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_in_child(plan.error_fd, errno);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(plan.error_fd, errno);
}

/// Forks and executes `plan`; the pid once the program runs, else why it could not start.
Result<pid_t> launch(ExecPlan plan) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  Fd error_read(fds[0]), error_write(fds[1]);
  plan.error_fd = error_write.get();
  plan.parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) exec_child(plan);
  error_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;
  const int err = n < 0 ? errno : child_error;
  if (n < 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return os_error(err);
}

/// Why `text` cannot be handed to execve whole (it holds a NUL byte, or is longer than the
/// kernel takes as one string), or nullopt when it can.
std::optional<std::string> exec_string_fault(std::string_view what, std::string_view text) {
  static const std::size_t max_length = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1;
  if (text.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL byte";
  if (text.size() > max_length) {
    return std::string(what) + " is " + std::to_string(text.size()) +
           " bytes long, more than the " + std::to_string(max_length) + " one argument may hold";
  }
  return std::nullopt;
}

/// The first string of `command` that execve would cut short or refuse, described.
std::optional<std::string> exec_fault(const ProcessCommand& command) {
  if (auto fault = exec_string_fault("the program name", command.program)) return fault;
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    if (auto fault = exec_string_fault("argument " + std::to_string(i + 1), command.args[i])) {
      return fault;
    }
  }
  for (const auto& [name, value] : command.env) {
    if (auto fault = exec_string_fault("environment variable " + name, name + "=" + value)) {
      return fault;
    }
  }
  return std::nullopt;
}

// Pids of children whose ChildProcess was destroyed before they were reaped; guarded by
// orphans_mutex and reaped without blocking whenever a child is started or dropped.
std::mutex orphans_mutex;
std::vector<int> orphans;

void reap_orphans() {
  std::lock_guard guard(orphans_mutex);
  std::erase_if(orphans, [](int pid) {
    int status = 0;
    const int r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

}  // namespace

struct ChildProcess::State {
  explicit State(asio::any_io_executor ex) : exit_watch(std::move(ex)) {}

  int pid = -1;
  std::mutex mutex;                  // guards status, the pipes and the reaping of pid
  std::optional<ExitStatus> status;  // set once the child has been reaped
  std::optional<asio::writable_pipe> stdin_pipe;
  std::optional<asio::readable_pipe> stdout_pipe;
  std::optional<asio::readable_pipe> stderr_pipe;
  asio::posix::stream_descriptor
      exit_watch;        // the pidfd, when the kernel has them; used only under wait_lock
  AsyncMutex wait_lock;  // one wait() at a time touches exit_watch

  /// Reaps the child if it has exited; `block` waits for it. Returns the status once known.
  Result<std::optional<ExitStatus>> try_reap(bool block) {
    std::lock_guard guard(mutex);
    if (status) return status;
    int raw = 0;
    int r;
    do {
      r = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_error(errno);
    if (r == 0) return std::optional<ExitStatus>();
    status = ExitStatus::from_wait_status(raw);
    return status;
  }
};

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->status) {
      std::lock_guard orphans_guard(orphans_mutex);
      orphans.push_back(state_->pid);
    }
  }
  reap_orphans();
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(asio::any_io_executor ex,
                                                          const ProcessCommand& command) {
  ignore_sigpipe();
  reap_orphans();
  if (auto fault = exec_fault(command)) return Error(std::move(*fault));

  std::vector<std::string> env = child_environment(command.env, command.withhold);
  auto path = find_program(command.program, env);
  if (!path.ok()) return std::move(path).error();

  ExecPlan plan;
  std::optional<PipeEnds> pipes[3];
  Fd null_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Pipe) {
      auto p = make_pipe(fd == 0);
      if (!p.ok()) return std::move(p).error();
      pipes[fd] = std::move(*p);
      plan.stdio[fd] = pipes[fd]->child.get();
    } else if (modes[fd] == Stdio::Null) {
      auto null = open_null(fd == 0);
      if (!null.ok()) return std::move(null).error();
      null_ends[fd] = std::move(*null);
      plan.stdio[fd] = null_ends[fd].get();
    }
  }
  if (command.cwd && !command.cwd->empty()) plan.cwd = command.cwd->c_str();

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();

  auto pid = launch(plan);
  if (!pid.ok()) return std::move(pid).error();

  auto state = std::make_shared<State>(ex);
  state->pid = *pid;
  const long pidfd = ::syscall(SYS_pidfd_open, *pid, 0);
  if (pidfd >= 0) state->exit_watch.assign(static_cast<int>(pidfd));
  if (pipes[0]) state->stdin_pipe.emplace(ex, pipes[0]->parent.release());
  if (pipes[1]) state->stdout_pipe.emplace(ex, pipes[1]->parent.release());
  if (pipes[2]) state->stderr_pipe.emplace(ex, pipes[2]->parent.release());
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

std::optional<asio::writable_pipe> ChildProcess::take_stdin() {
  std::lock_guard guard(state_->mutex);
  return std::exchange(state_->stdin_pipe, std::nullopt);
}

std::optional<asio::readable_pipe> ChildProcess::take_stdout() {
  std::lock_guard guard(state_->mutex);
  return std::exchange(state_->stdout_pipe, std::nullopt);
}

std::optional<asio::readable_pipe> ChildProcess::take_stderr() {
  std::lock_guard guard(state_->mutex);
  return std::exchange(state_->stderr_pipe, std::nullopt);
}

int ChildProcess::pid() const {
  return state_->pid;
}

Result<void> ChildProcess::kill() {
  return send_signal(SIGKILL);
}

Result<void> ChildProcess::send_signal(int signal) {
  std::lock_guard guard(state_->mutex);
  if (state_->status) return {};
  if (::kill(state_->pid, signal) != 0 && errno != ESRCH) return os_error(errno);
  return {};
}

Result<void> ChildProcess::signal_group(int signal) {
  std::lock_guard guard(state_->mutex);
  if (state_->status) return {};
  if (::kill(-state_->pid, signal) != 0 && errno != ESRCH) return os_error(errno);
  return {};
}

namespace {

/// Waits, without reaping, until the child of `st` has exited or has been reaped; the caller
/// holds st.wait_lock, the only lock under which the child is reaped.
asio::awaitable<Result<void>> await_exit(ChildProcess::State& st) {
  for (;;) {
    {
      std::lock_guard guard(st.mutex);
      if (st.status) co_return Result<void>();
    }
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) co_return os_error(errno);
    if (info.si_pid != 0) co_return Result<void>();
    if (!st.exit_watch.is_open()) {
      // Without pidfds the exit is awaited by a blocking waitid that leaves the child unreaped.
      auto exited = co_await run_blocking([pid = st.pid]() -> Result<void> {
        siginfo_t blocked{};
        int w;
        do {
          w = ::waitid(P_PID, static_cast<id_t>(pid), &blocked, WEXITED | WNOWAIT);
        } while (w < 0 && errno == EINTR);
        if (w < 0) return os_error(errno);
        return {};
      });
      co_return exited;
    }
    auto [ec] = co_await st.exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::from(ec);
  }
}

}  // namespace

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  std::shared_ptr<State> st = state_;
  AsyncLock lock = co_await st->wait_lock.lock();
  auto exited = co_await await_exit(*st);
  if (!exited.ok()) co_return std::move(exited).error();
  auto reaped = st->try_reap(true);
  if (!reaped.ok()) co_return std::move(reaped).error();
  co_return **reaped;
}

asio::awaitable<Result<void>> ChildProcess::exited() {
  std::shared_ptr<State> st = state_;
  AsyncLock lock = co_await st->wait_lock.lock();
  co_return co_await await_exit(*st);
}

namespace {

struct Drained {
  std::string data;
  boost::system::error_code ec;
};

asio::awaitable<Drained> drain(asio::readable_pipe& pipe) {
  Drained out;
  char buffer[8192];
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.data.append(buffer, n);
    if (ec == asio::error::eof) break;
    if (ec) {
      out.ec = ec;
      break;
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<Captured>> run_captured(ProcessCommand command) {
  using namespace asio::experimental::awaitable_operators;
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, command);
  if (!child.ok()) co_return std::move(child).error();
  auto out_pipe = (*child)->take_stdout();
  auto err_pipe = (*child)->take_stderr();
  auto [out, err] = co_await (drain(*out_pipe) && drain(*err_pipe));
  auto status = co_await (*child)->wait();
  if (!status.ok()) co_return std::move(status).error();
  if (out.ec) co_return Error::from(out.ec);
  if (err.ec) co_return Error::from(err.ec);
  co_return Captured{*status, std::move(out.data), std::move(err.data)};
}

}  // namespace zorvane::runtime
