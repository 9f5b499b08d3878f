#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "Connection.h"

namespace gatewaysim {

/// The live connections in order of their last step (handshake, request, answer), so that under a
/// flood the one that has waited longest among those that give way (givesWay) can be closed to make
/// room, and all of them at once when the server stops.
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

    /// The connection takes a step into `phase`: it is now the newest.
    void step(Connection& connection, ConnectionPhase phase, Clock::time_point deadline);
    /// Shuts the socket of the connection that has waited longest among those that give way; its
    /// own thread then ends it. False when none gives way.
    bool evictOneThatWaits();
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
/// time. A new connection is taken only when a thread is free for it: until then `makeRoom` is asked
/// to free one (true when it closed a connection), and the accept loop waits, so that newcomers
/// beyond the limit wait in the listen queue rather than push served connections out. Work that is
/// to go on later (a delayed answer) waits on a timer, holding no thread, and goes ahead of
/// new connections when its time comes.
class ConnectionWorkers final : public httplib::TaskQueue {
public:
    ConnectionWorkers(size_t threads, std::function<bool()> makeRoom);
    ~ConnectionWorkers() override;
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

    /// Waits for a free thread, then hands it the connection.
    void enqueue(std::function<void()> task) override;
    /// Runs what is queued, then ends the threads; what waits on the timer is dropped unrun.
    void shutdown() override;

    /// Hands `task` to a thread once `due` has come; dropped unrun when the workers stop first.
    void runAt(Clock::time_point due, std::function<void()> task);
    /// The workers the calling thread is one of.
    [[nodiscard]] static ConnectionWorkers& current();

private:
    void work();
    void keepTime();

    std::function<bool()> makeRoom_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable freed_;
    std::deque<std::function<void()>> tasks_;
    size_t idle_ = 0;
    size_t freeing_ = 0; // threads of evicted connections, not yet back

    std::multimap<Clock::time_point, std::function<void()>> timed_;
    std::condition_variable timerWake_;

    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread timer_;
};

} // namespace gatewaysim
