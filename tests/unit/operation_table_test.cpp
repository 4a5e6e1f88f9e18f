/*
 * Exercises the path from a page's message to an operation's answer. parsePageMessage sorts raw
 * text into message kinds, callOperation decodes JSON arguments and returns the result as JSON
 * text, and startCall does the same work on another thread and reports through a settle callback.
 * The tests build each App on a FakePlatform, and the threaded ones collect the callback's outcome
 * in Settled.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/operation_table.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

using nlohmann::json;

TEST(OperationTable, CallsDecodeArgumentsAndEncodeResults) {
  testing::FakePlatform fake;
  App app(fake.platform);
  // The result is JSON text, so the expected string includes its own quotation marks.
  EXPECT_EQ(callOperation(app, "Greet", json::array({"Мир"})).value(), R"("Hello Мир, It's show time!")");
  // An operation with no result still answers with valid JSON, the literal null.
  EXPECT_EQ(callOperation(app, "Quit", json::array()).value(), "null");
  auto missing = callOperation(app, "GetGameFolder", json::array());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "папка игры не выбрана");
}

TEST(OperationTable, UndecodableCallsFailBeforeRunning) {
  testing::FakePlatform fake;
  App app(fake.platform);
  // One row each for a wrong argument type, too few arguments, too many arguments and an unknown
  // name.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"Greet", json::array({5})},
           {"Greet", json::array()},
           {"Greet", json::array({"a", "b"})},
           {"NoSuchOperation", json::array()},
       })
    EXPECT_FALSE(callOperation(app, name, args)) << name << args.dump();
}

// What startCall hands to its settle function, and on which thread.
struct Settled {
  // Guards outcomes and thread, which the callback may write on a worker thread while the test
  // waits.
  std::mutex mutex;
  std::condition_variable changed;
  // A list rather than a single slot, so a call settled twice would show up as a second entry.
  std::vector<Result<std::string>> outcomes;
  std::thread::id thread;

  // The callback keeps a pointer to this object, so a Settled must outlive the call it was given
  // to.
  Settle settle() {
    return [this](Result<std::string> outcome) {
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(outcome));
      thread = std::this_thread::get_id();
      // Notifying with the lock still held keeps wait() from returning, and the object from being
      // destroyed, before notify_all has finished.
      changed.notify_all();
    };
  }
  // The predicate covers a callback that ran before the wait began as well as spurious wake-ups.
  // After ten seconds without an outcome it returns an error instead of hanging the test run.
  Result<std::string> wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return !outcomes.empty(); });
    if (outcomes.empty()) return fail("nothing settled");
    return outcomes.front();
  }
};

TEST(OperationTable, AnExceptionFromAnOperationRejectsOnlyThatCall) {
  testing::FakePlatform fake;
  App app(fake.platform);
  fake.processes.script = [](const platform::ProcessCommand&) -> Result<platform::ProcessOutcome> {
    throw std::runtime_error("dism is gone");
  };
  Settled settled;
  startCall(app, "EnableDirectPlay", json::array(), settled.settle());
  auto outcome = settled.wait();
  ASSERT_FALSE(outcome);
  // A timeout in wait() is an error too, so the text is what proves that the exception was caught
  // and reported under the operation's name.
  EXPECT_EQ(outcome.error().text(), "EnableDirectPlay: внутренняя ошибка: dism is gone");
  EXPECT_NE(settled.thread, std::this_thread::get_id());
  // The program goes on: the next call runs as usual.
  EXPECT_EQ(callOperation(app, "Greet", json::array({"Мир"})).value(), R"("Hello Мир, It's show time!")");
}

TEST(OperationTable, ACallThatGetsNoThreadIsRejectedAtOnce) {
  // Threads get a stack no machine can give them, so none can be started.
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_init(&huge);
  // 2^46 bytes is 64 TiB of address space for each stack.
  pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  // The probe passes no attributes and so uses the default just set. It shows whether that default
  // really prevents threads here.
  pthread_t probe;
  bool threadsStart = pthread_create(
                          &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0;
  if (threadsStart) pthread_join(probe, nullptr);
  testing::FakePlatform fake;
  App app(fake.platform);
  Settled settled;
  // Skipped when threads do start, because the call would then run beside a test that is about to
  // leave and destroy app and settled.
  if (!threadsStart) startCall(app, "Greet", json::array({"Мир"}), settled.settle());
  // The default belongs to the whole process. It is restored before the skip and the assertions,
  // since any of them may return early and leave later tests unable to start threads.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  if (threadsStart) GTEST_SKIP() << "this runtime starts threads whatever the default stack size";

  std::lock_guard lock(settled.mutex);
  ASSERT_EQ(settled.outcomes.size(), 1u);  // settled before startCall returned, on this thread
  EXPECT_EQ(settled.thread, std::this_thread::get_id());
  ASSERT_FALSE(settled.outcomes[0]);
  EXPECT_TRUE(settled.outcomes[0].error().text().starts_with("Greet: не удалось запустить операцию: "))
      << settled.outcomes[0].error().text();
}

TEST(OperationTable, PageMessages) {
  struct Case {
    const char* text;
    const char* kind;  // "call", "url", "move", "emit" or "unknown"
  };
  // An integer id is enough to make a call, even with op missing or of the wrong type, because the
  // page can then be answered under that id. A string "7" or 1.5 is no id, so those messages are
  // unknown.
  const Case cases[] = {
      {R"({"id":7,"op":"Greet","args":["x"]})", "call"},
      {R"({"id":7})", "call"},          // fails later, as an unknown operation
      {R"({"id":3,"op":12})", "call"},  // the same: an answer, never silence
      {R"({"id":"7","op":"Greet"})", "unknown"},
      {R"({"id":1.5})", "unknown"},
      {R"({"openURL":"https://varnok.ru"})", "url"},
      {R"({"openURL":5})", "unknown"},
      {R"({"moveWindow":true})", "move"},
      {R"({"moveWindow":1})", "unknown"},
      {R"({"testEmit":{"event":"download:progress","payload":{"done":1}}})", "emit"},
      {R"({"other":true})", "unknown"},
      {R"([1,2])", "unknown"},
      {"not json", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    PageMessage message = parsePageMessage(c.text);
    std::string kind = std::holds_alternative<PageCall>(message)     ? "call"
                       : std::holds_alternative<OpenUrl>(message)    ? "url"
                       : std::holds_alternative<MoveWindow>(message) ? "move"
                       : std::holds_alternative<TestEmit>(message)   ? "emit"
                                                                     : "unknown";
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  auto parsed = std::get<PageCall>(parsePageMessage(R"({"id":7,"op":"Greet","args":["Варнок"]})"));
  EXPECT_EQ(parsed.id, 7);
  EXPECT_EQ(parsed.op, "Greet");
  EXPECT_EQ(parsed.args, json::array({"Варнок"}));
  // An op that is not text is read as an empty name.
  EXPECT_EQ(std::get<PageCall>(parsePageMessage(R"({"id":3,"op":12})")).op, "");
  EXPECT_EQ(std::get<OpenUrl>(parsePageMessage(R"({"openURL":"mailto:help@example.org"})")).url,
            "mailto:help@example.org");
  auto emitted =
      std::get<TestEmit>(parsePageMessage(R"({"testEmit":{"event":"download:progress","payload":{"done":1}}})"));
  EXPECT_EQ(emitted.event, "download:progress");
  // The payload is carried on as compact JSON text, not as a parsed value.
  EXPECT_EQ(emitted.payloadJson, R"({"done":1})");
}

TEST(OperationTable, NamesAreUnique) {
  std::set<std::string_view> names;
  // insert reports false for a name already in the set. A call picks its operation by name, so a
  // shared name would be ambiguous.
  for (const auto& op : operations()) EXPECT_TRUE(names.insert(op.name).second) << op.name;
}

}  // namespace
}  // namespace varnok
