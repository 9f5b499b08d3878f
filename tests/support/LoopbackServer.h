#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

/// Whether an HTTPS server asks the client for a certificate.
enum class ClientCertificates { NotAsked, Optional, Required };

/// Certificate, key and client-certificate policy of an HTTPS server.
struct TlsSettings {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    ClientCertificates clientCertificates = ClientCertificates::NotAsked;
    std::filesystem::path clientCaFile; // CA that client certificates must chain to
};

/// A real HTTP or HTTPS server on 127.0.0.1 and a free port, served from a thread of the
/// test process. Install handlers on routes() before start(); stop() (or the destructor)
/// ends it. Handlers that block must be released before the server stops.
class LoopbackServer final {
public:
    LoopbackServer();                                // plain HTTP
    explicit LoopbackServer(const TlsSettings& tls); // HTTPS
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] httplib::Server& routes() { return *server_; }
    void start();
    void stop();

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] bool secure() const { return secure_; }
    /// "http://127.0.0.1:<port>" + path (or https).
    [[nodiscard]] std::string url(std::string_view path = "/") const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool secure_ = false;
};

/// A port on 127.0.0.1 where nobody listens (bound once, then released).
[[nodiscard]] int unusedLoopbackPort();

/// Lets a test hold a server handler until the test opens it (or the handler gives up).
class Gate final {
public:
    void open();
    /// Waits until opened; false if the limit passed first.
    bool waitOpen(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool isOpen_ = false;
};
