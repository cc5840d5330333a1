#include "libs/report/report_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;

// Holds every send until Open(); counts sends that are in flight at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  int in_flight = 0;
  int most_in_flight = 0;
  std::vector<std::string> sent;
  std::vector<std::thread::id> threads;

  Status Pass(const std::string& envelope) {
    std::unique_lock lock(mu);
    ++entered;
    most_in_flight = std::max(most_in_flight, ++in_flight);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    sent.push_back(envelope);
    threads.push_back(std::this_thread::get_id());
    --in_flight;
    if (envelope == "refuse") return Fail("sentry server answered 500 Internal Server Error");
    return {};
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
};

ReportDelivery::SendFunction Through(const std::shared_ptr<Gate>& gate) {
  // The worker may outlive the queue: it holds the gate itself, not a reference to the test's.
  return [gate](const std::string& envelope) { return gate->Pass(envelope); };
}

TEST(ReportDelivery, SendsInQueueOrderOnOneBackgroundWorkerAndReportsEachOutcome) {
  auto gate = std::make_shared<Gate>();
  ReportDelivery delivery(Through(gate));
  auto first = delivery.Queue("one");
  auto second = delivery.Queue("refuse");
  auto third = delivery.Queue("three");
  gate->Open();

  EXPECT_TRUE(WaitForDelivery(first, 10s).has_value());
  auto refused = WaitForDelivery(second, 10s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "sentry server answered 500 Internal Server Error");
  EXPECT_TRUE(WaitForDelivery(third, 10s).has_value());

  std::lock_guard lock(gate->mu);
  EXPECT_EQ(gate->sent, (std::vector<std::string>{"one", "refuse", "three"}));
  EXPECT_EQ(gate->threads[0], gate->threads[1]);
  EXPECT_EQ(gate->threads[1], gate->threads[2]);
  EXPECT_NE(gate->threads[0], std::this_thread::get_id());
}

TEST(ReportDelivery, ACallerStopsWaitingAtItsLimitWhileTheSendGoesOn) {
  auto gate = std::make_shared<Gate>();
  ReportDelivery delivery(Through(gate));
  auto outcome = delivery.Queue("slow");

  auto waited = WaitForDelivery(outcome, 50ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Text(), "no response from sentry server in 50ms");

  // The report is still delivered in the background, and the next one after it.
  auto next = delivery.Queue("next");
  gate->Open();
  EXPECT_TRUE(WaitForDelivery(next, 10s).has_value());
  std::lock_guard lock(gate->mu);
  EXPECT_EQ(gate->sent, (std::vector<std::string>{"slow", "next"}));
}

TEST(ReportDelivery, TheTimeOutTextNamesTheProductionLimit) {
  std::promise<Status> never;
  std::future<Status> outcome = never.get_future();
  auto waited = WaitForDelivery(outcome, 4s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Text(), "no response from sentry server in 4s");
}

TEST(ReportDelivery, AFullQueueRefusesAtOnce) {
  auto gate = std::make_shared<Gate>();
  ReportDelivery delivery(Through(gate), 2);
  auto in_flight = delivery.Queue("a");
  gate->WaitEntered(1);
  auto queued1 = delivery.Queue("b");
  auto queued2 = delivery.Queue("c");
  auto refused = delivery.Queue("d");

  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(refused.get().error().Text(), "report queue is full, report dropped");
  gate->Open();
  for (auto* outcome : {&in_flight, &queued1, &queued2})
    EXPECT_TRUE(WaitForDelivery(*outcome, 10s).has_value());
}

TEST(ReportDelivery, DestroyingTheQueueNeitherWaitsForTheWorkerNorLeavesCallersHanging) {
  auto gate = std::make_shared<Gate>();
  auto delivery = std::make_unique<ReportDelivery>(Through(gate));
  auto in_flight = delivery->Queue("a");
  gate->WaitEntered(1);
  auto queued = delivery->Queue("b");

  delivery.reset();  // returns although "a" is still being sent
  ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(queued.get().error().Text(), "report delivery stopped");

  gate->Open();
  EXPECT_TRUE(WaitForDelivery(in_flight, 10s).has_value());
}

TEST(ReportDelivery, ReportsFromManyThreadsAreSentOneAtATime) {
  auto gate = std::make_shared<Gate>();
  gate->Open();
  ReportDelivery delivery(Through(gate));
  std::atomic<int> delivered = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      auto outcome = delivery.Queue("report " + std::to_string(i));
      if (WaitForDelivery(outcome, 10s)) ++delivered;
    });
  }
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(delivered, 8);
  std::lock_guard lock(gate->mu);
  EXPECT_EQ(gate->sent.size(), 8u);
  EXPECT_EQ(gate->most_in_flight, 1);
}

}  // namespace
}  // namespace orvex
