#include "Library/unLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Library/unErrors.h"
#include "Platform/fileio.h"
#include "Platform/uniquefd.h"

namespace {

constexpr std::string_view AuthStartTag = "<m2m:auth";
constexpr std::string_view AuthEndTagName = "</m2m:auth";
constexpr std::string_view AuthEndTag = "</m2m:auth>";
constexpr std::string_view LineEndChars = "\r\n";
constexpr std::string_view LineEnd = "\r\n";
constexpr std::chrono::milliseconds lockRetryPause{10};

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool endsAuthTagName(char c) {
    return isXmlSpace(c) || c == '>' || c == '/';
}

struct TSpan {
    size_t start;
    size_t end;
};

// The next occurrence of a needle at or after positions that never go back: each stretch of the
// text is searched once, however many values ask for the same end.
class TForwardFinder {
public:
    enum class TMatch { Whole, AnyChar };

    TForwardFinder(std::string_view text, std::string_view needle, TMatch match = TMatch::Whole)
        : Text(text), Needle(needle), Match(match) {}

    size_t from(size_t pos) {
        if (!Searched || (Found != std::string_view::npos && Found < pos)) {
            Found = Match == TMatch::Whole ? Text.find(Needle, pos) : Text.find_first_of(Needle, pos);
            Searched = true;
        }
        return Found;
    }

private:
    std::string_view Text;
    std::string_view Needle;
    TMatch Match;
    size_t Found = std::string_view::npos;
    bool Searched = false;
};

// Where a value without its end tag stops: before the next CR or LF, or at the end.
class TLineEnds {
public:
    explicit TLineEnds(std::string_view text)
        : Size(text.size()), Finder(text, LineEndChars, TForwardFinder::TMatch::AnyChar) {}
    size_t from(size_t pos) { return std::min(Finder.from(pos), Size); }

private:
    size_t Size;
    TForwardFinder Finder;
};

bool isAuthStartTag(std::string_view text, size_t at) {
    const size_t afterName = at + AuthStartTag.size();
    return text.substr(at, AuthStartTag.size()) == AuthStartTag && afterName < text.size() &&
           endsAuthTagName(text[afterName]);
}

// The values as the plain rule reads them, with no regard to markup: the start tag ends at its
// first '>', the value at the next exact end tag, else at the line end. One at a time, in order.
class TPlainValues {
public:
    explicit TPlainValues(std::string_view text) : Text(text), EndTags(text, AuthEndTag), LineEnds(text) {}

    std::optional<TSpan> next() {
        for (size_t tag = Text.find(AuthStartTag, From); tag != std::string_view::npos;
             tag = Text.find(AuthStartTag, tag + 1)) {
            if (!isAuthStartTag(Text, tag))
                continue;
            const size_t close = Text.find('>', tag + AuthStartTag.size());
            if (close == std::string_view::npos)
                break;
            if (Text[close - 1] == '/') { // an element without content
                tag = close;
                continue;
            }
            const size_t start = close + 1;
            const size_t endTag = EndTags.from(start);
            const size_t end = endTag != std::string_view::npos ? endTag : LineEnds.from(start);
            From = end;
            return TSpan{start, end};
        }
        From = Text.size();
        return std::nullopt;
    }

private:
    std::string_view Text;
    size_t From = 0;
    TForwardFinder EndTags;
    TLineEnds LineEnds;
};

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
            const std::string_view quoteEnds = c == '"' ? "\"<\r\n" : "'<\r\n";
            const size_t quoteEnd = text.find_first_of(quoteEnds, at + 1);
            if (quoteEnd == std::string_view::npos || text[quoteEnd] != c)
                return text.find('>', from);
            at = quoteEnd;
        }
    }
    return std::string_view::npos;
}

// Markup that holds no elements: what lies inside is text to a parser, whatever it looks like.
// One that never ends is no markup: the text is not well-formed, and reading on into it masks
// more rather than less.
class TOpaqueMarkup {
public:
    TOpaqueMarkup(std::string_view text, std::string_view open, std::string_view close)
        : Text(text), Open(open), CloseSize(close.size()), Closes(text, close) {}

    // Where reading goes on if this markup begins at `at`, npos if it does not.
    size_t after(size_t at) {
        if (Text.substr(at, Open.size()) != Open)
            return std::string_view::npos;
        const size_t close = Closes.from(at + Open.size());
        return close == std::string_view::npos ? std::string_view::npos : close + CloseSize;
    }

private:
    std::string_view Text;
    std::string_view Open;
    size_t CloseSize;
    TForwardFinder Closes;
};

// The values as an XML reader sees them, in the order of their start: start tags inside
// comments, CDATA sections and processing instructions are text, and an end tag closes the
// innermost element still open. One pass over the text; a value whose element is never closed
// runs to the end of its line.
std::vector<TSpan> markupValues(std::string_view text) {
    TOpaqueMarkup opaque[] = {{text, "<!--", "-->"}, {text, "<![CDATA[", "]]>"}, {text, "<?", "?>"}};
    const auto afterOpaque = [&opaque](size_t at) {
        for (TOpaqueMarkup& markup : opaque) {
            if (const size_t after = markup.after(at); after != std::string_view::npos)
                return after;
        }
        return std::string_view::npos;
    };
    std::vector<TSpan> values;
    std::vector<size_t> open; // indexes of the values whose end tag has not come yet
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at)) {
        if (const size_t after = afterOpaque(at); after != std::string_view::npos) {
            at = after;
        } else if (const size_t endTag = authEndTagLength(text, at); endTag != 0) {
            if (!open.empty()) {
                values[open.back()].end = at;
                open.pop_back();
            }
            at += endTag;
        } else if (isAuthStartTag(text, at)) {
            const size_t close = startTagEnd(text, at + AuthStartTag.size());
            if (close == std::string_view::npos)
                break; // no '>' follows, so neither does another tag
            if (text[close - 1] != '/') {
                open.push_back(values.size());
                values.push_back({close + 1, std::string_view::npos});
            }
            at = close + 1;
        } else {
            ++at;
        }
    }
    TLineEnds lineEnds(text);
    for (const size_t index : open)
        values[index].end = lineEnds.from(values[index].start);
    return values;
}

// Calls `onRegion` with each region to mask, in order: the union of both readings, so markup
// only ever widens what the plain rule hides. Overlapping and touching values are one region.
template <typename OnRegion> void forEachMaskedRegion(std::string_view text, const OnRegion& onRegion) {
    const std::vector<TSpan> markup = markupValues(text);
    TPlainValues plain(text);
    std::optional<TSpan> region;
    const auto add = [&region, &onRegion](const TSpan& value) {
        if (region && value.start <= region->end) {
            region->end = std::max(region->end, value.end);
            return;
        }
        if (region)
            onRegion(*region);
        region = value;
    };
    auto nextPlain = plain.next();
    for (const TSpan& value : markup) {
        for (; nextPlain && nextPlain->start < value.start; nextPlain = plain.next())
            add(*nextPlain);
        add(value);
    }
    for (; nextPlain; nextPlain = plain.next())
        add(*nextPlain);
    if (region)
        onRegion(*region);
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
    forEachMaskedRegion(text, [&](const TSpan& region) {
        if (region.end == region.start)
            return;
        sink(text.substr(copied, region.start - copied));
        sink(MaskedValue);
        copied = region.end;
    });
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
