#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Work that must not hold up the thread that hands it over (a step), done in
// the order given on one thread of its own, started at the first job.
class BackgroundQueue {
public:
    BackgroundQueue() = default;
    // Does the jobs still waiting, then ends the thread.
    ~BackgroundQueue();
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    void post(std::function<void()> job);
    // Returns when every job posted before has been done.
    void wait();

private:
    void run();

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;  // guarded by lock
    bool busy = false;                       // guarded by lock
    bool ending = false;                     // guarded by lock
    std::thread worker;
};
