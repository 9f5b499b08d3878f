/*
 * Plays a fixed list of steps on each accepted connection, so that a test controls what its client
 * meets, down to broken closes and resets. An acceptor thread picks the script by connection
 * number and starts a worker thread, whose play() runs the steps over plain TCP or TLS. Both
 * threads and the test's calls share the counters, the recorded requests, the open sockets and
 * stopping_ under mutex_. stop() sets the flag, shuts the sockets down to wake blocked calls, and
 * then joins the acceptor before the workers.
 */
#include "ScriptedServer.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <memory>
#include <stdexcept>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Long enough to outlast a test; stop() cuts such a pause short through pauseFor().
constexpr auto kForever = std::chrono::hours(1);
// How long an orderly close waits for the client to close its side before it lets go.
constexpr int kDrainMs = 2000;

// Gives 0 when the header is missing. The search begins with a line break, so a name that merely
// ends in "content-length" does not match, and lower-casing makes the match independent of case.
std::size_t contentLengthOf(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    std::size_t length = 0;
    // 17 is the length of the searched text: two characters of line break and 15 of
    // "content-length:". For " 12" and a line break, the blank is skipped, length becomes 1, then
    // 12, and the carriage return ends the loop.
    for (std::size_t i = at + 17; i < lower.size(); ++i) {
        if (lower[i] == ' ' || lower[i] == '\t')
            continue;
        if (!std::isdigit(static_cast<unsigned char>(lower[i])))
            break;
        length = length * 10 + static_cast<std::size_t>(lower[i] - '0');
    }
    return length;
}

} // namespace

namespace script {

ScriptStep send(std::string bytes, std::size_t repeat) {
    return {ScriptStep::Kind::Send, std::move(bytes), repeat, {}};
}
ScriptStep readRequest() {
    return {ScriptStep::Kind::ReadRequest, {}, 1, {}};
}
ScriptStep pause(std::chrono::milliseconds length) {
    return {ScriptStep::Kind::Pause, {}, 1, length};
}
ScriptStep hang() {
    return pause(kForever);
}
ScriptStep close() {
    return {ScriptStep::Kind::Close, {}, 1, {}};
}
ScriptStep closeWithoutNotify() {
    return {ScriptStep::Kind::CloseWithoutNotify, {}, 1, {}};
}
ScriptStep reset() {
    return {ScriptStep::Kind::Reset, {}, 1, {}};
}
ScriptStep startTls() {
    return {ScriptStep::Kind::StartTls, {}, 1, {}};
}
ScriptStep askForCertificate() {
    return {ScriptStep::Kind::AskForCertificate, {}, 1, {}};
}

} // namespace script

// Belongs to one worker thread, so its members need no lock. Once ssl is set, sending and
// receiving go through it instead of the bare descriptor. The worker closes fd after play()
// returns.
struct ScriptedServer::Connection {
    int fd = -1;
    SslPtr ssl;
    std::string pending; // bytes read beyond the last request
};

ScriptedServer::ScriptedServer(std::vector<ConnectionScript> scripts) : scripts_(std::move(scripts)) {
    listen();
}

ScriptedServer::ScriptedServer(std::vector<ConnectionScript> scripts, int port)
    : scripts_(std::move(scripts)) {
    listen(port);
}

ScriptedServer::ScriptedServer(std::vector<ConnectionScript> scripts, const std::filesystem::path& certFile,
                               const std::filesystem::path& keyFile)
    : ScriptedServer(std::move(scripts), certFile, keyFile, ScriptedTlsOptions{}) {}

ScriptedServer::ScriptedServer(std::vector<ConnectionScript> scripts, const std::filesystem::path& certFile,
                               const std::filesystem::path& keyFile, const ScriptedTlsOptions& options)
    : scripts_(std::move(scripts)), ipv6_(options.ipv6Loopback) {
    tls_ = SSL_CTX_new(TLS_server_method());
    // A maxVersion of 0 leaves the library's own upper protocol limit in place.
    if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        (options.maxVersion != 0 && SSL_CTX_set_max_proto_version(tls_, options.maxVersion) != 1)) {
        SSL_CTX_free(tls_);
        throw std::runtime_error("ScriptedServer: TLS set-up failed for " + certFile.string());
    }
    try {
        listen();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the context has
        // to be freed here.
        SSL_CTX_free(tls_);
        throw;
    }
}

// With port 0 the system picks a free port, and getsockname reads the chosen one back into port_.
void ScriptedServer::listen(int port) {
    // The acceptor uses scripts_.size() - 1 as its highest index, which would wrap around for an
    // empty list.
    if (scripts_.empty())
        throw std::invalid_argument("ScriptedServer: no script");
    // A client that goes away mid-write must end that write, not the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listener_.reset(::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A fixed port may still hold connections of an earlier run in TIME_WAIT.
    const int reuse = 1;
    if (listener_)
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6_) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in4.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof in4;
    }
    auto* socketAddress = reinterpret_cast<sockaddr*>(&address);
    if (!listener_ || ::bind(listener_.get(), socketAddress, length) != 0 ||
        ::listen(listener_.get(), 16) != 0 || ::getsockname(listener_.get(), socketAddress, &length) != 0)
        throw std::runtime_error(std::string("ScriptedServer: cannot listen on ") +
                                 (ipv6_ ? "::1" : "127.0.0.1"));
    port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                        : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // Comes last, since the steps above may throw and a running thread would then be left without
    // a join. It also means port_ is set before a connection is accepted.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    // Workers create their SSL objects from tls_, so they must have ended before the context is
    // freed.
    stop();
    SSL_CTX_free(tls_);
}

void ScriptedServer::stop() {
    {
        std::lock_guard lock(mutex_);
        // A repeated call, such as the destructor's after an explicit stop(), finds the acceptor
        // joined and has nothing left to do.
        if (stopping_ && !acceptor_.joinable())
            return;
        // Set under the same lock the acceptor holds to register a connection. A new connection is
        // thus either in openSockets_ already and shut down below, or the acceptor sees the flag
        // and closes it.
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        for (const int fd : openSockets_)
            ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    if (acceptor_.joinable())
        acceptor_.join();
    // The acceptor has ended, so no worker can be added any more. The threads are moved out and
    // joined without the lock, because each worker takes mutex_ to remove its socket before it
    // ends.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.join();
    listener_.reset();
}

std::string ScriptedServer::url(std::string_view path) const {
    return std::string(tls_ != nullptr ? "https" : "http") + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") +
           std::to_string(port_) + std::string(path);
}

int ScriptedServer::connections() {
    std::lock_guard lock(mutex_);
    return connections_;
}

int ScriptedServer::resumedHandshakes() {
    std::lock_guard lock(mutex_);
    return resumedHandshakes_;
}

std::vector<std::string> ScriptedServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // Held until the worker is stored, so stop() cannot run between the check of stopping_ and
        // the registration of the socket and its thread.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Connections beyond the list repeat the last script: with two scripts, the first three
        // connections play scripts 0, 1 and 1.
        const std::size_t index =
            std::min<std::size_t>(static_cast<std::size_t>(connections_), scripts_.size() - 1);
        ++connections_;
        openSockets_.push_back(fd);
        workers_.emplace_back([this, fd, index] {
            Connection connection;
            connection.fd = fd;
            play(connection, scripts_[index]);
            {
                // The descriptor leaves the list before it is closed. Otherwise its number could
                // be reused in between, and stop() would shut down a socket that is not its own.
                std::lock_guard done(mutex_);
                openSockets_.erase(std::remove(openSockets_.begin(), openSockets_.end(), fd),
                                   openSockets_.end());
            }
            if (connection.fd >= 0)
                ::close(connection.fd);
        });
    }
}

// Returns false when the handshake fails, which makes play() give the connection up. SSL_set_fd
// leaves the descriptor's ownership with the worker.
bool ScriptedServer::startTls(Connection& connection) {
    connection.ssl.reset(SSL_new(tls_));
    if (!connection.ssl || SSL_set_fd(connection.ssl.get(), connection.fd) != 1 ||
        SSL_accept(connection.ssl.get()) != 1)
        return false;
    if (SSL_session_reused(connection.ssl.get()) == 1) {
        std::lock_guard lock(mutex_);
        ++resumedHandshakes_;
    }
    return true;
}

bool ScriptedServer::askForCertificate(Connection& connection) {
    SSL* ssl = connection.ssl.get();
    // TLS 1.3 has no renegotiation, so this step needs a connection of TLS 1.2 or older.
    if (ssl == nullptr || SSL_version(ssl) > TLS1_2_VERSION)
        return false;
    // Any certificate, or none, will do: what counts is that one was asked for, in a full
    // handshake (a resumed one asks nothing).
    static constexpr unsigned char context[] = "scripted";
    SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_set_options(ssl, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // OpenSSL wants a session id context on a server that verifies its peer and allows session
    // reuse. The length leaves out the terminating zero, so it is 8.
    if (SSL_set_session_id_context(ssl, context, sizeof context - 1) != 1)
        return false;
    if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1)
        return false;
    // The client takes up the renegotiation as it next reads; its side arrives here.
    char buffer[4096];
    // SSL_read drives the handshake on while it waits for data. Application bytes that arrive
    // meanwhile go to pending, where the next ReadRequest step looks first.
    while (SSL_renegotiate_pending(ssl) == 1) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        connection.pending.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

void ScriptedServer::play(Connection& connection, const ConnectionScript& steps) {
    // A StartTls step anywhere in the script makes the connection begin in plain text. Without
    // one, a server with a certificate does the handshake before the first step.
    const bool tlsLater = std::any_of(steps.begin(), steps.end(), [](const ScriptStep& step) {
        return step.kind == ScriptStep::Kind::StartTls;
    });
    if (tls_ != nullptr && !tlsLater && !startTls(connection))
        return;
    for (const ScriptStep& step : steps) {
        {
            // Checked before each step, so a long script ends soon after stop(). A step blocked on
            // the socket is woken by the shutdown there.
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        switch (step.kind) {
        case ScriptStep::Kind::Send:
            for (std::size_t i = 0; i < step.repeat; ++i)
                if (!sendAll(connection, step.bytes))
                    return;
            break;
        case ScriptStep::Kind::ReadRequest:
            // A client that leaves before its request is complete ends the script at once, without
            // the orderly close below.
            if (!readRequest(connection))
                return;
            break;
        case ScriptStep::Kind::Pause:
            pauseFor(step.pause);
            break;
        case ScriptStep::Kind::StartTls:
            if (tls_ == nullptr || !startTls(connection))
                return;
            break;
        case ScriptStep::Kind::AskForCertificate:
            if (!askForCertificate(connection))
                return;
            break;
        case ScriptStep::Kind::Close:
            break; // below
        case ScriptStep::Kind::CloseWithoutNotify:
            return;
        case ScriptStep::Kind::Reset: {
            // Lingering for zero seconds makes the later close drop unsent data and send a reset
            // instead of a normal end. The close itself happens in the worker once play() has
            // returned.
            const linger abort{1, 0};
            ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return;
        }
        }
        // The break inside the switch leaves only the switch, so this one is needed to skip the
        // remaining steps. A script that simply runs out of steps reaches the same orderly close.
        if (step.kind == ScriptStep::Kind::Close)
            break;
    }
    // Orderly close: our side first, then wait for the client's, so that nothing it still
    // sends turns our close into a reset.
    if (connection.ssl)
        SSL_shutdown(connection.ssl.get());
    ::shutdown(connection.fd, SHUT_WR);
    char sink[4096];
    pollfd readable{connection.fd, POLLIN, 0};
    // The time limit applies to each wait, not to the whole drain. The loop ends when the client
    // closes, on an error, or after 2000 ms of silence.
    while (::poll(&readable, 1, kDrainMs) > 0 && ::recv(connection.fd, sink, sizeof sink, 0) > 0) {
    }
}

bool ScriptedServer::sendAll(Connection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        long sent = 0;
        if (connection.ssl) {
            // SSL_write takes its length as an int, so large data goes out in pieces of at most 1
            // MiB.
            const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
            sent = SSL_write(connection.ssl.get(), bytes.data(), chunk);
        } else {
            sent = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        if (sent <= 0)
            return false;
        // A write may take only part of the data, and the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Both branches give the number of bytes read, or zero or less at the end or on an error, so
// callers need one test for TLS and plain connections.
long ScriptedServer::receive(Connection& connection, char* buffer, std::size_t size) {
    if (connection.ssl)
        return SSL_read(connection.ssl.get(), buffer, static_cast<int>(size));
    return ::recv(connection.fd, buffer, size, 0);
}

bool ScriptedServer::readRequest(Connection& connection) {
    std::string& data = connection.pending;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    // pending is searched before anything is read, since it may already hold a whole request. Each
    // search covers all the data, so a blank line split between two reads is still found.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const long got = receive(connection, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    // The part passed on keeps the line break of the last header line. For "POST / HTTP/1.1" with
    // "Content-Length: 5", headEnd is 15 + 2 + 17 = 34, and the total is 34 + 4 + 5 = 43.
    const std::size_t total = headEnd + 4 + contentLengthOf(std::string_view(data).substr(0, headEnd + 2));
    while (data.size() < total) {
        const long got = receive(connection, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(data.substr(0, total));
    }
    // Bytes of a following request stay in pending for the next ReadRequest step.
    data.erase(0, total);
    return true;
}

void ScriptedServer::pauseFor(std::chrono::milliseconds length) {
    std::unique_lock lock(mutex_);
    // Returns early when stop() sets stopping_; the condition also keeps a spurious wake-up from
    // shortening the pause.
    stopped_.wait_for(lock, length, [this] { return stopping_; });
}
