// Children are started with posix_spawn, so the argument vector reaches execve unchanged and
// no shell is involved; a failed exec comes back from posix_spawn itself as an errno. Each
// child gets a pidfd that becomes readable when it exits, so waiting is an ordinary reactor
// wait that works from any thread of the io_context and never competes with a SIGCHLD
// handler. The child is reaped (waitpid) only under State::mutex, and kill() checks under the
// same mutex that it has not been reaped yet, so a signal can never reach a recycled pid.

#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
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
#include <string_view>
#include <system_error>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/lines.hpp"

extern char** environ;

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

struct PipeEnds {
  Fd parent;
  Fd child;
};

Result<PipeEnds> make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  Fd read_end(fds[0]), write_end(fds[1]);
  if (child_reads) return PipeEnds{std::move(write_end), std::move(read_end)};
  return PipeEnds{std::move(read_end), std::move(write_end)};
}

std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

/// The inherited environment with `additions` set on top (a later addition wins).
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view name = env_name(*e);
    bool replaced = false;
    for (const auto& [k, v] : additions) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(*e);
  }
  for (std::size_t i = 0; i < additions.size(); ++i) {
    bool overridden = false;
    for (std::size_t j = i + 1; j < additions.size(); ++j)
      overridden = overridden || additions[j].first == additions[i].first;
    if (!overridden) out.push_back(additions[i].first + "=" + additions[i].second);
  }
  return out;
}

/// Finds `program` on the PATH of the child's environment, as execvp would.
Result<std::string> resolve_program(const std::string& program,
                                    const std::vector<std::string>& env) {
  if (program.empty()) return os_error(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (env_name(e) == "PATH") path = std::string_view(e).substr(5);
  }
  int last_error = ENOENT;
  for (;;) {
    const std::size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    } else if (errno == EACCES) {
      last_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return os_error(last_error);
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

class SpawnActions {
 public:
  SpawnActions() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnActions() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

bool ExitStatus::success() const {
  return code.has_value() && *code == 0;
}

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (!signal) return "exit status: unknown";
  std::string text = "signal: " + std::to_string(*signal);
  if (const char* abbrev = ::sigabbrev_np(*signal)) text += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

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
                                                          const ProcessSpec& command) {
  ignore_sigpipe();
  reap_orphans();

  std::vector<std::string> env = merged_environment(command.env);
  auto path = resolve_program(command.program, env);
  if (!path.ok()) return std::move(path).error();

  SpawnActions sa;
  std::optional<PipeEnds> pipes[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Pipe) {
      auto p = make_pipe(fd == 0);
      if (!p.ok()) return std::move(p).error();
      pipes[fd] = std::move(*p);
      ::posix_spawn_file_actions_adddup2(&sa.actions_, pipes[fd]->child.get(), fd);
    } else if (modes[fd] == Stdio::Null) {
      ::posix_spawn_file_actions_addopen(&sa.actions_, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (command.cwd && !command.cwd->empty()) {
    ::posix_spawn_file_actions_addchdir_np(&sa.actions_, command.cwd->c_str());
  }
  // The child starts with no blocked signals and with SIGPIPE back at its default action.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&sa.attr_, &empty);
  ::posix_spawnattr_setsigdefault(&sa.attr_, &defaults);
  ::posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, path->c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
  if (rc != 0) return os_error(rc);

  auto state = std::make_shared<State>(ex);
  state->pid = pid;
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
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

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  std::shared_ptr<State> st = state_;
  AsyncLock lock = co_await st->wait_lock.lock();
  for (;;) {
    auto reaped = st->try_reap(false);
    if (!reaped.ok()) co_return std::move(reaped).error();
    if (*reaped) co_return **reaped;
    if (!st->exit_watch.is_open()) {
      // Without pidfds the exit is awaited by a blocking waitid that leaves the child unreaped.
      auto exited = co_await run_blocking([pid = st->pid]() -> Result<bool> {
        siginfo_t info{};
        int r;
        do {
          r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return os_error(errno);
        return true;
      });
      if (!exited.ok()) co_return std::move(exited).error();
      continue;
    }
    auto [ec] = co_await st->exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::from(ec);
  }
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

asio::awaitable<Result<Captured>> run_captured(ProcessSpec command) {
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
