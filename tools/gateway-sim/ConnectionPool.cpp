#include "ConnectionPool.h"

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

void ConnectionTable::touch(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (const auto found = places_.find(&connection); found != places_.end()) {
        order_.splice(order_.end(), order_, found->second);
    }
}

void ConnectionTable::evictOldest() {
    std::lock_guard lock(mutex_);
    if (order_.empty()) {
        return;
    }
    Connection* oldest = order_.front();
    order_.pop_front();
    places_.erase(oldest);
    oldest->markEvicted();
    // Wakes its thread from any wait; the socket stays open (and its number ours) until that
    // thread has taken the connection off the table, which needs this lock.
    ::shutdown(oldest->fd(), SHUT_RDWR);
}

void ConnectionTable::closeAll() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Connection* connection : order_) {
        ::shutdown(connection->fd(), SHUT_RDWR);
    }
}

ConnectionWorkers::ConnectionWorkers(size_t threads, std::function<void()> makeRoom)
    : makeRoom_(std::move(makeRoom)) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

ConnectionWorkers::~ConnectionWorkers() {
    shutdown();
}

void ConnectionWorkers::enqueue(std::function<void()> task) {
    bool crowded = false;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        crowded = tasks_.size() > idle_;
    }
    ready_.notify_one();
    if (crowded) {
        makeRoom_();
    }
}

void ConnectionWorkers::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void ConnectionWorkers::work() {
    for (;;) {
        std::function<void()> task;
        bool crowded = false;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
            // Connections still queued behind this one: keep making room until none wait.
            crowded = !tasks_.empty() && idle_ == 0;
        }
        if (crowded) {
            makeRoom_();
        }
        task();
    }
}

} // namespace gatewaysim
