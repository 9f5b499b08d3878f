/*
 * Serves HTTP or HTTPS from a thread of the test process. The constructor chooses the kind of
 * server and, for HTTPS, runs setUpTls over the new context; start() binds a port and hands the
 * loop to thread_, and stop() ends the loop and joins. Handlers therefore run off the test's own
 * thread, and Gate is the meeting point between the two.
 */
#include "LoopbackServer.h"

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace {

// A false return makes the server invalid, which the HTTPS constructor turns into an exception.
bool setUpTls(SSL_CTX& ctx, const TlsSettings& tls) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, tls.certFile.c_str()) != 1)
        return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    if (tls.clientCertificates == ClientCertificates::NotAsked) {
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    if (SSL_CTX_load_verify_locations(&ctx, tls.clientCaFile.c_str(), nullptr) != 1)
        return false;
    // The locations loaded above decide which certificates are accepted; this list only names the
    // CAs in the request sent to the client. The context takes ownership of it.
    SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(tls.clientCaFile.c_str()));
    int mode = SSL_VERIFY_PEER;
    // With SSL_VERIFY_PEER alone a client may send no certificate, but one that it does send must
    // still verify.
    if (tls.clientCertificates == ClientCertificates::Required)
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(&ctx, mode, nullptr);
    return true;
}

} // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const TlsSettings& tls)
    : server_(std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) { return setUpTls(ctx, tls); })),
      secure_(true) {
    if (!server_->is_valid())
        throw std::runtime_error("LoopbackServer: TLS set-up failed for " + tls.certFile.string());
}

LoopbackServer::~LoopbackServer() {
    stop();
}

void LoopbackServer::start() {
    if (thread_.joinable())
        return;
    server_->set_keep_alive_timeout(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("LoopbackServer: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket already listens; wait only so that stop() cannot come before the loop runs.
    while (!server_->is_running())
        std::this_thread::yield();
}

void LoopbackServer::stop() {
    if (!thread_.joinable())
        return;
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
    return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

int unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("unusedLoopbackPort: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    // Port 0 lets the kernel choose, so getsockname has to read the number back before the socket
    // is closed.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    ::close(fd);
    if (!ok)
        throw std::runtime_error("unusedLoopbackPort: bind");
    return ntohs(addr.sin_port);
}

void Gate::open() {
    {
        // Set under the mutex so that a waiter between its check and its sleep cannot miss the
        // notification.
        std::lock_guard lock(mutex_);
        isOpen_ = true;
    }
    opened_.notify_all();
}

bool Gate::waitOpen(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return isOpen_; });
}
