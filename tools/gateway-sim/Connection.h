#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "HttpSyntax.h"

namespace gatewaysim {

using Clock = std::chrono::steady_clock;

/// What one connection may cost the server, whatever its client does.
struct ServerLimits {
    /// The whole TLS handshake.
    std::chrono::milliseconds handshakeTime{5000};
    /// The request line and headers: from the handshake for the first request, from the first
    /// byte for later ones.
    std::chrono::milliseconds headerTime{5000};
    /// A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idleTime{5000};
    /// The longest pause while a body is read or an answer is written.
    std::chrono::milliseconds stallTime{5000};
    /// Threads that serve connections with work to do (a handshake, a request). A connection that
    /// waits for its client, or for the time of a delayed answer, holds none.
    size_t workers = 64;
    /// Connections open at once. Beyond it the one that has waited longest among those still in
    /// their TLS handshake, idle between requests or closing is closed to make room; one inside a
    /// request is never closed for a newcomer, and without such a connection the newcomer is closed.
    size_t maxConnections = 4096;
    /// TLS handshakes under way from one address; a new one beyond it closes that address's oldest.
    size_t handshakesPerPeer = 1024;
    // As many as common servers allow, so that a busy client seldom pays for a new handshake.
    size_t requestsPerConnection = 1000;
    /// Request line and headers together.
    size_t headerBytes = size_t{64} * 1024;
};

/// What a connection is doing; decides which deadline holds for its reads, and whether the
/// connection may be closed to make room for another. HelloAnswered is the rest of the handshake
/// once the client's hello has arrived whole; Headers covers the wait for the first request after
/// the handshake.
enum class ConnectionPhase : std::uint8_t { Handshake, HelloAnswered, Idle, Headers, Body, Closing };

/// Whether a connection in `phase` gives way to a newcomer: it has not finished its handshake, waits
/// for another request after one was answered, or is done.
[[nodiscard]] constexpr bool givesWay(ConnectionPhase phase) {
    return phase == ConnectionPhase::Handshake || phase == ConnectionPhase::HelloAnswered ||
           phase == ConnectionPhase::Idle || phase == ConnectionPhase::Closing;
}

/// Whether a connection in `phase` has not finished its TLS handshake.
[[nodiscard]] constexpr bool inHandshake(ConnectionPhase phase) {
    return phase == ConnectionPhase::Handshake || phase == ConnectionPhase::HelloAnswered;
}

/// Among those that give way, a handshake under way goes last: a client that sent its whole hello
/// is most likely one that means to send a request.
[[nodiscard]] constexpr bool givesWayFirst(ConnectionPhase phase) {
    return givesWay(phase) && phase != ConnectionPhase::HelloAnswered;
}

/// One client connection, as the server's handlers and logger see it. Lives on the thread that
/// serves it; only phase() and markEvicted() come from other threads.
class Connection final {
public:
    Connection(int fd, std::string peer, int peerPort);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& peer() const { return peer_; }
    [[nodiscard]] int peerPort() const { return peerPort_; }

    /// The current request's line and headers as they arrived (httplib reads them a byte at a time,
    /// so nothing of the body is among them).
    [[nodiscard]] const std::string& head() const { return head_; }
    /// The first word of head(): the method as sent, also when the request could not be parsed.
    [[nodiscard]] std::string_view methodAsSent() const;
    /// From now on the body read is checked as a chunked body.
    void expectChunkedBody() { chunkCheck_.emplace(); }
    /// The problem with the body bytes read so far, if any; checked only for a chunked body.
    [[nodiscard]] std::optional<std::string> checkBodyBytes(std::string_view bytes);
    /// True once the current request's line and headers were parsed.
    [[nodiscard]] bool headersRead() const { return phase_ == ConnectionPhase::Body; }

    /// Ends the connection once the current answer is written; the answer says Connection: close.
    /// For an answer given before the request body was read, or to a request that could not be
    /// parsed: nothing after it on this connection is read as a request.
    void closeAfterAnswer(const httplib::Request& request);
    [[nodiscard]] bool closing() const { return closing_; }
    /// Closes the connection once the request is read, answering nothing: the answer is not written.
    void dropWithoutAnswer() { dropped_ = true; }
    [[nodiscard]] bool dropped() const { return dropped_; }

    /// Holds the current answer back for `delay`: what is written of it meanwhile is kept, to go
    /// out once the time has come, and the thread that serves the connection serves others meanwhile.
    void deferAnswer(std::chrono::milliseconds delay) { answerDue_ = Clock::now() + delay; }
    [[nodiscard]] bool answerDeferred() const { return answerDue_.has_value(); }
    [[nodiscard]] Clock::time_point answerDue() const { return answerDue_.value_or(Clock::now()); }
    void keepAnswerBytes(const char* data, size_t length) { deferredAnswer_.append(data, length); }
    /// The bytes of the deferred answer; from now on the answer is no longer deferred.
    [[nodiscard]] std::string takeDeferredAnswer();
    /// Runs `action` once the answer has gone out: at once, unless the answer is deferred.
    void whenAnswered(std::function<void()> action);
    /// The deferred answer has gone out (or could not): runs what waited for it.
    void deferredAnswerWritten();

    // Kept by the server and its stream.
    void enter(ConnectionPhase phase, Clock::time_point deadline);
    [[nodiscard]] ConnectionPhase phase() const { return phase_; }
    [[nodiscard]] Clock::time_point deadline() const { return deadline_; }
    void noteRequestBytes(const char* data, size_t length);
    [[nodiscard]] size_t requestBytes() const { return requestBytes_; }
    void noteAnswered(bool closesConnection);
    [[nodiscard]] bool answered() const { return answered_; }
    /// What went wrong with the current request, as an HTTP status and a reason; the first note holds.
    void noteProblem(int status, std::string why);
    /// 0 when nothing went wrong; 503 when the connection was closed to make room for others.
    [[nodiscard]] int problemStatus() const;
    [[nodiscard]] std::string problem() const;
    void markEvicted() { evicted_ = true; }

private:
    const int fd_;
    const std::string peer_;
    const int peerPort_;
    // Written by the serving thread under the connection table's lock, read by others under it.
    std::atomic<ConnectionPhase> phase_{ConnectionPhase::Handshake};
    Clock::time_point deadline_{};
    std::string head_;
    std::optional<ChunkedBodyCheck> chunkCheck_;
    size_t requestBytes_ = 0;
    bool answered_ = false;
    bool closing_ = false;
    bool dropped_ = false;
    std::optional<Clock::time_point> answerDue_;
    std::string deferredAnswer_;
    std::function<void()> whenAnswered_;
    int problemStatus_ = 0;
    std::string problem_;
    std::atomic<bool> evicted_{false};
};

} // namespace gatewaysim
