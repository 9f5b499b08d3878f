/*
 * Drives a TLS or bare TCP connection by hand over a non-blocking socket. Each operation tries its
 * call first and, when the socket is not ready, waits in poll until a deadline fixed at its start,
 * so that retries do not extend the limit. sendPlain works below TLS; handshake() creates ssl_,
 * which awaitServerHandshake() and send() need, and which switches receiveUntilClosed() from the
 * bare socket to TLS.
 */
#include "RawTlsClient.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

// Also true when poll reports an error or hang-up, which it does unasked; the caller's next read
// or write then meets the failure itself.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; cut to 0 it would count as
        // expired too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0) {
            return true;
        }
        // A timeout (0) or a signal goes round again, where the time left is worked out anew.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Waits as SSL_get_error asks; false when the deadline passed or the error is final.
bool waitAsAsked(SSL* ssl, int fd, int result, Clock::time_point deadline) {
    // Must come straight after the SSL call that gave `result`, because SSL_get_error also
    // consults the thread's OpenSSL error queue.
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return waitFor(fd, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
        return waitFor(fd, POLLOUT, deadline);
    default:
        return false;
    }
}

} // namespace

TRawTlsClient::TRawTlsClient(int port)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), context_(nullptr, SSL_CTX_free) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL; a server that closes on this client
    // (what these tests provoke) must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // connect still runs on a blocking socket; O_NONBLOCK is set only after it, so that no later
    // call can outstay its deadline.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket_ ||
        ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    ::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
}

TRawTlsClient::~TRawTlsClient() = default;

bool TRawTlsClient::sendPlain(std::string_view bytes) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!bytes.empty()) {
        // May take only part of the bytes; the loop drops what was sent and offers the rest.
        const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(socket_.get(), POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

bool TRawTlsClient::handshake(std::chrono::milliseconds limit) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (context_) {
        // OpenSSL calls the new-session callback on a client only when client caching is on; the
        // default covers servers alone.
        SSL_CTX_set_session_cache_mode(context_.get(), SSL_SESS_CACHE_CLIENT);
        SSL_CTX_sess_set_new_cb(context_.get(), [](SSL* ssl, SSL_SESSION* /*session*/) {
            static_cast<TRawTlsClient*>(SSL_get_app_data(ssl))->ticketArrived_ = true;
            return 0; // the session is not kept
        });
    }
    ssl_.reset(context_ ? SSL_new(context_.get()) : nullptr);
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1) {
        return false;
    }
    // Set before SSL_connect, since the callback finds its object here and can already run during
    // a TLS 1.2 handshake.
    SSL_set_app_data(ssl_.get(), this);
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const int result = SSL_connect(ssl_.get());
        if (result == 1) {
            return true;
        }
        if (!waitAsAsked(ssl_.get(), socket_.get(), result, deadline)) {
            return false;
        }
    }
}

// Needs a handshake() that succeeded. Tickets are handled inside SSL_read, so reading is what lets
// the callback set ticketArrived_; if it is already set, the answer is true at once.
bool TRawTlsClient::awaitServerHandshake(std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    char byte = 0;
    while (!ticketArrived_) {
        const int result = SSL_read(ssl_.get(), &byte, 1);
        // A byte of application data means false even if the ticket came before it, and that byte
        // is used up: receiveUntilClosed will not return it.
        if (result > 0 || ticketArrived_) {
            return ticketArrived_ && result <= 0;
        }
        if (!waitAsAsked(ssl_.get(), socket_.get(), result, deadline)) {
            return false;
        }
    }
    return true;
}

bool TRawTlsClient::send(std::string_view bytes, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        // Keeps the length within SSL_write's int: 2,500,000 bytes go as 1,048,576, 1,048,576 and
        // 402,848. After a wait the same pointer and length are offered again, as OpenSSL requires
        // of a retried write.
        const int piece = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
        const int result = SSL_write(ssl_.get(), bytes.data(), piece);
        if (result > 0) {
            bytes.remove_prefix(static_cast<size_t>(result));
        } else if (!waitAsAsked(ssl_.get(), socket_.get(), result, deadline)) {
            return false;
        }
    }
    return true;
}

std::string TRawTlsClient::receiveUntilClosed(std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    std::string received;
    char buffer[16 * 1024];
    for (;;) {
        // handshake() sets ssl_ before it connects, so even after a refused handshake the reading
        // goes through TLS.
        if (!ssl_) {
            const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
            if (got > 0) {
                received.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (waitFor(socket_.get(), POLLIN, deadline)) {
                    continue;
                }
                return received;
            }
            // End of stream and errors such as a reset both count as closed; running out of time
            // returns the text so far and leaves closed_ alone.
            closed_ = true;
            return received;
        }
        const int result = SSL_read(ssl_.get(), buffer, sizeof buffer);
        if (result > 0) {
            received.append(buffer, static_cast<size_t>(result));
            continue;
        }
        const int error = SSL_get_error(ssl_.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (waitAsAsked(ssl_.get(), socket_.get(), result, deadline)) {
                continue;
            }
            return received;
        }
        closed_ = true; // close_notify, end of stream or a reset
        return received;
    }
}
