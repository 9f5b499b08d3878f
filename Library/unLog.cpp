#include "Library/unLog.h"

#include <cerrno>
#include <cstring>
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

// The '>' that ends the start tag whose name ends at `from`. As in XML, a quoted attribute
// value may hold '>' or "/>". An unclosed quote ends nothing, so then the first '>' counts,
// which masks rather more than less.
size_t startTagEnd(std::string_view text, size_t from) {
    for (size_t at = from; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '>')
            return at;
        if (c == '"' || c == '\'') {
            const size_t quoteEnd = text.find(c, at + 1);
            if (quoteEnd == std::string_view::npos)
                return text.find('>', from);
            at = quoteEnd;
        }
    }
    return std::string_view::npos;
}

// Where the next end tag of the element begins; XML allows white space before its '>'.
size_t findEndTag(std::string_view text, size_t from) {
    for (size_t at = text.find(AuthEndTagName, from); at != std::string_view::npos;
         at = text.find(AuthEndTagName, at + 1)) {
        size_t after = at + AuthEndTagName.size();
        while (after < text.size() && isXmlSpace(text[after]))
            ++after;
        if (after < text.size() && text[after] == '>')
            return at;
    }
    return std::string_view::npos;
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
    size_t pos = 0;
    while (true) {
        const size_t tag = text.find(AuthStartTag, pos);
        if (tag == std::string_view::npos)
            break;
        const size_t afterName = tag + AuthStartTag.size();
        if (afterName >= text.size() || !endsAuthTagName(text[afterName])) {
            pos = afterName;
            continue;
        }
        const size_t close = startTagEnd(text, afterName);
        if (close == std::string_view::npos)
            break;
        if (text[close - 1] == '/') {
            pos = close + 1;
            continue;
        }
        const size_t valueStart = close + 1;
        size_t valueEnd = findEndTag(text, valueStart);
        if (valueEnd == std::string_view::npos) {
            valueEnd = text.find_first_of("\r\n", valueStart);
            if (valueEnd == std::string_view::npos)
                valueEnd = text.size();
        }
        if (valueEnd > valueStart) {
            sink(text.substr(copied, valueStart - copied));
            sink(MaskedValue);
            copied = valueEnd;
        }
        pos = valueEnd;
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

void appendLogRecord(const std::string& fileName, const std::string& title, const std::string& text,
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
