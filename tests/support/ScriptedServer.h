#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "Platform/uniquefd.h"

/// One thing a scripted server does on a connection.
struct ScriptStep {
    enum class Kind {
        Send,               // write bytes, `repeat` times over
        ReadRequest,        // read one request: its header block and a Content-Length body
        Pause,              // wait, doing nothing (the test's end cuts it short)
        Close,              // orderly close (TLS: close_notify first)
        CloseWithoutNotify, // close the socket without a TLS close_notify
        Reset,              // abort the connection: the peer sees a reset
        StartTls,           // the TLS handshake, here rather than at once (a proxy's tunnel)
        AskForCertificate,  // TLS 1.2: renegotiate, asking the client for a certificate
    };
    Kind kind = Kind::Close;
    std::string bytes;
    std::size_t repeat = 1;
    std::chrono::milliseconds pause{0};
};

/// The steps one connection plays, in order. A script that ends without closing closes orderly.
using ConnectionScript = std::vector<ScriptStep>;

namespace script {
[[nodiscard]] ScriptStep send(std::string bytes, std::size_t repeat = 1);
[[nodiscard]] ScriptStep readRequest();
[[nodiscard]] ScriptStep pause(std::chrono::milliseconds length);
/// Waits until the server is stopped: a server that takes the request and never answers.
[[nodiscard]] ScriptStep hang();
[[nodiscard]] ScriptStep close();
[[nodiscard]] ScriptStep closeWithoutNotify();
[[nodiscard]] ScriptStep reset();
/// A TLS server whose script has this step shakes hands here, after the plain steps before it.
[[nodiscard]] ScriptStep startTls();
/// Asks the client for a certificate in a renegotiation and reads until it is over; the
/// connection ends when the client breaks it off.
[[nodiscard]] ScriptStep askForCertificate();
} // namespace script

/// How a TLS scripted server listens and shakes hands, beyond its certificate.
struct ScriptedTlsOptions {
    bool ipv6Loopback = false; ///< listen on ::1 rather than 127.0.0.1
    int maxVersion = 0;        ///< the highest TLS version offered (TLS1_2_VERSION...); 0: any
};

/// A raw TCP (or TLS) server on 127.0.0.1 and a free port that misbehaves to order: the n-th
/// connection it accepts plays scripts[n] (the last script again for any further one). Each
/// connection runs on its own thread; stop() (or the destructor) ends every one of them.
/// A write the client no longer takes ends that connection's script quietly.
class ScriptedServer final {
public:
    explicit ScriptedServer(std::vector<ConnectionScript> scripts);
    /// Plain TCP on the given port; throws std::runtime_error if it is taken.
    ScriptedServer(std::vector<ConnectionScript> scripts, int port);
    /// TLS with this certificate chain and key.
    ScriptedServer(std::vector<ConnectionScript> scripts, const std::filesystem::path& certFile,
                   const std::filesystem::path& keyFile);
    /// TLS as above, listening and shaking hands as `options` say; throws std::runtime_error
    /// when it cannot listen there (no IPv6 loopback on this machine).
    ScriptedServer(std::vector<ConnectionScript> scripts, const std::filesystem::path& certFile,
                   const std::filesystem::path& keyFile, const ScriptedTlsOptions& options);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    void stop();

    [[nodiscard]] int port() const { return port_; }
    /// "http://127.0.0.1:<port>" + path (https for TLS, "[::1]" on IPv6).
    [[nodiscard]] std::string url(std::string_view path = "/") const;

    [[nodiscard]] int connections();
    /// TLS handshakes that resumed an earlier session instead of checking the certificate.
    [[nodiscard]] int resumedHandshakes();
    /// Every request read so far, header block and body as they came.
    [[nodiscard]] std::vector<std::string> requests();

private:
    struct Connection;

    void listen(int port = 0);
    void acceptLoop();
    void play(Connection& connection, const ConnectionScript& steps);
    bool startTls(Connection& connection);
    bool askForCertificate(Connection& connection);
    bool sendAll(Connection& connection, std::string_view bytes);
    bool readRequest(Connection& connection);
    long receive(Connection& connection, char* buffer, std::size_t size);
    void pauseFor(std::chrono::milliseconds length);

    std::vector<ConnectionScript> scripts_;
    SSL_CTX* tls_ = nullptr;
    bool ipv6_ = false;
    UniqueFd listener_;
    int port_ = 0;
    std::thread acceptor_;

    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<int> openSockets_; // shut down on stop so that blocked reads and writes return
    std::vector<std::thread> workers_;
    int connections_ = 0;
    int resumedHandshakes_ = 0;
    std::vector<std::string> requests_;
};
