#include "Library/unLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Library/unErrors.h"
#include "Platform/fileio.h"
#include "Platform/uniquefd.h"

namespace {

constexpr std::string_view AuthStartTag = "<m2m:auth";
constexpr std::string_view AuthEndTagName = "</m2m:auth";
constexpr std::string_view LineEnd = "\r\n";
constexpr std::chrono::milliseconds lockRetryPause{10};

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool endsAuthTagName(char c) {
    return isXmlSpace(c) || c == '>' || c == '/';
}

// Markup that holds no elements: what lies inside is text to a parser, whatever it looks like.
struct TOpaqueMarkup {
    std::string_view open;
    std::string_view close;
};
constexpr TOpaqueMarkup OpaqueMarkups[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};

// Where scanning goes on if a comment, CDATA section or processing instruction begins at `at`:
// after its end. npos if none begins there. One that never ends is no markup: the text is not
// well-formed, and reading on into it masks more rather than less.
size_t afterOpaqueMarkup(std::string_view text, size_t at) {
    for (const TOpaqueMarkup& markup : OpaqueMarkups) {
        if (text.substr(at, markup.open.size()) != markup.open)
            continue;
        const size_t close = text.find(markup.close, at + markup.open.size());
        return close == std::string_view::npos ? std::string_view::npos : close + markup.close.size();
    }
    return std::string_view::npos;
}

bool isAuthStartTag(std::string_view text, size_t at) {
    const size_t afterName = at + AuthStartTag.size();
    return text.substr(at, AuthStartTag.size()) == AuthStartTag && afterName < text.size() &&
           endsAuthTagName(text[afterName]);
}

// The length of the end tag at `at` ("</m2m:auth", blanks, ">"), or 0 if there is none.
size_t authEndTagLength(std::string_view text, size_t at) {
    if (text.substr(at, AuthEndTagName.size()) != AuthEndTagName)
        return 0;
    size_t after = at + AuthEndTagName.size();
    while (after < text.size() && isXmlSpace(text[after]))
        ++after;
    return after < text.size() && text[after] == '>' ? after + 1 - at : 0;
}

// The '>' that ends the start tag whose name ends at `from`. As in XML, a quoted attribute
// value may hold '>' or "/>", but never '<'; and a line end there is taken as a quote left
// open. An unclosed quote ends nothing, so then the first '>' counts: that masks more.
size_t startTagEnd(std::string_view text, size_t from) {
    for (size_t at = from; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '>')
            return at;
        if (c == '"' || c == '\'') {
            const size_t quoteEnd = text.find_first_of(std::string{c, '<', '\r', '\n'}, at + 1);
            if (quoteEnd == std::string_view::npos || text[quoteEnd] != c)
                return text.find('>', from);
            at = quoteEnd;
        }
    }
    return std::string_view::npos;
}

// Where the value that begins at `from` ends: before the end tag that closes its element,
// counting the m2m:auth elements nested in it. Without one, the text is not well-formed and
// the value runs to the end of the line.
size_t authValueEnd(std::string_view text, size_t from) {
    int depth = 1;
    for (size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
        if (const size_t after = afterOpaqueMarkup(text, at); after != std::string_view::npos) {
            at = after - 1;
        } else if (authEndTagLength(text, at) != 0) {
            if (--depth == 0)
                return at;
        } else if (isAuthStartTag(text, at)) {
            const size_t close = startTagEnd(text, at + AuthStartTag.size());
            if (close == std::string_view::npos)
                break;
            if (text[close - 1] != '/')
                ++depth;
            at = close;
        }
    }
    return std::min(text.find_first_of("\r\n", from), text.size());
}

struct TAuthValue {
    size_t start;
    size_t end;
};

// The next m2m:auth value (possibly empty) from `from` on, found in markup only.
std::optional<TAuthValue> nextAuthValue(std::string_view text, size_t from) {
    for (size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
        if (const size_t after = afterOpaqueMarkup(text, at); after != std::string_view::npos) {
            at = after - 1;
            continue;
        }
        if (!isAuthStartTag(text, at))
            continue;
        const size_t close = startTagEnd(text, at + AuthStartTag.size());
        if (close == std::string_view::npos)
            return std::nullopt;
        if (text[close - 1] == '/') { // an element without content
            at = close;
            continue;
        }
        return TAuthValue{close + 1, authValueEnd(text, close + 1)};
    }
    return std::nullopt;
}

[[noreturn]] void throwIoError(const char* what, const std::string& fileName, int errorCode) {
    throw EInOutError(std::string(what) + " " + fileName + ": " + std::strerror(errorCode) + " (errno " +
                          std::to_string(errorCode) + ")",
                      errorCode);
}

UniqueFd openForAppend(const std::string& fileName) {
    // O_APPEND: every write lands at the end, also after another program's record. The log
    // holds whole exchanges, so a new one is private to the user.
    UniqueFd fd(::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        throwIoError("Cannot open", fileName, errno);
    return fd;
}

// The log file, open and locked; closed on every path that does not close it itself.
class TLogFile final {
public:
    TLogFile(const std::string& fileName, std::chrono::milliseconds lockWait)
        : FileName(fileName), Fd(openForAppend(fileName)) {
        // Another copy of the program writing a record right now fails this one at once, as a
        // sharing violation would (waiting would block the window), unless the caller may wait.
        const auto giveUp = std::chrono::steady_clock::now() + lockWait;
        while (::flock(Fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= giveUp)
                throwIoError("Cannot lock", FileName, error);
            std::this_thread::sleep_for(lockRetryPause);
        }
    }

    void write(std::string_view bytes) {
        if (!writeAll(Fd.get(), bytes))
            throwIoError("Cannot write to", FileName, errno);
    }

    void close() {
        if (::close(Fd.release()) != 0)
            throwIoError("Cannot close", FileName, errno);
    }

private:
    std::string FileName;
    UniqueFd Fd;
};

} // namespace

void forEachMaskedPiece(std::string_view text, const std::function<void(std::string_view)>& sink) {
    size_t copied = 0; // text before this position has gone to the sink
    for (auto value = nextAuthValue(text, 0); value; value = nextAuthValue(text, value->end)) {
        if (value->end == value->start)
            continue;
        sink(text.substr(copied, value->start - copied));
        sink(MaskedValue);
        copied = value->end;
    }
    if (copied < text.size())
        sink(text.substr(copied));
}

std::string maskAuthValues(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    forEachMaskedPiece(text, [&result](std::string_view piece) { result.append(piece); });
    return result;
}

void openLogFile(const std::string& fileName) {
    UniqueFd fd = openForAppend(fileName);
    if (::close(fd.release()) != 0)
        throwIoError("Cannot close", fileName, errno);
}

void appendLogRecord(const std::string& fileName, const std::string& title, std::string_view text,
                     std::chrono::milliseconds lockWait) {
    TLogFile file(fileName, lockWait);
    std::string head;
    head.reserve(2 * LogSeparator.size() + title.size() + 3 * LineEnd.size());
    head.append(LogSeparator)
        .append(LineEnd)
        .append(title)
        .append(LineEnd)
        .append(LogSeparator)
        .append(LineEnd);
    file.write(head);
    forEachMaskedPiece(text, [&file](std::string_view piece) { file.write(piece); });
    file.write(LineEnd);
    // Writes go straight to the descriptor, so nothing is left to flush before the close.
    file.close();
}
