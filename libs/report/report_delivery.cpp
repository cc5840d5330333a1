#include "libs/report/report_delivery.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/time_format.h"

namespace orvex {
namespace {

struct Pending {
  std::string envelope;
  std::promise<Status> outcome;
};

}  // namespace

struct ReportDelivery::Shared {
  SendFunction send;
  size_t capacity;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Pending> queue;
  bool started = false;
  bool stopping = false;
};

ReportDelivery::ReportDelivery(SendFunction send, size_t capacity) : shared_(std::make_shared<Shared>()) {
  shared_->send = std::move(send);
  shared_->capacity = capacity;
}

ReportDelivery::~ReportDelivery() {
  std::deque<Pending> abandoned;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    abandoned.swap(shared_->queue);
  }
  shared_->wake.notify_all();
  for (Pending& pending : abandoned) pending.outcome.set_value(Fail("report delivery stopped"));
}

std::future<Status> ReportDelivery::Queue(std::string envelope) {
  Pending pending{std::move(envelope), {}};
  std::future<Status> outcome = pending.outcome.get_future();
  std::unique_lock lock(shared_->mu);
  if (shared_->queue.size() >= shared_->capacity) {
    lock.unlock();
    pending.outcome.set_value(Fail("report queue is full, report dropped"));
    return outcome;
  }
  if (!shared_->started) {
    try {
      std::thread(RunWorker, shared_).detach();
    } catch (const std::system_error& e) {
      lock.unlock();
      pending.outcome.set_value(Fail(std::string("start report delivery: ") + e.what()));
      return outcome;
    }
    shared_->started = true;
  }
  shared_->queue.push_back(std::move(pending));
  lock.unlock();
  shared_->wake.notify_one();
  return outcome;
}

void ReportDelivery::RunWorker(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mu);
  while (true) {
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    if (shared->queue.empty()) {  // stopping, nothing left
      // OpenSSL's state of this thread (its error queue) goes now rather than in the thread's
      // exit, which a process that ends meanwhile never reaches: nothing is left behind.
      lock.unlock();
      OPENSSL_thread_stop();
      return;
    }
    Pending pending = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    pending.outcome.set_value(shared->send(pending.envelope));
    lock.lock();
  }
}

Status WaitForDelivery(std::future<Status>& delivery, Duration limit) {
  if (delivery.wait_for(limit) != std::future_status::ready) {
    return Fail("no response from sentry server in " + FormatDuration(limit));
  }
  return delivery.get();
}

}  // namespace orvex
