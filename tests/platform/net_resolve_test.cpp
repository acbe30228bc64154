/*
 * Checks resolve, which turns a host and port into endpoints before a deadline using a pluggable
 * Lookup. Numeric addresses are parsed without calling the lookup, while names go to the lookup,
 * system_lookup by default. A lookup still running at the deadline gives a timeout failure without
 * holding up other resolves. While MAX_LOOKUPS lookups are still running, a further resolve fails
 * at once with a resolve failure. Tests supply their own lookups either to hold a lookup open
 * until released or to count how often it is called.
 */
#include "platform/net/resolve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <memory>

#include "support/eventually.hpp"
#include "support/run_async.hpp"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A lookup that blocks until the test lets it go, and then finds `address`.
struct HeldLookup {
  // Shared so that every copy of the lookup, across several resolves, waits on the one future the
  // test's promise releases.
  std::shared_ptr<std::shared_future<void>> released;
  // Counts lookups that have begun, so the test can tell when held lookups are actually running.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  Lookup lookup() const {
    return [released = released, started = started](const std::string&, std::uint16_t port) -> Result<Endpoints, std::string> {
      // Counted before blocking, so started shows a lookup in progress even while it is held.
      ++*started;
      released->wait();
      return Endpoints{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.9"), port)};
    };
  }
};

// Fails and counts its calls: a count still at zero afterwards proves resolve never reached the
// lookup.
Lookup refusing_lookup(std::atomic<int>& calls) {
  return [&calls](const std::string&, std::uint16_t) -> Result<Endpoints, std::string> {
    ++calls;
    return unexpected(std::string("not asked"));
  };
}

Result<Endpoints, Failure> resolve_now(asio::thread_pool& pool, const std::string& host, Clock::duration limit,
                                       Lookup lookup = system_lookup) {
  // Port 443 is fixed, and the deadline is measured from the moment of the call.
  return testing::run_on(pool, resolve(host, 443, Clock::now() + limit, std::move(lookup)), 20s);
}

TEST(NameLookup, NumericAddressesNeedNoLookupAndNamesGoToTheSystemResolver) {
  asio::thread_pool pool(2);
  std::atomic<int> calls = 0;
  const struct {
    const char* host;
    const char* address;
  } numeric[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"10.1.2.3", "10.1.2.3"}};
  for (const auto& c : numeric) {
    SCOPED_TRACE(c.host);
    const auto found = resolve_now(pool, c.host, 5s, refusing_lookup(calls));
    EXPECT_TRUE(found) << found.error().detail;
    if (!found) continue;
    EXPECT_EQ(found->size(), 1U);
    if (found->size() != 1) continue;
    EXPECT_EQ(found->front().address().to_string(), c.address);
    EXPECT_EQ(found->front().port(), 443);
  }
  // None of the numeric hosts reached the lookup.
  EXPECT_EQ(calls, 0);

  const auto local = resolve_now(pool, "localhost", 10s);
  ASSERT_TRUE(local) << local.error().detail;
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE(local->front().address().is_loopback());

  // The reserved .invalid domain never resolves, so the system resolver must report a failure with
  // some detail text.
  const auto unknown = resolve_now(pool, "no-such-host.invalid", 10s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Failure::Kind::resolve);
  EXPECT_FALSE(unknown.error().detail.empty());
}

TEST(NameLookup, AHungLookupHoldsUpNeitherItsDeadlineNorOtherLookups) {
  asio::thread_pool pool(2);
  std::promise<void> release;
  HeldLookup held{std::make_shared<std::shared_future<void>>(release.get_future().share())};
  // The hung lookup is let go only after its waiter has given up: a waiter that waited for it would hang the test.
  const auto gave_up = resolve_now(pool, "hung.example", 300ms, held.lookup());
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind, Failure::Kind::timeout) << gave_up.error().detail;
  // The lookup was started exactly once; resolve did not retry it after the timeout.
  EXPECT_EQ(*held.started, 1);

  // Another lookup while that one still hangs is answered at once.
  const auto other = resolve_now(pool, "other.example", 10s,
                                 [](const std::string&, std::uint16_t port) -> Result<Endpoints, std::string> {
                                   return Endpoints{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.7"), port)};
                                 });
  ASSERT_TRUE(other) << other.error().detail;
  EXPECT_EQ(other->front().address().to_string(), "127.0.0.7");
  // Lets the still-held lookup return so its thread can finish.
  release.set_value();
}

TEST(NameLookup, LookupsBeyondTheLimitFailAtOnceInsteadOfAddingThreads) {
  asio::thread_pool pool(2);
  std::promise<void> release;
  HeldLookup held{std::make_shared<std::shared_future<void>>(release.get_future().share())};
  for (std::size_t i = 0; i < MAX_LOOKUPS; ++i) {
    // A 1 ms deadline makes each resolve give up almost at once, leaving its lookup running and
    // occupying a place.
    const auto gave_up = resolve_now(pool, "hung.example", 1ms, held.lookup());
    ASSERT_FALSE(gave_up);
  }
  // Lookups may begin after their resolve has already returned, so this waits until all
  // MAX_LOOKUPS have started before probing the limit.
  ASSERT_TRUE(testing::eventually([&] { return *held.started == static_cast<int>(MAX_LOOKUPS); }));
  std::atomic<int> calls = 0;
  const auto refused = resolve_now(pool, "one-more.example", 10s, refusing_lookup(calls));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Kind::resolve);
  // The refusal comes before any lookup is called.
  EXPECT_EQ(calls, 0);

  // Once the hung lookups end, their places are free again.
  release.set_value();
  // Places are freed only as the released lookups finish, which is not immediate, so this retries
  // until one resolve succeeds. held.lookup() now returns at once because its future is ready.
  EXPECT_TRUE(testing::eventually([&] {
    const auto found = resolve_now(pool, "again.example", 10s, held.lookup());
    return bool(found);
  }));
}

}  // namespace
}  // namespace velmora::net
