#include "GuardedServer.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

// How long a thread with nothing else to do waits for a kept-alive client's next request before
// it parks the connection.
constexpr std::chrono::microseconds quickRequestTime{2000};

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

// The intermediate configuration of the usual server-side TLS guidelines: TLS 1.2 with forward
// secrecy and AEAD only (no CBC, so nothing for padding oracles), and TLS 1.3; the server's order.
constexpr const char* tls12Suites = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* keyGroups = "X25519:P-256:P-384";

// With 1.2 as the lowest version, a hello of 1.0 or 1.1 is answered with a protocol_version alert.
bool configureTls(SSL_CTX* context, const std::vector<X509Ptr>& chain) {
    SSL_CTX_set_options(context,
                        SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Idle connections give their buffers back: thousands of them may wait at once.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    bool configured = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                      SSL_CTX_set_cipher_list(context, tls12Suites) == 1 &&
                      SSL_CTX_set_ciphersuites(context, tls13Suites) == 1 &&
                      SSL_CTX_set1_groups_list(context, keyGroups) == 1;
    for (const X509Ptr& certificate : chain) {
        configured = configured && SSL_CTX_add1_chain_cert(context, certificate.get()) == 1;
    }
    return configured;
}

class ServingScope final {
public:
    explicit ServingScope(Connection& connection) { servedConnection = &connection; }
    ~ServingScope() { servedConnection = nullptr; }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;
};

} // namespace

GuardedServer::GuardedServer(X509* certificate, EVP_PKEY* key, const std::vector<X509Ptr>& chain,
                             const ServerLimits& limits)
    : SSLServer(certificate, key), limits_(limits), connections_(limits) {
    if (is_valid() && !configureTls(ssl_context(), chain)) {
        throw std::runtime_error("cannot set up TLS with the certificate and its chain");
    }
    // Only for httplib's Keep-Alive header: the loop in serveRequests() keeps these.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTime).count());
    set_keep_alive_max_count(limits_.requestsPerConnection);
    // A client that goes away while its answer is written must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    new_task_queue = [this] {
        return new ConnectionWorkers(limits_.workers);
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

struct GuardedServer::Session {
    Session(socket_t sock, ConnectionTable& table)
        : socket(sock), connection(connectionOn(sock)), entry(table, connection) {}

    static Connection connectionOn(socket_t sock) {
        std::string peer;
        int port = 0;
        socketPeer(sock, peer, port);
        return {sock, std::move(peer), port};
    }

    // Declared in the order they go in reverse: the stream and the TLS state first, then the
    // table's entry, before the socket is closed.
    const UniqueFd socket;
    Connection connection;
    const ConnectionTable::Entry entry;
    SslPtr ssl;
    std::optional<TlsStream> stream;
    // Kept here, as the handshake may wait between its steps with no thread of its own.
    std::function<void()> clientFinished;
    bool helloAnswered = false;
    size_t served = 0;
    bool clientCloses = false;
    // Parked until the next request's first byte; its deadline is set.
    bool awaitingRequest = false;
    bool awaitingWoken = false;
};

bool GuardedServer::process_and_close_socket(socket_t sock) {
    const auto session = std::make_shared<Session>(sock, connections_);
    if (!session->entry.listed()) {
        return false;
    }
    prepareSocket(sock);
    enter(session->connection, ConnectionPhase::Handshake, Clock::now() + limits_.handshakeTime);
    // The TLS state is made once the client has sent something: a silent connection costs a socket.
    pollfd watched{sock, POLLIN, 0};
    if (::poll(&watched, 1, 0) > 0) {
        beginHandshake(session);
    } else {
        ConnectionWorkers::current().whenReadable(sock, session->connection.deadline(),
                                                  [this, session](bool readable) {
                                                      if (readable) {
                                                          beginHandshake(session);
                                                      }
                                                  });
    }
    return true;
}

void GuardedServer::beginHandshake(const std::shared_ptr<Session>& session) {
    if (startHandshake(*session)) {
        continueHandshake(session);
    }
}

bool GuardedServer::startHandshake(Session& session) {
    Connection& connection = session.connection;
    session.ssl.reset(SSL_new(ssl_context()));
    if (!session.ssl || SSL_set_fd(session.ssl.get(), connection.fd()) != 1) {
        return false;
    }
    // From the client's last handshake message on, the connection awaits its first request and
    // keeps its place: the client may send it before SSL_accept has returned here.
    session.clientFinished = [this, &connection] {
        enter(connection, ConnectionPhase::Headers, Clock::now() + limits_.headerTime);
    };
    watchClientFinished(session.ssl.get(), session.clientFinished);
    return true;
}

void GuardedServer::continueHandshake(const std::shared_ptr<Session>& session) {
    Connection& connection = session->connection;
    const ServingScope scope(connection);
    const auto helloAnswered = [this, &connection] {
        enter(connection, ConnectionPhase::HelloAnswered, connection.deadline());
    };
    switch (stepTlsAccept(session->ssl.get(), connection, session->helloAnswered, helloAnswered)) {
    case TlsAcceptStep::Done:
        unwatchClientFinished(session->ssl.get());
        session->stream.emplace(session->ssl.get(), connection, limits_);
        serveRequests(session);
        return;
    case TlsAcceptStep::WantsBytes:
        // A slow or silent client costs no thread while it takes its time, only its deadline.
        ConnectionWorkers::current().whenReadable(connection.fd(), connection.deadline(),
                                                  [this, session](bool readable) {
                                                      if (readable) {
                                                          continueHandshake(session);
                                                      }
                                                  });
        return;
    case TlsAcceptStep::Failed:
        unwatchClientFinished(session->ssl.get());
        return;
    }
}

void GuardedServer::serveRequests(const std::shared_ptr<Session>& session) {
    Connection& connection = session->connection;
    const ServingScope scope(connection);
    const auto setUp = [ssl = session->ssl.get()](httplib::Request& request) {
        request.ssl = ssl;
    };
    while (session->served < limits_.requestsPerConnection && !connection.closing() &&
           !session->clientCloses) {
        const bool first = session->served == 0;
        if (!session->awaitingRequest) {
            // After the handshake the first request is awaited in its header time, and the
            // connection keeps its place meanwhile; between later requests it only waits.
            enter(connection, first ? ConnectionPhase::Headers : ConnectionPhase::Idle,
                  Clock::now() + (first ? limits_.headerTime : limits_.idleTime));
            session->awaitingRequest = true;
        }
        // A client that is quick to send its next request gets it read at once, while no other
        // work waits for this thread: parking and waking would cost it more than the wait.
        const bool briefly = !ConnectionWorkers::current().workWaits() && !session->awaitingWoken;
        if (!session->stream->requestWithin(briefly ? quickRequestTime : std::chrono::microseconds(0))) {
            if (Clock::now() >= connection.deadline()) {
                break;
            }
            ConnectionWorkers::current().whenReadable(connection.fd(), connection.deadline(),
                                                      [this, session](bool readable) {
                                                          if (readable) {
                                                              session->awaitingWoken = true;
                                                              serveRequests(session);
                                                          } else {
                                                              finish(*session, true);
                                                          }
                                                      });
            return;
        }
        session->awaitingRequest = false;
        session->awaitingWoken = false;
        enter(connection, ConnectionPhase::Headers,
              first ? connection.deadline() : Clock::now() + limits_.headerTime);
        const bool last = ++session->served == limits_.requestsPerConnection;
        const bool processed =
            process_request(*session->stream, last, session->clientCloses, setUp) && session->stream->flush();
        if (connection.dropped()) {
            return; // ends as a connection cut off would: no answer, no TLS close
        }
        if (!processed) {
            if (connection.requestBytes() > 0 && !connection.answered() && dropLogger_) {
                dropLogger_(connection);
            }
            finish(*session, false);
            return;
        }
        if (connection.answerDeferred()) {
            ConnectionWorkers::current().runAt(connection.answerDue(), [this, session] { resume(session); });
            return;
        }
    }
    finish(*session, true);
}

void GuardedServer::resume(const std::shared_ptr<Session>& session) {
    Connection& connection = session->connection;
    const ServingScope scope(connection);
    const std::string answer = connection.takeDeferredAnswer();
    const bool written =
        session->stream->write(answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) &&
        session->stream->flush();
    connection.deferredAnswerWritten();
    if (written) {
        serveRequests(session);
    } else {
        finish(*session, false);
    }
}

void GuardedServer::finish(Session& session, bool clean) {
    if (clean) {
        SSL_shutdown(session.ssl.get()); // sends close_notify; the client's is not waited for
    }
    Connection& connection = session.connection;
    if (connection.closing()) {
        enter(connection, ConnectionPhase::Closing, Clock::now() + lingerTime);
        drainBeforeClose(connection.fd());
    }
}

void GuardedServer::enter(Connection& connection, ConnectionPhase phase, Clock::time_point deadline) {
    connections_.step(connection, phase, deadline);
}

} // namespace gatewaysim
