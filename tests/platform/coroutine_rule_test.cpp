// The coroutine rule of src/platform/README.md, shown on the compiler that builds the tree: g++ 12 lays out the
// frame of a coroutine whose if, while or for condition holds a co_await wrongly, and the coroutine crashes (or,
// in a luckier layout, answers wrongly). Each shape runs once as the rule forbids it, in a child process, and once
// as the rule writes it, here. A compiler that gets the forbidden shapes right fails the first half: the rule may
// then go.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace velmora::async {
namespace {

using boost::asio::awaitable;

std::string coroutine_rule_text(std::size_t size) { return std::string(size, 'q'); }

// Completes without suspending, as most awaited calls of the tree do when their answer is at hand.
awaitable<bool> coroutine_rule_has_text(std::string_view text) { co_return !text.empty(); }

// Stands for a watched value read through a coroutine (a connection mode, a task's end).
struct CoroutineRuleSource {
  int value = 3;
  awaitable<int> get() const { co_return value; }
};

// Each pair computes "true" twice: the forbidden shape first (the co_await in the condition is the body's first
// statement, before any local variable), then the same logic awaited into a named local. The forbidden shapes
// crash at -O0, and at -O1 and -O2 crash or loop forever.
awaitable<bool> if_on_call_result_in_condition() {
  if (!co_await coroutine_rule_has_text(coroutine_rule_text(40))) co_return false;
  co_return true;
}
awaitable<bool> if_on_call_result_by_rule() {
  const bool has_text = co_await coroutine_rule_has_text(coroutine_rule_text(40));
  if (!has_text) co_return false;
  co_return true;
}

awaitable<bool> if_on_compared_value_in_condition(CoroutineRuleSource source) {
  if (co_await source.get() == 3) co_return true;
  co_return false;
}
awaitable<bool> if_on_compared_value_by_rule(CoroutineRuleSource source) {
  const int value = co_await source.get();
  if (value == 3) co_return true;
  co_return false;
}

awaitable<bool> while_in_condition() {
  while (co_await coroutine_rule_has_text(coroutine_rule_text(40))) co_return true;
  co_return false;
}
awaitable<bool> while_by_rule() {
  for (;;) {
    const bool has_text = co_await coroutine_rule_has_text(coroutine_rule_text(40));
    if (!has_text) break;
    co_return true;
  }
  co_return false;
}

awaitable<bool> for_in_condition() {
  for (; co_await coroutine_rule_has_text(coroutine_rule_text(40));) co_return true;
  co_return false;
}

// Runs `work` to its end on an event loop of its own; nullopt if it did not end.
std::optional<bool> coroutine_rule_answer(awaitable<bool> work) {
  boost::asio::io_context context;
  std::optional<bool> answer;
  boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr failure, bool value) {
    if (!failure) answer = value;
  });
  context.run_for(std::chrono::seconds(10));
  return answer;
}

// In the child: exits 0 only when the coroutine ran to its end and answered true.
[[noreturn]] void coroutine_rule_exit_with_answer(const std::function<awaitable<bool>()>& make) {
#if defined(__SANITIZE_ADDRESS__)
  // A report of the expected fault belongs to this child's output, not to the run's failures.
  __sanitizer_set_report_path("stderr");
#endif
  // Some layouts loop forever inside the coroutine, where no time limit of the event loop can end it.
  alarm(10);
  const auto answer = coroutine_rule_answer(make());
  std::_Exit(answer == std::optional<bool>(true) ? 0 : 1);
}

bool coroutine_rule_broke(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

struct CoroutineRuleShape {
  const char* name;
  std::function<awaitable<bool>()> in_condition;
  std::function<awaitable<bool>()> by_rule;
};

TEST(CoroutineRule, AwaitInAConditionBreaksAndAwaitIntoALocalRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CoroutineRuleShape shapes[] = {
      {"if on a call's result", if_on_call_result_in_condition, if_on_call_result_by_rule},
      {"if on a compared value", [] { return if_on_compared_value_in_condition({}); },
       [] { return if_on_compared_value_by_rule({}); }},
      {"while", while_in_condition, while_by_rule},
      {"for", for_in_condition, while_by_rule},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_EXIT(coroutine_rule_exit_with_answer(shape.in_condition), coroutine_rule_broke, "");
    EXPECT_EQ(coroutine_rule_answer(shape.by_rule()), std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace velmora::async
