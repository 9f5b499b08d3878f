/*
 * Moves HTTP bytes over TLS on a non-blocking socket. Each OpenSSL call is tried first, and poll
 * waits only when OpenSSL asks for the socket to become readable or writable, up to a deadline.
 * stepTlsAccept carries the handshake, returning whenever it needs more client bytes; after it,
 * httplib reads and writes through TlsStream. The Connection supplies the phase, the deadlines and
 * whether the answer is deferred or dropped, and takes note of why a read failed. An answer's head
 * may rest in heldHead_ until a body, a read or a readiness check pushes it out.
 */
#include "TlsStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

namespace gatewaysim {

namespace {

// A head longer than this goes out at once.
constexpr size_t maxHeldHead = size_t{16} * 1024;

// Whole seconds read as seconds, the rest as milliseconds: 5000 gives "5 s", 1500 gives "1500 ms".
std::string durationText(std::chrono::milliseconds time) {
    const auto ms = time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Waits as SSL_get_error asks; false when the deadline passed or the error is final.
bool waitAsAsked(SSL* ssl, int fd, int result, Clock::time_point deadline) {
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return waitForSocket(fd, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
        return waitForSocket(fd, POLLOUT, deadline);
    default:
        return false;
    }
}

// read() asks this before it waits, so that a final TLS or socket error is not noted as a timeout.
bool retryable(SSL* ssl, int result) {
    const int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// Any family but AF_INET6 is read as IPv4. `text` starts zeroed, so a failed conversion leaves
// `ip` empty.
void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    }
    ip = text;
}

} // namespace

// When getpeername fails, `ip` and `port` keep what the caller put in them.
void socketPeer(int fd, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        addressOf(address, ip, port);
    }
}

bool waitForSocket(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired. The
        // rest is worked out anew on each turn, so interrupting signals cannot stretch the wait. A
        // deadline already past gives false without a look at the socket.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0) {
            return true; // also on a hang-up or an error, which the next read or write reports
        }
        // A timeout (0) and an interrupted poll both go round again, and the check at the top
        // decides. That also covers a wait cut down to INT_MAX milliseconds.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

namespace {

// OpenSSL calls this for protocol messages in both directions. `writing` is 0 for received ones,
// and the first byte of a handshake message is its type.
void noteClientFinished(int writing, int /*version*/, int contentType, const void* bytes, size_t length,
                        SSL* /*ssl*/, void* finished) {
    if (writing == 0 && contentType == SSL3_RT_HANDSHAKE && length > 0 &&
        *static_cast<const unsigned char*>(bytes) == SSL3_MT_FINISHED) {
        (*static_cast<const std::function<void()>*>(finished))();
    }
}

} // namespace

void watchClientFinished(SSL* ssl, const std::function<void()>& finished) {
    SSL_set_msg_callback(ssl, noteClientFinished);
    // OpenSSL keeps this bare address and hands it back as void*. The callback restores the const
    // that is cast away here.
    SSL_set_msg_callback_arg(ssl, const_cast<std::function<void()>*>(&finished));
}

void unwatchClientFinished(SSL* ssl) {
    SSL_set_msg_callback(ssl, nullptr);
    SSL_set_msg_callback_arg(ssl, nullptr);
}

TlsAcceptStep stepTlsAccept(SSL* ssl, Connection& connection, bool& answered,
                            const std::function<void()>& helloAnswered) {
    for (;;) {
        const int result = SSL_accept(ssl);
        if (result == 1) {
            return TlsAcceptStep::Done;
        }
        // A server sends nothing before it has read the client's hello, so the first bytes counted
        // on the write side show that the hello was dealt with. `answered` keeps the callback from
        // running again on a later go.
        if (!answered && BIO_number_written(SSL_get_wbio(ssl)) > 0) {
            answered = true;
            helloAnswered();
        }
        switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return TlsAcceptStep::WantsBytes;
        case SSL_ERROR_WANT_WRITE:
            // Only this case loops: once the socket takes bytes again, SSL_accept resumes where it
            // stopped.
            if (!waitForSocket(connection.fd(), POLLOUT, connection.deadline())) {
                return TlsAcceptStep::Failed;
            }
            break;
        default:
            return TlsAcceptStep::Failed;
        }
    }
}

// Keeps a bare pointer and two references and owns none of them: `ssl`, `connection` and `limits`
// must outlive the stream.
TlsStream::TlsStream(SSL* ssl, Connection& connection, const ServerLimits& limits)
    : ssl_(ssl), connection_(connection), limits_(limits) {}

bool TlsStream::requestWithin(std::chrono::microseconds time) const {
    // Bytes OpenSSL has already taken off the socket would not wake poll, so they are asked for
    // first.
    if (SSL_has_pending(ssl_) == 1) {
        return true;
    }
    pollfd watched{connection_.fd(), POLLIN, 0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
    // ppoll takes seconds and nanoseconds: 1,500,000 µs becomes 1 s and 500,000,000 ns. An
    // interrupted wait is not resumed and counts as no request.
    const timespec limit{seconds.count(),
                         static_cast<long>(std::chrono::nanoseconds(time - seconds).count())};
    return ::ppoll(&watched, 1, &limit, nullptr) > 0;
}

bool TlsStream::is_readable() const {
    // A held head (a 100 Continue) may be what the client waits for before it sends.
    const_cast<TlsStream*>(this)->flush();
    return SSL_has_pending(ssl_) == 1 || waitForSocket(connection_.fd(), POLLIN, readDeadline());
}

bool TlsStream::is_writable() const {
    // Before a body written piece by piece, the head goes out alone.
    if (!const_cast<TlsStream*>(this)->flush()) {
        return false;
    }
    // A deferred answer is kept in memory, so the socket need not be ready for it.
    return connection_.answerDeferred() ||
           waitForSocket(connection_.fd(), POLLOUT, Clock::now() + limits_.stallTime);
}

// Returns the count of bytes read, 0 when the client closed TLS properly, and -1 for everything
// else. A held head goes out first, since the client may be waiting for it.
ssize_t TlsStream::read(char* ptr, size_t size) {
    if (!flush()) {
        return -1;
    }
    const bool inHeaders = connection_.phase() != ConnectionPhase::Body;
    if (inHeaders) {
        if (connection_.requestBytes() >= limits_.headerBytes) {
            connection_.noteProblem(431, "request line and headers larger than " +
                                             std::to_string(limits_.headerBytes) + " bytes");
            return -1;
        }
        // Cuts the read to what the header limit leaves: with a limit of 8192 and 8000 bytes
        // counted, a read of 4096 asks for 192. The check above keeps the subtraction from
        // wrapping.
        size = std::min(size, limits_.headerBytes - connection_.requestBytes());
    }
    size = std::min<size_t>(size, INT_MAX);
    for (;;) {
        const int result = SSL_read(ssl_, ptr, static_cast<int>(size));
        if (result > 0) {
            if (inHeaders) {
                connection_.noteRequestBytes(ptr, static_cast<size_t>(result));
            } else if (std::optional<std::string> problem =
                           connection_.checkBodyBytes(std::string_view(ptr, static_cast<size_t>(result)))) {
                // httplib never sees bytes a strict server refuses.
                connection_.noteProblem(400, std::move(*problem));
                return -1;
            }
            return result;
        }
        if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        if (!retryable(ssl_, result)) {
            return -1;
        }
        if (!waitAsAsked(ssl_, connection_.fd(), result, readDeadline())) {
            noteTimeout();
            return -1;
        }
    }
}

ssize_t TlsStream::write(const char* ptr, size_t size) {
    // Checked before deferral, so a dropped connection fails the write even when its answer was
    // being kept.
    if (connection_.dropped()) {
        return -1;
    }
    if (connection_.answerDeferred()) {
        connection_.keepAnswerBytes(ptr, size);
        return static_cast<ssize_t>(size);
    }
    const std::string_view bytes(ptr, size);
    // httplib writes an answer's head and its body apart: the head waits for the body, so that
    // both go out in one record and one segment rather than waking the client twice.
    if (heldHead_.empty() && bytes.size() <= maxHeldHead && bytes.ends_with("\r\n\r\n")) {
        heldHead_.assign(bytes);
        return static_cast<ssize_t>(size);
    }
    // The head was already reported as written, so only this piece's size is returned: a held head
    // of 200 bytes and a body of 50 send 250 and return 50.
    if (!heldHead_.empty()) {
        heldHead_.append(bytes);
        const bool written = writeNow(heldHead_);
        heldHead_.clear();
        return written ? static_cast<ssize_t>(size) : -1;
    }
    return writeNow(bytes) ? static_cast<ssize_t>(size) : -1;
}

// An answer without a body needs this call, directly or through the next read, or its head stays
// held. The head is cleared even on failure and is not sent twice.
bool TlsStream::flush() {
    if (heldHead_.empty()) {
        return true;
    }
    const bool written = writeNow(heldHead_);
    heldHead_.clear();
    return written;
}

// Each wait gets a fresh stall time, so a slow client that keeps taking bytes is not cut off; one
// that takes none for that long is.
bool TlsStream::writeNow(std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const int piece = static_cast<int>(std::min<size_t>(bytes.size() - written, INT_MAX));
        const int result = SSL_write(ssl_, bytes.data() + written, piece);
        if (result > 0) {
            written += static_cast<size_t>(result);
            continue;
        }
        // A retry repeats the same buffer and length, as OpenSSL requires.
        if (!waitAsAsked(ssl_, connection_.fd(), result, Clock::now() + limits_.stallTime)) {
            return false;
        }
    }
    return true;
}

void TlsStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = connection_.peer();
    port = connection_.peerPort();
}

void TlsStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(connection_.fd(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        addressOf(address, ip, port);
    }
}

// For a body the time starts anew with each wait. Before that the connection's deadline applies,
// so headers trickling in byte by byte gain no time.
Clock::time_point TlsStream::readDeadline() const {
    if (connection_.phase() == ConnectionPhase::Body) {
        return Clock::now() + limits_.stallTime;
    }
    return connection_.deadline();
}

// Splits on the same phase as readDeadline, so the message names the limit that ran out.
void TlsStream::noteTimeout() const {
    if (connection_.phase() == ConnectionPhase::Body) {
        connection_.noteProblem(408,
                                "no data for " + durationText(limits_.stallTime) + " while reading the body");
    } else {
        connection_.noteProblem(408, "request line and headers not complete within " +
                                         durationText(limits_.headerTime));
    }
}

} // namespace gatewaysim
