#pragma once

// The agent's own record of each thread: the turns it ran, with the items it emitted for
// them, so that the console can draw a thread again after a reload. It lives in memory for
// the run and is bounded: a thread keeps its latest turns (kMaxTurns) within a byte budget
// (kMaxThreadBytes, the oldest turns leave first, the latest always stays), a turn at most
// kMaxTurnItems items, and every item is bounded where it is made (items.hpp).

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/conversation/items.hpp"

namespace zorvane::provider::conversation {

/// A thread's title made from its first prompt: white space runs become one space, and a
/// text longer than kTitleLength characters is cut there and ends in "…".
std::string title_of(std::string_view prompt);

inline constexpr std::size_t kTitleLength = 80;

class Transcript {
 public:
  static constexpr std::size_t kMaxTurns = 200;
  static constexpr std::size_t kMaxTurnItems = 1000;
  static constexpr std::size_t kMaxThreadBytes = 16 * 1024 * 1024;

  /// Starts turn `turn_id` of `thread_id` with the user's prompt as its first item; the
  /// thread's first prompt becomes its title.
  void begin_turn(const std::string& thread_id, const std::string& turn_id,
                  std::string_view prompt);

  /// Records a completed item of a turn begun here; an item with the same id is replaced.
  void add_item(const std::string& thread_id, std::string_view turn_id, Json item);

  /// Records how a turn begun here ended.
  void end_turn(const std::string& thread_id, std::string_view turn_id, const TurnOutcome& outcome);

  /// The turns of `thread_id` in order: {"id", "status", "error", "items"}; a running turn has
  /// the status "inProgress".
  Json turns(std::string_view thread_id) const;

  /// The title of `thread_id`, when a turn was begun on it.
  std::optional<std::string> title(std::string_view thread_id) const;

 private:
  struct Turn {
    std::string id;
    std::optional<TurnOutcome> outcome;  ///< none while the turn runs
    std::vector<Json> items;
    std::size_t bytes = 0;
  };
  struct Thread {
    std::string title;
    std::deque<Turn> turns;
    std::size_t bytes = 0;
  };

  Turn* find_turn(Thread& thread, std::string_view turn_id);
  void trim(Thread& thread);

  mutable std::mutex mutex_;
  std::map<std::string, Thread, std::less<>> threads_;  // guarded by mutex_
};

}  // namespace zorvane::provider::conversation
