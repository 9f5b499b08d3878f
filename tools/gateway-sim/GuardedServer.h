#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Connection.h"
#include "ConnectionPool.h"
#include "Platform/opensslptr.h"

namespace gatewaysim {

/// httplib's HTTPS server with each connection served here instead of by httplib, so that no
/// client can hold it: the TLS handshake, the request line and headers, idle keep-alive and every
/// pause are bounded in time (ServerLimits), the request line and headers in size, and a
/// connection whose answer says Connection: close is closed; a connection that waits for its client
/// holds no thread, and a flood of connections is judged by what they do (ConnectionTable). httplib
/// still parses the requests, routes them and writes the answers.
///
/// Use setRequestGate, setAnswerLogger and setDropLogger rather than httplib's pre-routing handler,
/// Expect handler and logger, which this class installs.
class GuardedServer final : public httplib::SSLServer {
public:
    /// The connection is not const so that the logger may wait for a deferred answer
    /// (Connection::whenAnswered).
    using AnswerLogger = std::function<void(const httplib::Request&, const httplib::Response&, Connection&)>;
    using DropLogger = std::function<void(const Connection&)>;

    /// Serves `certificate` with the certificates of `chain` after it (intermediates, leaf first),
    /// over TLS 1.2 with forward-secret AEAD suites and TLS 1.3, in the server's order of suites.
    GuardedServer(X509* certificate, EVP_PKEY* key, const std::vector<X509Ptr>& chain,
                  const ServerLimits& limits);

    /// Runs once the request line and headers are read, before any body. A gate that answers
    /// (Handled) refuses the request; then it must call closeAfterAnswer when a body was announced.
    void setRequestGate(HandlerWithResponse gate);
    /// Called after every answer is written, on the thread that serves the connection.
    void setAnswerLogger(AnswerLogger logger);
    /// Called when a request that had begun to arrive is given up without an answer.
    void setDropLogger(DropLogger logger);

    /// After binding: a longer queue of connections waiting to be accepted than httplib's.
    void widenListenQueue();
    /// Stops accepting and ends every connection at once.
    void shutDown();

    /// The connection the calling handler serves.
    [[nodiscard]] static Connection& current();

private:
    /// One connection from its accept to its close, kept apart from any thread so that it can wait
    /// for a deferred answer without one.
    struct Session;

    bool process_and_close_socket(socket_t sock) override;
    void beginHandshake(const std::shared_ptr<Session>& session);
    [[nodiscard]] bool startHandshake(Session& session);
    /// Goes on with the handshake as far as the client's bytes allow; waits for more of them with
    /// no thread, then goes on again.
    void continueHandshake(const std::shared_ptr<Session>& session);
    /// Serves requests from where the session stands until it ends, or until it waits (for the
    /// client's next request, or for a deferred answer's time): it then waits with no thread.
    void serveRequests(const std::shared_ptr<Session>& session);
    /// Writes the deferred answer once its time has come, and serves on.
    void resume(const std::shared_ptr<Session>& session);
    void finish(Session& session, bool clean);
    void enter(Connection& connection, ConnectionPhase phase, Clock::time_point deadline);

    const ServerLimits limits_;
    ConnectionTable connections_;
    HandlerWithResponse gate_;
    AnswerLogger answerLogger_;
    DropLogger dropLogger_;
};

} // namespace gatewaysim
