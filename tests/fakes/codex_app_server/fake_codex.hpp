#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace zorvane::test {

/// What a fake Codex executable does besides starting the fake app-server.
enum class FakeCodexRecords { Nothing, Environment };

/// Writes an executable at `relative` under `dir` that starts the fake app-server with the
/// arguments it is given, to be named as the agent's Codex program; with
/// FakeCodexRecords::Environment it first writes its environment to "<path>.env".
inline std::filesystem::path write_fake_codex(
    const TempDir& dir, const std::string& relative = "bin/fake-codex",
    FakeCodexRecords records = FakeCodexRecords::Nothing) {
  const std::string record = records == FakeCodexRecords::Environment ? "env > \"$0.env\"\n" : "";
  const auto path = dir.write(relative, "#!/bin/sh\n" + record +
                                            "exec node \"" ZV_SOURCE_DIR
                                            "/tests/fakes/codex_app_server/fake_app_server.js\" "
                                            "\"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace zorvane::test
