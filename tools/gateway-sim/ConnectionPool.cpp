/*
 * Keeps the server's live connections within their limits and shares their work among a fixed
 * number of threads. A connection enters the table through its Entry, moves to the back of the
 * order with each step, and leaves by eviction or when the Entry ends; the order, the index into
 * it and the handshake counts change together under one mutex. The workers, with a mutex of their
 * own, take tasks from the front of one queue. That queue is fed by enqueue, by the timer thread
 * for tasks that fall due, and by the watcher thread for parked sockets that turn readable or run
 * out of time.
 */
#include "ConnectionPool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <sys/epoll.h>
#include <sys/socket.h>

namespace gatewaysim {

ConnectionTable::Entry::Entry(ConnectionTable& table, Connection& connection)
    : table_(table), connection_(connection), listed_(table.add(connection)) {}

ConnectionTable::Entry::~Entry() {
    // An evicted connection still has listed_ set; remove then finds no place for it and does
    // nothing.
    if (listed_) {
        table_.remove(connection_);
    }
}

// The handshake is counted without a look at the phase, so a connection must be listed while its
// phase still counts as a handshake: forget takes the count down only for such a phase.
bool ConnectionTable::add(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    // What a churner does, not when it came: many handshakes from one address that never end.
    const std::string& peer = connection.peer();
    // With a limit of 3 and 3 under way, the oldest is shut, the count falls to 2 and the newcomer
    // makes it 3 again.
    if (const auto count = handshakesOfPeer_.find(peer);
        count != handshakesOfPeer_.end() && count->second >= limits_.handshakesPerPeer) {
        evictOldest([&peer](const Connection* other) {
            return inHandshake(other->phase()) && other->peer() == peer;
        });
    }
    // Checked after the peer's own eviction, which may have freed a place already. The second
    // search runs only when the first finds nobody, and the newcomer is refused only when both
    // fail.
    if (order_.size() >= limits_.maxConnections &&
        !evictOldest([](const Connection* other) { return givesWayFirst(other->phase()); }) &&
        !evictOldest([](const Connection* other) { return givesWay(other->phase()); })) {
        return false;
    }
    // List iterators survive splices and the removal of other elements, so the index can hold
    // them.
    places_.emplace(&connection, order_.insert(order_.end(), &connection));
    countHandshake(connection, true);
    return true;
}

void ConnectionTable::remove(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (const auto found = places_.find(&connection); found != places_.end()) {
        forget(found->second);
    }
}

void ConnectionTable::step(Connection& connection, ConnectionPhase phase, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    // Read first, because enter overwrites the phase.
    const bool wasInHandshake = inHandshake(connection.phase());
    // Under the lock, so that a connection is never judged by a phase it has just left.
    connection.enter(phase, deadline);
    // An evicted connection may still take a step. Its phase changes, but its handshake was
    // already uncounted when it was forgotten.
    if (const auto found = places_.find(&connection); found != places_.end()) {
        // Moves the node itself, so the iterator kept in places_ stays right.
        order_.splice(order_.end(), order_, found->second);
        if (wasInHandshake && !inHandshake(phase)) {
            countHandshake(connection, false);
        }
    }
}

// The caller holds mutex_. The search starts at the front, so the first match is the one whose
// last step lies furthest back.
template <typename Pick> bool ConnectionTable::evictOldest(Pick picked) {
    const auto oldest = std::find_if(order_.begin(), order_.end(), picked);
    if (oldest == order_.end()) {
        return false;
    }
    Connection* evicted = *oldest;
    // Ends the iterator's life, which is why the pointer was copied out before.
    forget(oldest);
    evicted->markEvicted();
    // Wakes its thread from any wait, or its parked wait; the socket stays open (and its number
    // ours) until the connection has been taken off the table, which needs this lock.
    ::shutdown(evicted->fd(), SHUT_RDWR);
    return true;
}

void ConnectionTable::forget(Order::iterator place) {
    Connection* connection = *place;
    // Relies on the phase being the one the connection was counted under; step keeps that true by
    // changing both under the lock.
    if (inHandshake(connection->phase())) {
        countHandshake(*connection, false);
    }
    places_.erase(connection);
    order_.erase(place);
}

void ConnectionTable::countHandshake(const Connection& connection, bool under) {
    if (under) {
        ++handshakesOfPeer_[connection.peer()];
        return;
    }
    if (const auto count = handshakesOfPeer_.find(connection.peer()); count != handshakesOfPeer_.end()) {
        // Dropping the zero keeps the map to addresses with a handshake under way.
        if (--count->second == 0) {
            handshakesOfPeer_.erase(count);
        }
    }
}

void ConnectionTable::closeAll() {
    std::lock_guard lock(mutex_);
    // Set under the lock that add takes, so no connection can slip in behind the loop. The entries
    // stay listed until their owners remove them.
    stopping_ = true;
    for (Connection* connection : order_) {
        ::shutdown(connection->fd(), SHUT_RDWR);
    }
}

namespace {

// Set by work, so it stays null on the timer and watcher threads, and current throws there.
thread_local ConnectionWorkers* workersOfThisThread = nullptr;

// Deadlines of parked sockets are checked at least this often.
constexpr std::chrono::milliseconds watchTick{20};

} // namespace

ConnectionWorkers::ConnectionWorkers(size_t threads) : poll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Thrown before a thread starts: a joinable std::thread destroyed on the way out would end the
    // process.
    if (poll_.get() < 0) {
        throw std::runtime_error("cannot make an epoll instance");
    }
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
    timer_ = std::thread([this] { keepTime(); });
    watcher_ = std::thread([this] { watchSockets(); });
}

ConnectionWorkers::~ConnectionWorkers() {
    shutdown();
}

void ConnectionWorkers::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        queued_ = tasks_.size();
    }
    ready_.notify_one();
}

// May run twice, by a call and again from the destructor, since joined threads are skipped. None
// of the workers' own threads may call it, as it would join itself.
void ConnectionWorkers::shutdown() {
    std::multimap<Clock::time_point, std::function<void()>> unrun;
    std::unordered_map<int, Parked> unresumed;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        unrun.swap(timed_);
        unresumed.swap(parked_);
        parkedDeadlines_.clear();
    }
    ready_.notify_all();
    timerWake_.notify_all();
    for (std::thread* thread : {&timer_, &watcher_}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Dropped outside the lock: what they hold (a connection) is closed as they go.
    unrun.clear();
    unresumed.clear();
}

void ConnectionWorkers::runAt(Clock::time_point due, std::function<void()> task) {
    std::unique_lock lock(mutex_);
    // The task is dropped after unlocking, as in shutdown, because what it holds goes with it.
    if (stopping_) {
        lock.unlock();
        task = nullptr;
        return;
    }
    // Asked before the insertion. If the timer sleeps until 500 ms, a task due at 200 ms must wake
    // it, while one due at 900 ms need not.
    const bool soonest = timed_.empty() || due < timed_.begin()->first;
    timed_.emplace(due, std::move(task));
    if (soonest) {
        timerWake_.notify_one();
    }
}

void ConnectionWorkers::whenReadable(int fd, Clock::time_point deadline, std::function<void(bool)> resume) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        resume = nullptr;
        return;
    }
    // Parked before epoll hears of the socket, and under the lock that the watcher takes before it
    // calls wake, so an early event finds its entry.
    const auto due = parkedDeadlines_.emplace(deadline, fd);
    parked_.insert_or_assign(fd, Parked{std::move(resume), due});
    epoll_event watched{};
    watched.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    watched.data.fd = fd;
    if (::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, fd, &watched) != 0) {
        // Not a socket epoll can watch (or gone): let its owner find out at once.
        wake(fd, true);
    }
}

ConnectionWorkers& ConnectionWorkers::current() {
    if (workersOfThisThread == nullptr) {
        throw std::logic_error("the calling thread is none of the connection workers");
    }
    return *workersOfThisThread;
}

// Whichever comes first, bytes or deadline, takes the entry, and the other finds nothing, so a
// wait resumes once. Leaving epoll here lets the next whenReadable add the same descriptor again.
void ConnectionWorkers::wake(int fd, bool readable) {
    const auto found = parked_.find(fd);
    if (found == parked_.end()) {
        return;
    }
    ::epoll_ctl(poll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    parkedDeadlines_.erase(found->second.deadline);
    std::function<void(bool)> resume = std::move(found->second.resume);
    parked_.erase(found);
    // In turn with new connections: taking the latest first would starve those woken before.
    tasks_.emplace_back([resume = std::move(resume), readable] { resume(readable); });
    queued_ = tasks_.size();
    ready_.notify_one();
}

void ConnectionWorkers::watchSockets() {
    std::array<epoll_event, 256> events{};
    for (;;) {
        // Returns after one tick at the latest, which bounds how late a deadline or a stop is
        // noticed. On failure the count is -1 and the event loop is skipped.
        const int count = ::epoll_wait(poll_.get(), events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(watchTick.count()));
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            wake(events.at(static_cast<size_t>(i)).data.fd, true);
        }
        const Clock::time_point now = Clock::now();
        // Comes after the events, so a socket reported readable in this round resumes with true
        // even if its deadline has passed. The loop moves on because wake removes the deadline it
        // acts on.
        while (!parkedDeadlines_.empty() && parkedDeadlines_.begin()->first <= now) {
            wake(parkedDeadlines_.begin()->second, false);
        }
    }
}

void ConnectionWorkers::keepTime() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (timed_.empty()) {
            timerWake_.wait(lock);
            continue;
        }
        const auto soonest = timed_.begin();
        // Every wait is followed by a fresh look at the map, since an earlier task or a stop may
        // have come meanwhile.
        if (Clock::now() < soonest->first) {
            timerWake_.wait_until(lock, soonest->first);
            continue;
        }
        // Ahead of new connections: it has waited its time already.
        tasks_.push_front(std::move(soonest->second));
        queued_ = tasks_.size();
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
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Empty here means stopping as well, so queued tasks are still run before the threads
            // end.
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
            queued_ = tasks_.size();
        }
        // Runs without the lock, so it may queue or park further work. It must not throw: an
        // exception leaving a thread's function ends the process.
        task();
    }
}

} // namespace gatewaysim
