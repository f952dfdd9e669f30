// Times workspace requests against the plain tools doing the same work on the same data:
// "fs/list" of 10 000 entries against `ls -la`, "fs/read" of a 400 KB and a 1 GB (sparse)
// file against `head -c 400000`, and the git requests against the raw git commands on a
// repository with 1 000 changed files, once against the commands that produce the reply and
// once with the repository look-up every request starts with. Each side runs several times;
// the table shows the median wall and processor times of each and their ratios. Usage: fs_bench
// [repetitions]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bin/zorvane/fs/workspace.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

/// Runs a program with its output thrown away; throws unless it exits with status 0.
void run_tool(const std::vector<std::string>& argv, const stdfs::path& cwd = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

/// A running io_context with two threads, as the agent runs requests.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  /// Runs one request and returns its serialized reply, as the relay session would send it.
  std::string request(const std::string& method, const json& params, const stdfs::path& root) {
    std::promise<std::string> done;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await zorvane::fs::handle_fs_request(method, params, root);
          if (!r.ok()) {
            done.set_exception(
                std::make_exception_ptr(std::runtime_error(method + ": " + r.error().message())));
            co_return;
          }
          done.set_value(r->dump());
        },
        boost::asio::detached);
    return done.get_future().get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct Pair {
  double ours, theirs;          // median wall times
  double ours_cpu, theirs_cpu;  // median processor times of this process and its children
};

/// Processor time used so far by this process and by its reaped children, in milliseconds.
double cpu_ms() {
  auto ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return ms(self) + ms(children);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// Times the two sides, run alternately so that caches and git's index refreshes favour
/// neither. Processor time is the steadier figure on a busy machine.
Pair compare(int reps, const std::function<void()>& ours, const std::function<void()>& theirs) {
  ours();
  theirs();
  std::vector<double> wall[2], cpu[2];
  auto time = [&](int side, const std::function<void()>& f) {
    const double cpu_start = cpu_ms();
    const auto start = Clock::now();
    f();
    wall[side].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu[side].push_back(cpu_ms() - cpu_start);
  };
  for (int i = 0; i < reps; ++i) {
    time(0, ours);
    time(1, theirs);
  }
  return {median(wall[0]), median(wall[1]), median(cpu[0]), median(cpu[1])};
}

void row(const char* what, const char* tool, Pair t) {
  std::printf("%-34s %-56s %9.3f %9.3f %6.2f %9.3f %9.3f %6.2f\n", what, tool, t.ours, t.theirs,
              t.ours / t.theirs, t.ours_cpu, t.theirs_cpu, t.ours_cpu / t.theirs_cpu);
}

void write_file(const stdfs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

void git(const stdfs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo.string()});
  run_tool(args);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::string pattern = (stdfs::temp_directory_path() / "zv-fs-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const stdfs::path base = stdfs::canonical(pattern);
  int status = 0;
  try {
    const auto list_dir = base / "many";
    stdfs::create_directory(list_dir);
    for (int i = 0; i < 10000; ++i) {
      const auto name = "Entry-" + std::to_string(i * 7919 % 10000) + (i % 10 == 0 ? "" : ".txt");
      if (i % 10 == 0) {
        stdfs::create_directory(list_dir / name);
      } else {
        write_file(list_dir / name, std::string(static_cast<std::size_t>(i % 100), 'x'));
      }
    }
    const auto small = base / "small.bin";
    write_file(small, std::string(400 * 1024, 'a'));
    const auto huge = base / "huge.bin";
    // Text where the reply's content comes from, a hole after it: a 1 GB file on little disk.
    write_file(huge, std::string(400 * 1024, 'b'));
    stdfs::resize_file(huge, 1ull << 30);

    const auto repo = base / "repo";
    stdfs::create_directory(repo);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", base.c_str(), 1);
    git(repo, {"init", "-q"});
    git(repo, {"config", "user.name", "Bench"});
    git(repo, {"config", "user.email", "bench@example.com"});
    for (int i = 0; i < 1000; ++i) {
      stdfs::create_directories(repo / ("d" + std::to_string(i % 20)));
      write_file(repo / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".txt"),
                 "line one\nline two " + std::to_string(i) + "\n");
    }
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "initial"});
    for (int i = 0; i < 1000; ++i) {
      write_file(repo / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".txt"),
                 "line one\nline 2 changed " + std::to_string(i) + "\n");
    }

    Runtime rt;
    const stdfs::path root = "/";
    std::printf(
        "%d runs each, medians in milliseconds: wall time, then processor time (with children)\n",
        reps);
    std::printf("%-34s %-56s %9s %9s %6s %9s %9s %6s\n", "request", "plain tool", "zv", "tool",
                "ratio", "zv cpu", "tool cpu", "ratio");
    row("fs/list (10 000 entries)", "ls -la",
        compare(
            reps,
            [&] {
              rt.request("fs/list", {{"path", list_dir.string()}}, root);
            },
            [&] {
              run_tool({"ls", "-la", list_dir.string()});
            }));
    row("fs/read (400 KB)", "head -c 400000",
        compare(
            reps,
            [&] {
              rt.request("fs/read", {{"path", small.string()}}, root);
            },
            [&] {
              run_tool({"head", "-c", "400000", small.string()});
            }));
    row("fs/read (1 GB sparse)", "head -c 400000",
        compare(
            reps,
            [&] {
              rt.request("fs/read", {{"path", huge.string()}}, root);
            },
            [&] {
              run_tool({"head", "-c", "400000", huge.string()});
            }));
    const std::string r = repo.string();
    row("fs/git/changed (1 000 changed)", "git status --porcelain -z -uall",
        compare(
            reps,
            [&] {
              rt.request("fs/git/changed", {{"path", r}}, root);
            },
            [&] {
              run_tool({"git", "-C", r, "status", "--porcelain", "-z", "--untracked-files=all"});
            }));
    row("", "git rev-parse --show-toplevel; git status ...",
        compare(
            reps,
            [&] {
              rt.request("fs/git/changed", {{"path", r}}, root);
            },
            [&] {
              run_tool({"git", "-C", r, "rev-parse", "--show-toplevel"});
              run_tool({"git", "-C", r, "status", "--porcelain", "-z", "--untracked-files=all"});
            }));
    row("fs/git/diffstat (1 000 changed)", "git diff --numstat; git diff --cached ...",
        compare(
            reps,
            [&] {
              rt.request("fs/git/diffstat", {{"path", r}}, root);
            },
            [&] {
              run_tool({"git", "-C", r, "diff", "--numstat", "--no-color"});
              run_tool({"git", "-C", r, "diff", "--cached", "--numstat", "--no-color"});
            }));
    row("", "git rev-parse ...; git diff ...; git diff --cached ...",
        compare(
            reps,
            [&] {
              rt.request("fs/git/diffstat", {{"path", r}}, root);
            },
            [&] {
              run_tool({"git", "-C", r, "rev-parse", "--show-toplevel"});
              run_tool({"git", "-C", r, "diff", "--numstat", "--no-color"});
              run_tool({"git", "-C", r, "diff", "--cached", "--numstat", "--no-color"});
            }));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fs_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  stdfs::remove_all(base, ec);
  return status;
}
