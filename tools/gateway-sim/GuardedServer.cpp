#include "GuardedServer.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "Platform/opensslptr.h"
#include "Platform/uniquefd.h"
#include "TlsStream.h"

namespace gatewaysim {

namespace {

thread_local Connection* servedConnection = nullptr;

// After an answer that may leave part of a request unread, read on for a while and throw it
// away: closing a socket with unread data resets the connection, and the client could lose
// the answer.
constexpr std::chrono::seconds lingerTime{2};
constexpr size_t lingerBytes = size_t{16} * 1024 * 1024;

void prepareSocket(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void drainBeforeClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + lingerTime;
    char buffer[16 * 1024];
    size_t drained = 0;
    while (drained < lingerBytes && waitForSocket(fd, POLLIN, until)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            drained += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            return;
        }
    }
}

class ServingScope final {
public:
    explicit ServingScope(Connection& connection) { servedConnection = &connection; }
    ~ServingScope() { servedConnection = nullptr; }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;
};

} // namespace

GuardedServer::GuardedServer(X509* certificate, EVP_PKEY* key, const ServerLimits& limits)
    : SSLServer(certificate, key), limits_(limits) {
    // Only for httplib's Keep-Alive header: the loop in serve() keeps these.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTime).count());
    set_keep_alive_max_count(limits_.requestsPerConnection);
    // A client that goes away while its answer is written must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    new_task_queue = [this] {
        return new ConnectionWorkers(limits_.workers, [this] { return connections_.evictOneThatWaits(); });
    };
    set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        Connection& connection = current();
        if (!connection.headersRead()) {
            enter(connection, ConnectionPhase::Body, Clock::now() + limits_.stallTime);
        }
        return gate_ ? gate_(request, response) : HandlerResponse::Unhandled;
    });
    // Without this, httplib would invite any body with 100 Continue before the gate saw the request.
    set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
        enter(current(), ConnectionPhase::Body, Clock::now() + limits_.stallTime);
        if (gate_ && gate_(request, response) == HandlerResponse::Handled) {
            return response.status;
        }
        return 100;
    });
    set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        Connection& connection = current();
        connection.noteAnswered(response.get_header_value("Connection") == "close");
        if (answerLogger_) {
            answerLogger_(request, response, connection);
        }
    });
}

void GuardedServer::setRequestGate(HandlerWithResponse gate) {
    gate_ = std::move(gate);
}

void GuardedServer::setAnswerLogger(AnswerLogger logger) {
    answerLogger_ = std::move(logger);
}

void GuardedServer::setDropLogger(DropLogger logger) {
    dropLogger_ = std::move(logger);
}

void GuardedServer::widenListenQueue() {
    // Listening again only changes the queue length; httplib's is 5.
    ::listen(svr_sock_, SOMAXCONN);
}

void GuardedServer::shutDown() {
    connections_.closeAll();
    stop();
}

Connection& GuardedServer::current() {
    if (servedConnection == nullptr) {
        throw std::logic_error("no connection is served on this thread");
    }
    return *servedConnection;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    const UniqueFd socket(sock);
    std::string peer;
    int port = 0;
    socketPeer(sock, peer, port);
    Connection connection(sock, std::move(peer), port);
    // Declared after the socket: leaves the table before the socket is closed.
    const ConnectionTable::Entry entry(connections_, connection);
    if (!entry.listed()) {
        return false;
    }
    prepareSocket(sock);
    const ServingScope scope(connection);
    return serve(connection);
}

bool GuardedServer::serve(Connection& connection) {
    const SslPtr ssl(SSL_new(ssl_context()));
    if (!ssl || SSL_set_fd(ssl.get(), connection.fd()) != 1) {
        return false;
    }
    enter(connection, ConnectionPhase::Handshake, Clock::now() + limits_.handshakeTime);
    const auto helloAnswered = [this, &connection] {
        enter(connection, ConnectionPhase::HelloAnswered, connection.deadline());
    };
    // From the client's last handshake message on, the connection awaits its first request and
    // keeps its place: the client may send it before SSL_accept has returned here.
    const auto clientFinished = [this, &connection] {
        enter(connection, ConnectionPhase::Headers, Clock::now() + limits_.headerTime);
    };
    if (!acceptTls(ssl.get(), connection, helloAnswered, clientFinished)) {
        return false;
    }

    TlsStream stream(ssl.get(), connection, limits_);
    const auto setUp = [&ssl](httplib::Request& request) {
        request.ssl = ssl.get();
    };
    bool clean = true;
    for (size_t served = 0; served < limits_.requestsPerConnection && !connection.closing(); ++served) {
        const Clock::time_point firstByteBy =
            Clock::now() + (served == 0 ? limits_.headerTime : limits_.idleTime);
        // After the handshake the first request is awaited in its header time, and the connection
        // keeps its place meanwhile; between later requests it only waits.
        enter(connection, served == 0 ? ConnectionPhase::Headers : ConnectionPhase::Idle, firstByteBy);
        if (!stream.waitForRequest()) {
            break;
        }
        enter(connection, ConnectionPhase::Headers,
              served == 0 ? firstByteBy : Clock::now() + limits_.headerTime);
        bool clientCloses = false;
        const bool last = served + 1 == limits_.requestsPerConnection;
        const bool processed = process_request(stream, last, clientCloses, setUp);
        if (connection.dropped()) {
            // Ends as a connection cut off would: no answer, no TLS close.
            return false;
        }
        if (!processed) {
            clean = false;
            if (connection.requestBytes() > 0 && !connection.answered() && dropLogger_) {
                dropLogger_(connection);
            }
            break;
        }
        if (clientCloses) {
            break;
        }
    }
    if (clean) {
        SSL_shutdown(ssl.get()); // sends close_notify; the client's is not waited for
    }
    if (connection.closing()) {
        enter(connection, ConnectionPhase::Closing, Clock::now() + lingerTime);
        drainBeforeClose(connection.fd());
    }
    return clean;
}

void GuardedServer::enter(Connection& connection, ConnectionPhase phase, Clock::time_point deadline) {
    connections_.step(connection, phase, deadline);
}

} // namespace gatewaysim
