/*
 * Keeps the state of one client connection across its requests: the head as received, the
 * chunked-body check, a held-back answer and the first problem noted. Entering the Headers phase
 * starts a request afresh, while closing and eviction outlast it. For a deferred answer,
 * takeDeferredAnswer() ends the deferral and hands over the bytes; deferredAnswerWritten() then
 * runs the waiting action.
 */
#include "Connection.h"

#include <algorithm>
#include <utility>

namespace gatewaysim {

Connection::Connection(int fd, std::string peer, int peerPort)
    : fd_(fd), peer_(std::move(peer)), peerPort_(peerPort) {}

std::string_view Connection::methodAsSent() const {
    const std::string_view start(head_);
    // Without a separator find_first_of gives npos, which min turns into the whole head. The view
    // points into head_, so it must not outlive a change to it.
    return start.substr(0, std::min(start.find_first_of(" \r\n"), start.size()));
}

std::optional<std::string> Connection::checkBodyBytes(std::string_view bytes) {
    return chunkCheck_ ? chunkCheck_->feed(bytes) : std::nullopt;
}

void Connection::closeAfterAnswer(const httplib::Request& request) {
    closing_ = true;
    // httplib writes Connection: close rather than Keep-Alive when the request asked for it. The
    // request is httplib's own non-const object, handed to handlers as const.
    httplib::Headers& headers = const_cast<httplib::Request&>(request).headers;
    // Headers is a multimap: emplace alone would leave the client's own value beside "close".
    headers.erase("Connection");
    headers.emplace("Connection", "close");
}

std::string Connection::takeDeferredAnswer() {
    answerDue_.reset();
    return std::exchange(deferredAnswer_, {});
}

void Connection::whenAnswered(std::function<void()> action) {
    if (answerDeferred()) {
        whenAnswered_ = std::move(action);
    } else {
        action();
    }
}

void Connection::deferredAnswerWritten() {
    // Emptied before it runs, so a second call finds no action.
    if (const std::function<void()> action = std::exchange(whenAnswered_, nullptr)) {
        action();
    }
}

void Connection::enter(ConnectionPhase phase, Clock::time_point deadline) {
    if (phase == ConnectionPhase::Headers) {
        head_.clear();
        chunkCheck_.reset();
        requestBytes_ = 0;
        answered_ = false;
        dropped_ = false;
        answerDue_.reset();
        deferredAnswer_.clear();
        whenAnswered_ = nullptr;
        problemStatus_ = 0;
        problem_.clear();
    }
    phase_ = phase;
    deadline_ = deadline;
}

void Connection::noteRequestBytes(const char* data, size_t length) {
    requestBytes_ += length;
    head_.append(data, length);
}

void Connection::noteAnswered(bool closesConnection) {
    answered_ = true;
    closing_ = closing_ || closesConnection;
}

void Connection::noteProblem(int status, std::string why) {
    if (problemStatus_ == 0) {
        problemStatus_ = status;
        problem_ = std::move(why);
    }
}

int Connection::problemStatus() const {
    // A noted problem outranks eviction: 400 stays 400, while 0 becomes 503 once evicted.
    return problemStatus_ == 0 && evicted_ ? 503 : problemStatus_;
}

std::string Connection::problem() const {
    return problemStatus_ == 0 && evicted_ ? "closed to make room for other connections" : problem_;
}

} // namespace gatewaysim
