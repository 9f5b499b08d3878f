#include "ConnectionPool.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <sys/socket.h>

namespace gatewaysim {

ConnectionTable::Entry::Entry(ConnectionTable& table, Connection& connection)
    : table_(table), connection_(connection), listed_(table.add(connection)) {}

ConnectionTable::Entry::~Entry() {
    if (listed_) {
        table_.remove(connection_);
    }
}

bool ConnectionTable::add(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    places_.emplace(&connection, order_.insert(order_.end(), &connection));
    return true;
}

void ConnectionTable::remove(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (const auto found = places_.find(&connection); found != places_.end()) {
        order_.erase(found->second);
        places_.erase(found);
    }
}

void ConnectionTable::step(Connection& connection, ConnectionPhase phase, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    // Under the lock, so that a connection is never judged by a phase it has just left.
    connection.enter(phase, deadline);
    if (const auto found = places_.find(&connection); found != places_.end()) {
        order_.splice(order_.end(), order_, found->second);
    }
}

bool ConnectionTable::evictOneThatWaits() {
    std::lock_guard lock(mutex_);
    auto oldest = std::find_if(order_.begin(), order_.end(), [](const Connection* connection) {
        return givesWayFirst(connection->phase());
    });
    if (oldest == order_.end()) {
        oldest = std::find_if(order_.begin(), order_.end(),
                              [](const Connection* connection) { return givesWay(connection->phase()); });
    }
    if (oldest == order_.end()) {
        return false;
    }
    Connection* evicted = *oldest;
    order_.erase(oldest);
    places_.erase(evicted);
    evicted->markEvicted();
    // Wakes its thread from any wait; the socket stays open (and its number ours) until that
    // thread has taken the connection off the table, which needs this lock.
    ::shutdown(evicted->fd(), SHUT_RDWR);
    return true;
}

void ConnectionTable::closeAll() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Connection* connection : order_) {
        ::shutdown(connection->fd(), SHUT_RDWR);
    }
}

namespace {

thread_local ConnectionWorkers* workersOfThisThread = nullptr;

} // namespace

ConnectionWorkers::ConnectionWorkers(size_t threads, std::function<bool()> makeRoom)
    : makeRoom_(std::move(makeRoom)) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
    timer_ = std::thread([this] { keepTime(); });
}

ConnectionWorkers::~ConnectionWorkers() {
    shutdown();
}

void ConnectionWorkers::enqueue(std::function<void()> task) {
    // The thread of an evicted connection is as good as free: the connection is queued for it at
    // once, so that a flood of connections that give way is taken as fast as the threads turn over.
    // A served connection may begin to give way at any time, so without any the table is asked
    // again now and then: soon while threads turn over (their new connections give way until their
    // handshakes are done), less often while every thread serves a request.
    constexpr std::chrono::milliseconds askSoon{1};
    constexpr std::chrono::milliseconds askAgain{50};
    std::unique_lock lock(mutex_);
    const auto room = [this] {
        return stopping_ || idle_ + freeing_ > tasks_.size();
    };
    while (!room()) {
        // Counted before the eviction, so that the return of its thread is never missed.
        ++freeing_;
        lock.unlock();
        const bool evicted = makeRoom_();
        lock.lock();
        if (!evicted) {
            freeing_ -= freeing_ > 0 ? 1 : 0;
            freed_.wait_for(lock, freeing_ > 0 || !tasks_.empty() ? askSoon : askAgain, room);
        }
    }
    tasks_.push_back(std::move(task));
    lock.unlock();
    ready_.notify_one();
}

void ConnectionWorkers::shutdown() {
    std::multimap<Clock::time_point, std::function<void()>> unrun;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        unrun.swap(timed_);
    }
    ready_.notify_all();
    freed_.notify_all();
    timerWake_.notify_all();
    if (timer_.joinable()) {
        timer_.join();
    }
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Dropped outside the lock: what they hold (a connection) is closed as they go.
    unrun.clear();
}

void ConnectionWorkers::runAt(Clock::time_point due, std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        task = nullptr;
        return;
    }
    const bool soonest = timed_.empty() || due < timed_.begin()->first;
    timed_.emplace(due, std::move(task));
    if (soonest) {
        timerWake_.notify_one();
    }
}

ConnectionWorkers& ConnectionWorkers::current() {
    if (workersOfThisThread == nullptr) {
        throw std::logic_error("the calling thread is none of the connection workers");
    }
    return *workersOfThisThread;
}

void ConnectionWorkers::keepTime() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (timed_.empty()) {
            timerWake_.wait(lock);
            continue;
        }
        const auto soonest = timed_.begin();
        if (Clock::now() < soonest->first) {
            timerWake_.wait_until(lock, soonest->first);
            continue;
        }
        // Ahead of new connections: it has waited its time already.
        tasks_.push_front(std::move(soonest->second));
        timed_.erase(soonest);
        ready_.notify_one();
    }
}

void ConnectionWorkers::work() {
    workersOfThisThread = this;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            freeing_ -= freeing_ > 0 ? 1 : 0;
            freed_.notify_one();
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

} // namespace gatewaysim
