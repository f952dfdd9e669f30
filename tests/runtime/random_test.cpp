#include "runtime/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::runtime {
namespace {

TEST(Uuid, IsLowerCaseHyphenatedVersion4) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, v4)) << id;
  }
}

TEST(Uuid, DistinctAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_uuid_v4());
      });
    }
  }
  std::set<std::string> unique;
  for (const auto& part : made) unique.insert(part.begin(), part.end());
  EXPECT_EQ(unique.size(), std::size_t{kThreads * kPerThread});
}
}  // namespace
}  // namespace zorvane::runtime
