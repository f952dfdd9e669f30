// Built into every executable of the ThreadSanitizer build (-DZV_SANITIZE=thread), so that
// the agent, the relay and the tests started by any means read the same list.
//
// ThreadSanitizer does not model std::atomic_thread_fence. Boost.Asio drops its reference
// counts (boost/asio/detail/atomic_count.hpp, ref_count_down) with fetch_sub(release) and,
// for the last reference, a standalone acquire fence before the delete. That is the usual,
// correct pattern, but the tool sees no ordering between another thread's decrement and the
// delete, and reports a race on every executor or handler whose last reference is dropped
// by a different thread than an earlier one (the blocking pool hands its work guards back
// that way).
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::detail::ref_count_down\n";
}
