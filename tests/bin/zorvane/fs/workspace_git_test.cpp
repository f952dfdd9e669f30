#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/bin/zorvane/fs/fs_call.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::fs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test::call_fs;
using test::GitRepo;

// Substring test used for diff text and error messages.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// A repository with one file in every state that matters to "fs/diff".
class DiffRepo : public GitRepo {
 public:
  // After the initial commit three tracked files change, and there are an untracked file, an
  // ignored file, a nested untracked directory and a directory holding only ignored files.
  // "[ab].txt" stays unchanged, but read as a glob it would match the modified a.txt.
  DiffRepo() {
    write("mod.txt", "old\n");
    write("same.txt", "same\n");
    write("a.txt", "a\n");
    write("[ab].txt", "glob\n");
    write("sub/x.txt", "x1\n");
    write(".gitignore", "*.log\n");
    commit_all("initial");
    write("mod.txt", "new\n");
    write("a.txt", "a2\n");
    write("sub/x.txt", "x2\n");
    write("new.txt", "fresh\n");
    write("ignored.log", "noise\n");
    write("untr/deep/y.txt", "y\n");
    write("ign/only.log", "noise\n");
  }
};

TEST(FsDiff, Table) {
  DiffRepo repo;
  // A directory outside any repository, for the not-a-repository case.
  zorvane::test::TempDir outside;
  outside.write("loose.txt", "loose\n");
  const auto root = repo.path();
  const std::string repo_text = root.string();
  struct Case {
    const char* what;
    json params;
    std::vector<std::string> diff_has;  // parts of the diff; empty: the diff is empty
    std::vector<std::string> diff_lacks;
    // Expected when the path is untracked or a directory holding untracked files; ignored paths
    // give false.
    bool untracked;
    // Compared as a prefix, since git's own message may follow it.
    std::string error;
  } cases[] = {
      {"modified tracked file",
       json{{"path", "mod.txt"}},
       {"-old\n+new\n", "mod.txt"},
       {"x.txt"},
       false,
       ""},
      {"unchanged tracked file", json{{"path", "same.txt"}}, {}, {}, false, ""},
      {"new file", json{{"path", "new.txt"}}, {}, {}, true, ""},
      {"ignored new file", json{{"path", "ignored.log"}}, {}, {}, false, ""},
      {"directory with changes", json{{"path", "sub"}}, {"-x1\n+x2\n"}, {"mod.txt"}, false, ""},
      {"directory of untracked files", json{{"path", "untr"}}, {}, {}, true, ""},
      {"directory of ignored files", json{{"path", "ign"}}, {}, {}, false, ""},
      {"top directory: the whole work tree",
       json{{"path", repo_text}},
       {"-old\n+new\n", "-x1\n+x2\n"},
       {},
       false,
       ""},
      {"file name with glob characters is literal", json{{"path", "[ab].txt"}}, {}, {}, false, ""},
      {"absolute path of a file in a subdirectory",
       json{{"path", (root / "sub/x.txt").string()}},
       {"-x1\n+x2\n"},
       {},
       false,
       ""},
      {"blank path", json{{"path", "   "}}, {}, {}, false, "パスが必要です"},
      {"missing file",
       json{{"path", "gone.txt"}},
       {},
       {},
       false,
       "No such file or directory (os error 2)"},
      {"outside a repository",
       json{{"path", (outside.path() / "loose.txt").string()}},
       {},
       {},
       false,
       "git リポジトリが見つかりません: fatal: not a git repository"},
  };
  for (const auto& c : cases) {
    auto reply = call_fs("fs/diff", c.params, root);
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.ok) << c.what;
      EXPECT_EQ(reply.error.substr(0, c.error.size()), c.error) << c.what << ": " << reply.error;
      continue;
    }
    ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
    const std::string diff = reply.result["diff"];
    // repo is the top of the work tree, even for a path in a subdirectory.
    EXPECT_EQ(reply.result["repo"], repo_text) << c.what;
    EXPECT_EQ(reply.result["untracked"], c.untracked) << c.what;
    // Exactly four keys: repo, diff, untracked, and the path checked in ReplyNamesTheResolvedPath.
    EXPECT_EQ(reply.result.size(), 4u) << reply.result.dump();
    // An empty diff_has requires an empty diff, so untracked, ignored and unchanged paths produce
    // no diff text.
    if (c.diff_has.empty()) {
      EXPECT_EQ(diff, "") << c.what;
    }
    for (const auto& part : c.diff_has)
      EXPECT_TRUE(contains(diff, part)) << c.what << ":\n" << diff;
    for (const auto& part : c.diff_lacks)
      EXPECT_FALSE(contains(diff, part)) << c.what << ":\n" << diff;
  }
}

TEST(FsDiff, ReplyNamesTheResolvedPath) {
  DiffRepo repo;
  // The link itself is untracked. Only by resolving it to mod.txt does the request get mod.txt's
  // diff.
  stdfs::create_symlink(repo.path() / "mod.txt", repo.path() / "alias");
  auto reply = call_fs("fs/diff", json{{"path", "alias"}}, repo.path());
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result["path"], (repo.path() / "mod.txt").string());
  EXPECT_TRUE(contains(reply.result["diff"], "+new\n"));
}

// A repository whose work tree lies elsewhere: its own directory is outside the work tree.
TEST(FsDiff, PathOutsideTheRepositoryItBelongsTo) {
  GitRepo repo;
  zorvane::test::TempDir work_tree;
  // With the work tree moved elsewhere, the repository's own directory, where stray.txt is
  // written, lies outside it.
  repo.git({"config", "core.worktree", work_tree.path().string()});
  repo.write("stray.txt", "s\n");
  // This is refused with a message of its own, not with git's "not a git repository".
  auto reply = call_fs("fs/diff", json{{"path", (repo.path() / "stray.txt").string()}}, "/");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "指定パスは git リポジトリ外です");
}

TEST(FsDiff, GitFailureCarriesItsMessage) {
  DiffRepo repo;
  // A corrupt index makes git fail after the repository has been found.
  repo.write(".git/index", "garbage");
  auto reply = call_fs("fs/diff", json{{"path", "mod.txt"}}, repo.path());
  ASSERT_FALSE(reply.ok);
  const std::string prefix = "差分の取得に失敗しました: ";
  EXPECT_EQ(reply.error.substr(0, prefix.size()), prefix) << reply.error;
  EXPECT_TRUE(contains(reply.error, "index")) << reply.error;
  // The trailing newline of git's message is not kept.
  EXPECT_NE(reply.error.back(), '\n');
}

TEST(FsGitChanged, Table) {
  GitRepo repo;
  repo.write("keep.txt", "k\n");
  // Long enough content lets git match the staged move as a rename.
  repo.write("old name.txt", "content that is long enough to be found as a rename\n");
  repo.write("del.txt", "d\n");
  // Ten lines give enough shared content for the rename in the work tree to be detected.
  repo.write("wt-old.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  repo.write("sub/tracked.txt", "t\n");
  repo.commit_all("initial");
  repo.git({"mv", "old name.txt", "new name.txt"});
  repo.write("keep.txt", "changed\n");
  stdfs::remove(repo.path() / "del.txt");
  stdfs::rename(repo.path() / "wt-old.txt", repo.path() / "wt-new.txt");
  // Intent-to-add puts the new name in the index, so status reports the rename in the work tree
  // column as " R".
  repo.git({"add", "-N", "wt-new.txt"});
  repo.write("untr/a.txt", "a\n");
  repo.write("untr/deeper/b.txt", "b\n");
  // A name that is not valid UTF-8; its rel comes back with the replacement character.
  repo.write("top\xFF.txt", "odd name\n");
  const std::string r = repo.path().string();
  // The path of an entry is the repository text joined with rel by "/".
  auto entry = [&](const char* status, std::string rel) {
    return json{{"status", status}, {"rel", rel}, {"path", r + "/" + rel}};
  };
  auto moved = [&](const char* status, std::string rel, std::string old_rel) {
    auto e = entry(status, rel);
    e["old_rel"] = old_rel;
    return e;
  };
  // The untracked directory is listed file by file, and this array fixes the order of the entries.
  const json expected{
      {"repo", r},
      {"entries", json::array({
                      entry(" D", "del.txt"),
                      entry(" M", "keep.txt"),
                      moved("R ", "new name.txt", "old name.txt"),
                      moved(" R", "wt-new.txt", "wt-old.txt"),
                      entry("??", "top\xEF\xBF\xBD.txt"),
                      entry("??", "untr/a.txt"),
                      entry("??", "untr/deeper/b.txt"),
                  })},
  };
  struct Case {
    const char* what;
    json params;
    json expected;
    std::string error;
  } cases[] = {
      {"from the top directory", json{{"path", r}}, expected, ""},
      {"from a file in a subdirectory", json{{"path", "sub/tracked.txt"}}, expected, ""},
      {"no path", json::object(), nullptr, "パスが必要です"},
      {"outside a repository", json{{"path", "/"}}, nullptr,
       "git リポジトリが見つかりません: fatal: not a git repository"},
  };
  for (const auto& c : cases) {
    auto reply = call_fs("fs/git/changed", c.params, repo.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.ok) << c.what;
      EXPECT_EQ(reply.error.substr(0, c.error.size()), c.error) << c.what << ": " << reply.error;
      continue;
    }
    ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
    EXPECT_EQ(reply.result, c.expected) << c.what;
  }
}

TEST(FsGitChanged, CleanRepositoryHasNoEntries) {
  GitRepo repo;
  repo.write("a", "a\n");
  repo.commit_all("initial");
  auto reply = call_fs("fs/git/changed", json{{"path", "a"}}, repo.path());
  ASSERT_TRUE(reply.ok) << reply.error;
  // A clean repository still has an entries key, holding an empty array.
  EXPECT_EQ(reply.result, (json{{"repo", repo.path().string()}, {"entries", json::array()}}));
}

TEST(FsGitDiffstat, WorkTreeAndIndexSeparately) {
  GitRepo repo;
  repo.write("work.txt", "1\n2\n");
  repo.write("sub/staged.txt", "s\n");
  repo.commit_all("initial");
  repo.write("work.txt", "1\ntwo\n3\n");
  repo.write("sub/staged.txt", "s\nmore\n");
  repo.git({"add", "sub/staged.txt"});
  // The path is "sub", yet work.txt outside it is counted, so the numbers cover the whole
  // repository.
  auto reply = call_fs("fs/git/diffstat", json{{"path", "sub"}}, repo.path());
  ASSERT_TRUE(reply.ok) << reply.error;
  // "1\n2\n" to "1\ntwo\n3\n" adds two lines and removes one, giving "2\t1"; the staged file gains
  // one line, giving "1\t0".
  EXPECT_EQ(reply.result, (json{{"repo", repo.path().string()},
                                {"numstat", "2\t1\twork.txt\n"},
                                {"numstat_cached", "1\t0\tsub/staged.txt\n"}}));
}

TEST(GitMethods, FailuresCarryTheirPrefixAndGitsMessage) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("initial");
  // Corrupting the index after the commit makes every operation fail inside git.
  repo.write(".git/index", "garbage");
  struct Case {
    const char* method;
    json params;
    std::string prefix;
  } cases[] = {
      {"fs/git/changed", json{{"path", "a.txt"}}, "git status に失敗しました: "},
      {"fs/git/diffstat", json{{"path", "a.txt"}}, "git diff に失敗しました: "},
      {"fs/git/stage", json{{"path", "a.txt"}}, "git add に失敗しました: "},
      {"fs/git/commit", json{{"path", "a.txt"}, {"message", "m"}}, "git commit に失敗しました: "},
  };
  for (const auto& c : cases) {
    auto reply = call_fs(c.method, c.params, repo.path());
    ASSERT_FALSE(reply.ok) << c.method;
    EXPECT_EQ(reply.error.substr(0, c.prefix.size()), c.prefix) << c.method << ": " << reply.error;
    // Something must follow the prefix, namely git's own message.
    EXPECT_GT(reply.error.size(), c.prefix.size()) << c.method << ": git's message is missing";
    EXPECT_TRUE(contains(reply.error, "index")) << c.method << ": " << reply.error;
  }
}

TEST(FsGitStage, StagesTheWholeRepository) {
  GitRepo repo;
  repo.write("top.txt", "t\n");
  repo.write("one/a.txt", "a\n");
  repo.write("two/b.txt", "b\n");
  repo.commit_all("initial");
  repo.write("top.txt", "t2\n");
  stdfs::remove(repo.path() / "two/b.txt");
  repo.write("three/new.txt", "n\n");
  // Naming one/a.txt still stages the change, the deletion and the new file elsewhere.
  auto reply = call_fs("fs/git/stage", json{{"path", "one/a.txt"}}, repo.path());
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result, (json{{"repo", repo.path().string()}, {"ok", true}}));
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-status"}),
            "A\tthree/new.txt\nM\ttop.txt\nD\ttwo/b.txt\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  three/new.txt\nM  top.txt\nD  two/b.txt\n");
}

// The cases share one repository in order: each success adds a commit, each failure must leave
// HEAD where it was, and "nothing to commit" follows a success that left nothing staged.
TEST(FsGitCommit, Table) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("initial");
  const std::string r = repo.path().string();
  struct Case {
    const char* what;
    std::string change;  // written to a.txt and staged before the request; empty: nothing
    json params;
    std::string error;           // the failure message, exactly
    std::string logged_message;  // the commit's message otherwise
  } cases[] = {
      {"trimmed message", "b\n", json{{"path", "a.txt"}, {"message", "  fix the thing \n"}}, "",
       "fix the thing\n"},
      {"message that looks like an option", "c\n", json{{"path", r}, {"message", "--amend"}}, "",
       "--amend\n"},
      {"multi-line Japanese message", "d\n", json{{"path", r}, {"message", "修正\n\n本文"}}, "",
       "修正\n\n本文\n"},
      {"nothing to commit", "", json{{"path", "a.txt"}, {"message", "empty"}},
       "git commit に失敗しました: ", ""},
      {"message with a NUL byte", "e\n",
       json{{"path", "a.txt"}, {"message", std::string("one\0two", 7)}},
       "Invalid argument (os error 22)", ""},
      {"blank message", "e\n", json{{"path", "a.txt"}, {"message", "  "}},
       "commit message が必要です", ""},
      {"message of the wrong type", "e\n", json{{"path", "a.txt"}, {"message", 3}},
       "commit message が必要です", ""},
      {"blank path and message", "e\n", json{{"path", ""}, {"message", ""}}, "パスが必要です", ""},
      {"no params", "e\n", nullptr, "パスが必要です", ""},
  };
  for (const auto& c : cases) {
    if (!c.change.empty()) {
      repo.write("a.txt", c.change);
      repo.git({"add", "a.txt"});
    }
    // HEAD is taken before the request, so failures can be checked for no new commit and successes
    // for exactly one.
    const std::string head_before = repo.git({"rev-parse", "HEAD"});
    auto reply = call_fs("fs/git/commit", c.params, repo.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.ok) << c.what;
      // The error is compared whole, so for "nothing to commit" the reply must be the prefix
      // alone.
      EXPECT_EQ(reply.error, c.error) << c.what;
      EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head_before) << c.what;
      continue;
    }
    ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
    EXPECT_EQ(reply.result["repo"], r);
    EXPECT_TRUE(contains(reply.result["stdout"], "1 file changed")) << reply.result.dump();
    // Ends are trimmed, so "  fix the thing \n" is logged as "fix the thing\n", and the comparison
    // adds the one newline that log prints after it.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), c.logged_message + "\n") << c.what;
    // The new commit's parent is the old HEAD, so "--amend" was taken as the message, not applied
    // as an option.
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), head_before) << c.what;
  }
}

TEST(GitMethods, OutsideARepository) {
  zorvane::test::TempDir plain;
  plain.write("f.txt", "f\n");
  for (const char* method :
       {"fs/diff", "fs/git/changed", "fs/git/diffstat", "fs/git/stage", "fs/git/commit"}) {
    // A message is included so that commit fails on the repository lookup and not on its own
    // checks.
    auto reply = call_fs(method, json{{"path", "f.txt"}, {"message", "m"}}, plain.path());
    ASSERT_FALSE(reply.ok) << method;
    const std::string prefix = "git リポジトリが見つかりません: fatal: not a git repository";
    EXPECT_EQ(reply.error.substr(0, prefix.size()), prefix) << method << ": " << reply.error;
  }
}

TEST(GitMethods, GitThatCannotBeStartedGivesTheSystemError) {
  GitRepo repo;
  const auto reply = [&] {
    // The nonexistent PATH holds only while this call runs inside the lambda.
    const zorvane::test::ScopedEnv path("PATH", "/nonexistent-zv-test");
    return call_fs("fs/git/changed", json{{"path", "."}}, repo.path());
  }();
  ASSERT_FALSE(reply.ok);
  // git cannot be started, so the reply carries the system error for a missing program.
  EXPECT_TRUE(contains(reply.error, "(os error 2)")) << reply.error;
}

}  // namespace
}  // namespace zorvane::fs
