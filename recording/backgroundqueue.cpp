/*
 * Runs posted jobs one at a time, in posting order, on a single worker thread that the first
 * post() starts. wait() blocks until the queue is empty and no job is running. The destructor sets
 * ending and joins the worker, which first drains the remaining jobs.
 */
#include "backgroundqueue.h"

BackgroundQueue::~BackgroundQueue() {
    {
        std::lock_guard<std::mutex> guard(lock);
        ending = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
}

void BackgroundQueue::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back(std::move(job));
        if (!worker.joinable()) worker = std::thread(&BackgroundQueue::run, this);
    }
    changed.notify_all();
}

void BackgroundQueue::wait() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return jobs.empty() && !busy; });
}

void BackgroundQueue::run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return ending || !jobs.empty(); });
        // The worker exits only on an empty queue, so jobs still queued at destruction are run.
        if (jobs.empty()) return;
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        // The lock is released while a job runs, so post() and wait() are not blocked by it.
        guard.unlock();
        job();
        guard.lock();
        busy = false;
        changed.notify_all();
    }
}
