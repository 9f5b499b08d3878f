#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <openssl/ssl.h>

#include "Connection.h"

namespace gatewaysim {

/// The address and port at the other end of a connected socket.
void socketPeer(int fd, std::string& ip, int& port);

/// Waits until `fd` is ready for `events` (poll flags) or `deadline` passes; false on timeout.
[[nodiscard]] bool waitForSocket(int fd, short events, Clock::time_point deadline);

/// How far a go at the server side of the TLS handshake got.
enum class TlsAcceptStep : std::uint8_t { Done, WantsBytes, Failed };

/// Calls `finished` as soon as the client's last handshake message has arrived, before the server's
/// session tickets go out (the client may send its request as soon as it has them); until
/// unwatchClientFinished. `finished` must outlive the handshake.
void watchClientFinished(SSL* ssl, const std::function<void()>& finished);
void unwatchClientFinished(SSL* ssl);

/// The server side of the TLS handshake on a non-blocking socket, as far as the client's bytes
/// that have arrived allow: WantsBytes when it waits for more of them, which the caller waits for.
/// Writing is waited for here, within the connection's deadline. `helloAnswered` is called once the
/// client's hello has arrived whole and been answered; `answered` remembers it between goes.
[[nodiscard]] TlsAcceptStep stepTlsAccept(SSL* ssl, Connection& connection, bool& answered,
                                          const std::function<void()>& helloAnswered);

/// httplib's view of one TLS connection on a non-blocking socket. Every wait is bounded: by the
/// connection's deadline while the request line and headers arrive, by the stall time for a body
/// and for an answer. The request line and headers together are also bounded in size.
class TlsStream final : public httplib::Stream {
public:
    TlsStream(SSL* ssl, Connection& connection, const ServerLimits& limits);

    /// Whether bytes of the next request (or the client's close) arrive within `time`.
    [[nodiscard]] bool requestWithin(std::chrono::microseconds time) const;

    [[nodiscard]] bool is_readable() const override;
    [[nodiscard]] bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    [[nodiscard]] socket_t socket() const override { return connection_.fd(); }
    /// Writes out an answer's head that waits for its body; false when it could not be written.
    bool flush();

private:
    [[nodiscard]] bool writeNow(std::string_view bytes);
    [[nodiscard]] Clock::time_point readDeadline() const;
    void noteTimeout() const;

    SSL* ssl_;
    Connection& connection_;
    const ServerLimits& limits_;
    std::string heldHead_;
};

} // namespace gatewaysim
