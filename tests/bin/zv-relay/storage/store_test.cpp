/*
 * Tests Store on a database file in a temporary directory, with the clock injected: options.now
 * reads now_ in milliseconds, and tests move time forward by adding to it. open() can be called
 * again to reopen the same directory, either with other options such as agent or device-code caps
 * or to check what persists. owner() makes alice the owner. The cases cover the file mode and
 * schema version, the single owner, tokens stored as digests, one-time sign-in codes, sessions,
 * the device-code flow, agent claims and caps, bounded per-user notifications and reopening.
 */
#include "bin/zv-relay/storage/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "bin/zv-relay/storage/database.hpp"
#include "bin/zv-relay/storage/schema.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorvane::zv_relay::storage {
namespace {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open(StoreOptions options = {}) {
    // The old store is destroyed before a new one is opened on the same directory.
    store_.reset();
    // Always replaces any now in the options passed in, so every timestamp the store takes comes
    // from now_.
    options.now = [this] { return now_.load(); };
    auto store = Store::open(dir_.path(), std::move(options));
    // An ASSERT inside this helper returns only from open, not from the test, and leaves store_
    // null.
    ASSERT_TRUE(store) << store.error().report();
    store_ = std::move(*store);
  }

  User owner() {
    auto owner = store_->ensure_owner("alice");
    EXPECT_TRUE(owner);
    return owner->user;
  }

  test::TempDir dir_;
  std::atomic<Millis> now_{1'700'000'000'000};
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, TheDatabaseIsOwnerOnlyAndAtTheLatestSchema) {
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "relay.db").c_str(), &info), 0);
  // Only the owner may read and write the file; group and others get no permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  auto db = Database::open(dir_.path() / "relay.db");
  ASSERT_TRUE(db);
  // The schema version equals the number of migrations, and running migrate again succeeds.
  EXPECT_EQ(*schema_version(**db), static_cast<int>(migrations().size()));
  EXPECT_TRUE(migrate(**db));  // applying again changes nothing
}

TEST_F(StoreTest, TheOwnerIsCreatedOnce) {
  auto first = store_->ensure_owner("alice");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(first->user.owner);
  // A second call, even with another name, returns the existing owner with created false.
  auto again = store_->ensure_owner("someone else");
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->user, first->user);
  // Adding a user with the owner's name fails, so names are unique.
  EXPECT_FALSE(store_->add_user("alice"));
}

TEST_F(StoreTest, TokensAreFoundByTheirTextAndStoredOnlyAsDigests) {
  const User alice = owner();
  auto token = store_->mint_token(alice.id, "test");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->rfind("zvr_", 0), 0u);
  EXPECT_EQ(token->size(), 4u + 43u);
  EXPECT_EQ(**store_->user_for_token(*token), alice);
  // A token with an extra character, or an empty one, gives a successful lookup with no user.
  EXPECT_FALSE(*store_->user_for_token(*token + "x"));
  EXPECT_FALSE(*store_->user_for_token(""));
  EXPECT_NE(*store_->mint_token(alice.id, "test"), *token);

  auto db = Database::open(dir_.path() / "relay.db");
  auto rows = (*db)->query("SELECT digest FROM access_tokens");
  ASSERT_TRUE(rows);
  while (*rows->step()) EXPECT_EQ(rows->text(0).find(token->substr(4, 10)), std::string::npos);
}

TEST_F(StoreTest, SignInCodesWorkOnceAndExpire) {
  const User alice = owner();
  const auto code = *store_->new_signin_code(alice.id, 3600s);
  EXPECT_EQ(**store_->redeem_signin_code(code), alice);
  EXPECT_FALSE(*store_->redeem_signin_code(code));

  const auto late = *store_->new_signin_code(alice.id, 3600s);
  // Exactly 3600 s later the code is already refused, so a code stops working once the clock
  // reaches its expiry.
  now_ += 3600 * 1000;
  EXPECT_FALSE(*store_->redeem_signin_code(late));
}

TEST_F(StoreTest, ANewSignInCodeVoidsTheUsersUnusedOnes) {
  const User alice = owner();
  const User bob = *store_->add_user("bob");
  const auto old = *store_->new_signin_code(alice.id, 3600s);
  const auto bobs = *store_->new_signin_code(bob.id, 3600s);
  const auto fresh = *store_->new_signin_code(alice.id, 3600s);
  EXPECT_FALSE(*store_->redeem_signin_code(old)) << "an unused code of an earlier link";
  EXPECT_EQ(**store_->redeem_signin_code(fresh), alice);
  EXPECT_EQ(**store_->redeem_signin_code(bobs), bob) << "another user's code stays";
}

TEST_F(StoreTest, SessionsLastTheirLifetimeOrUntilEnded) {
  const User alice = owner();
  const auto session = *store_->new_session(alice.id, 60s);
  EXPECT_EQ(**store_->user_for_session(session), alice);
  // 61 s against a 60 s lifetime.
  now_ += 61 * 1000;
  EXPECT_FALSE(*store_->user_for_session(session));

  const auto other = *store_->new_session(alice.id, 60s);
  ASSERT_TRUE(store_->end_session(other));
  EXPECT_FALSE(*store_->user_for_session(other));
}

TEST_F(StoreTest, ADeviceCodeGoesFromPendingToApprovedToConsumed) {
  const User alice = owner();
  const auto start = **store_->start_device("box", 600s);
  EXPECT_EQ(store_->poll_device(start.device_code)->status, PollStatus::Pending);
  EXPECT_EQ(**store_->approve_device(start.user_code, alice.id), "box");
  // A user code can be approved only once.
  EXPECT_FALSE(*store_->approve_device(start.user_code, alice.id));

  // Approved in time: the token is handed out even if the first poll comes after expiry.
  now_ += 601 * 1000;
  // The approval came before expiry, so the first poll hands out the token although it comes 601 s
  // later; the next poll says Consumed.
  const auto granted = *store_->poll_device(start.device_code);
  ASSERT_EQ(granted.status, PollStatus::Approved);
  EXPECT_EQ(**store_->user_for_token(*granted.token), alice);
  EXPECT_EQ(store_->poll_device(start.device_code)->status, PollStatus::Consumed);
  EXPECT_EQ(store_->poll_device("unknown")->status, PollStatus::NotFound);
}

TEST_F(StoreTest, AnUnapprovedDeviceCodeExpires) {
  const User alice = owner();
  const auto start = **store_->start_device("box", 600s);
  // At exactly the 600 s lifetime a pending code is already Expired and can no longer be approved.
  now_ += 600 * 1000;
  EXPECT_EQ(store_->poll_device(start.device_code)->status, PollStatus::Expired);
  EXPECT_FALSE(*store_->approve_device(start.user_code, alice.id));
}

TEST_F(StoreTest, AnAgentBelongsToTheFirstUserWhoClaimsIt) {
  const User alice = owner();
  const User bob = *store_->add_user("bob");
  EXPECT_EQ(*store_->claim_agent(alice.id, "a-1", std::string("m-1"), std::string("desk")),
            AgentClaim::Claimed);
  // The first claim by alice binds a-1 to her, so bob's claim is refused.
  EXPECT_EQ(*store_->claim_agent(bob.id, "a-1", std::string("m-2"), std::string("mine")),
            AgentClaim::ForeignOwner);
  now_ += 5000;
  // A connection names the agent but knows no machine id: the stored one stays.
  EXPECT_EQ(*store_->claim_agent(alice.id, "a-1", std::nullopt, std::string("desk 2")),
            AgentClaim::Claimed);
  const auto agents = *store_->agents_of(alice.id);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].machine_id, "m-1");
  EXPECT_EQ(agents[0].name, "desk 2");
  // last_seen is the clock at the latest claim: 1'700'000'000'000 + 5000.
  EXPECT_EQ(agents[0].last_seen, now_.load());
  EXPECT_TRUE(store_->agents_of(bob.id)->empty());
  EXPECT_FALSE(*store_->find_agent(bob.id, "a-1"));
  // To bob the agent is invisible, and changing its provider fails.
  EXPECT_FALSE(*store_->set_provider(bob.id, "a-1", "codex"));
  EXPECT_TRUE(*store_->set_provider(alice.id, "a-1", "codex"));
  EXPECT_EQ((*store_->find_agent(alice.id, "a-1"))->provider, "codex");
}

TEST_F(StoreTest, AUserHasAtMostTheAllowedNumberOfAgents) {
  // The .now given here is replaced by open's own clock.
  open(StoreOptions{.now = {}, .max_agents_per_user = 2});
  const User alice = owner();
  const User bob = *store_->add_user("bob");
  EXPECT_EQ(*store_->claim_agent(alice.id, "a-1", std::nullopt, std::nullopt), AgentClaim::Claimed);
  EXPECT_EQ(*store_->claim_agent(alice.id, "a-2", std::nullopt, std::nullopt), AgentClaim::Claimed);
  // A third distinct agent would pass the cap of 2.
  EXPECT_EQ(*store_->claim_agent(alice.id, "a-3", std::nullopt, std::nullopt),
            AgentClaim::TooManyAgents);
  // Agents already hers still register; another user's count is his own.
  EXPECT_EQ(*store_->claim_agent(alice.id, "a-2", std::string("m"), std::nullopt),
            AgentClaim::Claimed);
  EXPECT_EQ(*store_->claim_agent(bob.id, "b-1", std::nullopt, std::nullopt), AgentClaim::Claimed);
  EXPECT_EQ(store_->agents_of(alice.id)->size(), 2u);
}

TEST_F(StoreTest, DeviceCodesWaitingAtOnceAreCappedAndExpiredOnesPurged) {
  open(StoreOptions{.now = {}, .max_agents_per_user = 100, .max_pending_device_codes = 2});
  const User alice = owner();
  const auto first = **store_->start_device("a", 600s);
  ASSERT_TRUE(*store_->start_device("b", 600s));
  // With the cap of 2, a third waiting code is refused with an empty result, not an error.
  EXPECT_FALSE(*store_->start_device("c", 600s));
  // An approved code no longer waits; an expired one neither.
  ASSERT_TRUE(*store_->approve_device(first.user_code, alice.id));
  // Approving "a" leaves one code waiting, so "c" fits.
  const auto third = **store_->start_device("c", 600s);
  now_ += 600 * 1000;
  // At 600 s, "b" and "c" have expired and no longer wait, so "d" is allowed.
  ASSERT_TRUE(*store_->start_device("d", 600s));

  // Expired codes answer "expired" for as long as they are kept, then nothing.
  ASSERT_TRUE(store_->purge_expired(60s));
  EXPECT_EQ(store_->poll_device(third.device_code)->status, PollStatus::Expired);
  now_ += 61 * 1000;
  ASSERT_TRUE(store_->purge_expired(60s));
  // 61 s past expiry, purge removes "c", and removes the approved "a" too.
  EXPECT_EQ(store_->poll_device(third.device_code)->status, PollStatus::NotFound);
  EXPECT_EQ(store_->poll_device(first.device_code)->status, PollStatus::NotFound);
}

TEST_F(StoreTest, NotificationsArePendingPerUserUntilAcknowledgedAndBounded) {
  const User alice = owner();
  const User bob = *store_->add_user("bob");
  std::vector<std::int64_t> ids;
  // kNotificationsKept + 5 are added, so the oldest 5 are dropped and the first one left is
  // ids[5].
  for (int i = 0; i < kNotificationsKept + 5; ++i) {
    ids.push_back(
        store_->add_notification(alice.id, "turn_completed", std::string("th"), std::nullopt)->id);
  }
  auto pending = *store_->pending_notifications(alice.id);
  ASSERT_EQ(pending.size(), static_cast<std::size_t>(kNotificationsKept));
  EXPECT_EQ(pending.front().id, ids[5]);
  EXPECT_EQ(pending.back().id, ids.back());
  EXPECT_EQ(pending.back().thread_id, "th");
  // turn_id was passed as nullopt.
  EXPECT_FALSE(pending.back().turn_id);
  EXPECT_TRUE(store_->pending_notifications(bob.id)->empty());

  // Bob cannot acknowledge alice's notification, so 0 are removed.
  EXPECT_EQ(*store_->acknowledge(bob.id, {ids.back()}), 0);
  // ids[0] was already dropped, so only ids.back() and ids[6] count, giving 2.
  EXPECT_EQ(*store_->acknowledge(alice.id, {ids.back(), ids[0], ids[6]}), 2);
  EXPECT_EQ(store_->pending_notifications(alice.id)->size(),
            static_cast<std::size_t>(kNotificationsKept - 2));
}

TEST_F(StoreTest, EverythingSurvivesReopening) {
  const User alice = owner();
  const auto token = *store_->mint_token(alice.id, "t");
  const auto session = *store_->new_session(alice.id, 3600s);
  ASSERT_TRUE(store_->claim_agent(alice.id, "a-1", std::string("m"), std::string("n")));
  const auto start = **store_->start_device("box", 600s);
  ASSERT_TRUE(*store_->approve_device(start.user_code, alice.id));
  ASSERT_TRUE(store_->set_setting("public_url", "http://x"));

  // Reopens the same directory. Token, session, agent, approved device code and setting all
  // persist, and no second owner is created.
  open();
  EXPECT_EQ(**store_->user_for_token(token), alice);
  EXPECT_EQ(**store_->user_for_session(session), alice);
  EXPECT_EQ(store_->agents_of(alice.id)->size(), 1u);
  EXPECT_EQ(store_->poll_device(start.device_code)->status, PollStatus::Approved);
  EXPECT_EQ(**store_->setting("public_url"), "http://x");
  EXPECT_FALSE(store_->ensure_owner("x")->created);
}

}  // namespace
}  // namespace zorvane::zv_relay::storage
