#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "Connection.h"

namespace gatewaysim {

/// The live connections in order of their last step (handshake, request, answer), so that under a
/// flood the one that has waited longest can be closed to make room, and all of them at once when
/// the server stops.
class ConnectionTable final {
public:
    /// Keeps a connection listed for its lifetime; ends before its socket is closed.
    class Entry final {
    public:
        Entry(ConnectionTable& table, Connection& connection);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        /// False when the server is stopping: the connection is then not served.
        [[nodiscard]] bool listed() const { return listed_; }

    private:
        ConnectionTable& table_;
        Connection& connection_;
        bool listed_;
    };

    /// The connection took a step: it is now the newest.
    void touch(Connection& connection);
    /// Shuts the socket of the connection that has waited longest; its own thread then ends it.
    void evictOldest();
    /// Shuts every listed socket and refuses new connections.
    void closeAll();

private:
    bool add(Connection& connection);
    void remove(Connection& connection);

    std::mutex mutex_;
    std::list<Connection*> order_; // oldest step first
    std::unordered_map<Connection*, std::list<Connection*>::iterator> places_;
    bool stopping_ = false;
};

/// httplib's task queue for connections: a fixed set of threads, each serving one connection at a
/// time. Whenever a connection has to wait for a thread, `makeRoom` is called so that a connection
/// that only waits gives its thread up.
class ConnectionWorkers final : public httplib::TaskQueue {
public:
    ConnectionWorkers(size_t threads, std::function<void()> makeRoom);
    ~ConnectionWorkers() override;
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

    void enqueue(std::function<void()> task) override;
    /// Runs what is queued, then ends the threads.
    void shutdown() override;

private:
    void work();

    std::function<void()> makeRoom_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace gatewaysim
