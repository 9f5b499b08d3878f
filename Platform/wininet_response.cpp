// Reading a response: status lines, header blocks, and the body as its framing cuts it.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/textcase.h"
#include "Platform/wininet_internal.h"

using namespace wininet_detail;

namespace {

/// Ends the transfer from inside a libcurl callback for a reason of this layer's own.
std::size_t refuse(Request& r, DWORD code) {
    r.refusal = code;
    return 0;
}

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

namespace wininet_detail {

/// The status code of a status line ("HTTP/1.1 200 OK"), or nothing if the line is not one:
/// "HTTP/", a digit, ".", a digit, a blank, three digits, then a blank or the line's end.
std::optional<int> statusOf(std::string_view line) {
    line = trim(line);
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !isDigit(line[5]) || line[6] != '.' ||
        !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
        !isDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
        return std::nullopt;
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

/// The final response's block is complete. A body framed by its length is cut there by this
/// layer (libcurl is told to ignore lengths, so that a length that is no number still leaves
/// the block to read); one that is chunked or runs to the connection's end is read as libcurl
/// reads it. A length that is no number leaves no body that could be told apart from what
/// follows, so none is read.
void takeFinalResponse(Request& r) {
    r.finalResponseBlock = r.responseBlock;
    r.headersDone = true;
    const BodyFraming framing = responseFraming(r.finalResponseBlock, r.responseStatus, hopVerb(r) == "HEAD");
    r.chunkedBody = framing.kind == BodyFraming::Chunked;
    if (framing.kind != BodyFraming::Length && framing.kind != BodyFraming::NotANumber)
        return;
    r.bodyLength = framing.kind == BodyFraming::Length ? framing.length : 0;
    r.bodyComplete = *r.bodyLength == 0;
}

} // namespace wininet_detail

namespace {

/// A header block has ended: an interim response, a redirect libcurl follows, or the final one.
bool onResponseBlockEnd(Request& r) {
    r.reportRequestSent();
    auto received = static_cast<DWORD>(r.responseBlock.size());
    if (!r.notifySafely(INTERNET_STATUS_RESPONSE_RECEIVED, &received, sizeof received))
        return false;
    if (r.responseStatus < 200) {
        // A server that only ever says "not yet" would hold the request for good.
        if (++r.interimBlocks > kMaxInterimBlocks) {
            r.refusal = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            return false;
        }
        return r.notifySafely(INTERNET_STATUS_INTERMEDIATE_RESPONSE, &received, sizeof received);
    }
    const BodyFraming framing = responseFraming(r.responseBlock, r.responseStatus, hopVerb(r) == "HEAD");
    // Lengths that disagree, or that no body can have, make the answer unreadable: a sound
    // client neither reads nor follows it.
    if (framing.kind == BodyFraming::Invalid) {
        r.refusal = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return false;
    }
    if (const std::optional<bool> goesOn = takeRedirect(r, framing))
        return *goesOn;
    takeFinalResponse(r);
    return true;
}

} // namespace

namespace wininet_detail {

std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* userdata) {
    auto* r = static_cast<Request*>(userdata);
    const std::size_t length = size * count;
    const std::string_view line(buffer, length);
    r->touch();
    // Header blocks and trailers are held back to a bound, whatever the server sends.
    r->blockBytes += length;
    if (r->blockBytes > kHeaderBlockLimit)
        return refuse(*r, ERROR_HTTP_INVALID_SERVER_RESPONSE);
    if (r->headersDone)
        return length; // trailers of a chunked body: counted, not kept
    if (r->atBlockStart) {
        const auto status = statusOf(line);
        if (!status)
            return refuse(*r, ERROR_HTTP_INVALID_SERVER_RESPONSE);
        r->atBlockStart = false;
        r->responseBlock.assign(line);
        r->responseStatus = *status;
        r->responseHasLocation = false;
        r->responseLocation.clear();
        return length;
    }
    r->responseBlock.append(line);
    if (trim(line).empty()) {
        r->atBlockStart = true;
        r->blockBytes = 0;
        return onResponseBlockEnd(*r) ? length : 0;
    }
    if (startsWithIgnoreCase(line, "Location:")) {
        r->responseLocation = std::string(trim(line.substr(9)));
        r->responseHasLocation = !r->responseLocation.empty();
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* r = static_cast<Request*>(userdata);
    const std::size_t length = size * count;
    r->touch();
    if (!r->headersDone) // a response libcurl did not follow after all
        takeFinalResponse(*r);
    if (r->bodyComplete)
        return length; // bytes past the body's length are no part of it
    if (r->buffered() > 0 && r->buffered() + length > INTERNET_BODY_WINDOW_BYTES) {
        r->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (r->window.capacity() == 0)
        r->window.reserve(INTERNET_BODY_WINDOW_BYTES + kCurlBufferBytes);
    if (r->windowPos > 0) {
        r->window.erase(r->window.begin(), r->window.begin() + static_cast<std::ptrdiff_t>(r->windowPos));
        r->windowPos = 0;
    }
    std::size_t taken = length;
    if (r->bodyLength)
        taken = static_cast<std::size_t>(
            std::min(static_cast<curl_off_t>(length), *r->bodyLength - r->bodyBytesIn));
    r->window.insert(r->window.end(), data, data + taken);
    r->bodyBytesIn += static_cast<curl_off_t>(taken);
    r->bodyComplete = r->bodyLength && r->bodyBytesIn == *r->bodyLength;
    return length;
}

} // namespace wininet_detail
