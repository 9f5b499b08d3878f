#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "Platform/opensslptr.h"
#include "Platform/uniquefd.h"

/// A client for hostile and broken-client tests against a TLS server on 127.0.0.1: the test
/// decides every byte, may stop short of the handshake or of a request, and sees exactly what the
/// server answers and whether it closed the connection. The server's certificate is not checked.
class TRawTlsClient final {
public:
    /// Connects (TCP only); throws std::runtime_error when nobody listens.
    explicit TRawTlsClient(int port);
    TRawTlsClient(const TRawTlsClient&) = delete;
    TRawTlsClient& operator=(const TRawTlsClient&) = delete;
    ~TRawTlsClient();

    /// Bytes on the bare TCP connection, e.g. part of a handshake; false when the server has gone.
    bool sendPlain(std::string_view bytes);
    /// Completes the TLS handshake; false when the server refused it or closed the connection.
    [[nodiscard]] bool handshake(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Waits until the server has finished its side of the handshake too (its first TLS 1.3
    /// session ticket has arrived): the client's side ends one message earlier. False when the
    /// server sent application data or closed the connection first, or after `limit`.
    [[nodiscard]] bool awaitServerHandshake(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Bytes over TLS; false once the server has closed the connection (or after `limit`).
    bool send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Everything the server sends until it closes the connection or `limit` passes; over TLS
    /// after a handshake, on the bare connection before one.
    [[nodiscard]] std::string receiveUntilClosed(std::chrono::milliseconds limit);
    /// Whether receiveUntilClosed saw the server close the connection.
    [[nodiscard]] bool closedByServer() const { return closed_; }

private:
    UniqueFd socket_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
    SslPtr ssl_;
    bool closed_ = false;
    bool ticketArrived_ = false;
};
