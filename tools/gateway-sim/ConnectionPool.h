#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "Connection.h"
#include "Platform/uniquefd.h"

namespace gatewaysim {

/// The live connections in order of their last step (handshake, request, answer), so that the
/// protection against churn can judge them by what they do: a peer with too many handshakes under
/// way loses its oldest, and with the table full the connection that has waited longest among those
/// that give way (givesWay) is closed to make room. All of them are closed at once when the server
/// stops.
class ConnectionTable final {
public:
    /// Keeps a connection listed for its lifetime; ends before its socket is closed.
    class Entry final {
    public:
        Entry(ConnectionTable& table, Connection& connection);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        /// False when the server is stopping, or the table is full of connections that keep their
        /// place: the connection is then not served.
        [[nodiscard]] bool listed() const { return listed_; }

    private:
        ConnectionTable& table_;
        Connection& connection_;
        bool listed_;
    };

    explicit ConnectionTable(const ServerLimits& limits) : limits_(limits) {}

    /// The connection takes a step into `phase`: it is now the newest.
    void step(Connection& connection, ConnectionPhase phase, Clock::time_point deadline);
    /// Shuts every listed socket and refuses new connections.
    void closeAll();

private:
    using Order = std::list<Connection*>;

    bool add(Connection& connection);
    void remove(Connection& connection);
    /// Shuts the socket of the oldest listed connection that `picked` chooses; its own thread (or
    /// its wait) then ends it. False when there is none.
    template <typename Pick> bool evictOldest(Pick picked);
    void forget(Order::iterator place);
    void countHandshake(const Connection& connection, bool under);

    const ServerLimits limits_;
    std::mutex mutex_;
    Order order_; // oldest step first
    std::unordered_map<Connection*, Order::iterator> places_;
    std::unordered_map<std::string, size_t> handshakesOfPeer_;
    bool stopping_ = false;
};

/// httplib's task queue for connections: a fixed set of threads that serve what a connection has to
/// do now (a handshake, a request). A connection that waits for its client's next bytes (the rest of
/// a handshake, its next request) or for its answer's time (a delayed answer) holds no thread: it is
/// parked, and handed to a thread again when the bytes arrive or the time comes, so any number of
/// waiting connections leaves the threads to those with work.
class ConnectionWorkers final : public httplib::TaskQueue {
public:
    explicit ConnectionWorkers(size_t threads);
    ~ConnectionWorkers() override;
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

    /// Hands the connection to the next free thread.
    void enqueue(std::function<void()> task) override;
    /// Runs what is queued, then ends the threads; what waits is dropped unrun.
    void shutdown() override;

    /// Hands `task` to a thread once `due` has come; dropped unrun when the workers stop first.
    void runAt(Clock::time_point due, std::function<void()> task);
    /// Hands `resume` to a thread with true once `fd` is readable (or closed), with false once
    /// `deadline` has passed; dropped unrun when the workers stop first. One wait per socket.
    void whenReadable(int fd, Clock::time_point deadline, std::function<void(bool readable)> resume);
    /// Whether work waits for a thread (a glance, without the lock).
    [[nodiscard]] bool workWaits() const { return queued_.load(std::memory_order_relaxed) > 0; }
    /// The workers the calling thread is one of.
    [[nodiscard]] static ConnectionWorkers& current();

private:
    struct Parked {
        std::function<void(bool)> resume;
        std::multimap<Clock::time_point, int>::iterator deadline;
    };

    void work();
    void keepTime();
    void watchSockets();
    /// Takes the socket off the watch and queues its resumption; under the lock.
    void wake(int fd, bool readable);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<size_t> queued_{0}; // tasks_.size(), for a glance

    std::multimap<Clock::time_point, std::function<void()>> timed_;
    std::condition_variable timerWake_;

    UniqueFd poll_;
    std::unordered_map<int, Parked> parked_;
    std::multimap<Clock::time_point, int> parkedDeadlines_;

    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread timer_;
    std::thread watcher_;
};

} // namespace gatewaysim
