/*
 * Writes an HTTP request as a curl command line for a shell, and reads a pasted curl command back
 * into a request. Writing picks the header lines and the address as they went over the wire,
 * quotes them for the shell and tells curl to leave out headers it would add by itself. Reading
 * takes two passes: TShellSplitter cuts the text into commands and words without running anything,
 * then TCurlReader turns the words of the curl command into a request. Problems found in either
 * pass are gathered in the reader, and a single one makes the result an error instead of a
 * request.
 */
#include "Library/unCurlCommand.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>

#include "Components/Coders/coders.h"
#include "Library/unHTTPClient.h"
#include "Platform/percentencode.h"
#include "Platform/textblanks.h"
#include "Platform/textcase.h"

namespace {

// ---- Writing ----

bool isPrintableAscii(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

// Characters that no POSIX shell (nor zsh) gives a meaning inside a word.
bool isPlainWordCharacter(unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("%+,./:=@_-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Decides whether shellQuote may leave a text without quotes. Empty text fails, since an empty
// word without quotes would vanish from the command.
bool isPlainWord(std::string_view text) {
    // zsh expands a word that starts with '=' into the path of a command.
    return !text.empty() && text.front() != '=' && std::all_of(text.begin(), text.end(), [](char c) {
        return isPlainWordCharacter(static_cast<unsigned char>(c));
    });
}

// Inside single quotes a shell gives no character a meaning, not even the backslash, so a quote in
// the text has to close the string, stand escaped outside it and open a new one: it's becomes
// 'it'\''s'.
std::string singleQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// The three digits are the top two, middle three and low three bits: byte 0xE9 gives 3, 5 and 1,
// written \351.
void appendOctal(std::string& out, unsigned char c) {
    out += '\\';
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
}

/// One byte as printf's format writes it: escapes for what is not printable ASCII (three
/// octal digits, so that a digit after it is never read into it) and for '\' and '%'.
void appendFormatByte(std::string& out, unsigned char c) {
    switch (c) {
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '%':
        out += "%%";
        break;
    default:
        if (isPrintableAscii(c))
            out += static_cast<char>(c);
        else
            appendOctal(out, c);
    }
}

/// printf's format that writes exactly `bytes`, as one shell word.
std::string printfFormat(std::string_view bytes) {
    std::string format;
    format.reserve(bytes.size() + 2);
    for (const char c : bytes)
        appendFormatByte(format, static_cast<unsigned char>(c));
    // The single quotes keep the shell away from the backslashes, which are meant for printf, and
    // also take care of a quote among the bytes, which appendFormatByte lets through.
    return singleQuoted(format);
}

// The characters HTTP allows in a header name. A space is not among them, which is how headerName
// tells a request line from a header.
bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

/// The header name of a line; empty when the line is no header.
std::string_view headerName(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
        return {};
    return line.substr(0, colon);
}

std::string_view headerValue(std::string_view line) {
    const auto colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : trimmedBlanks(line.substr(colon + 1));
}

/// Splits a text into lines at CR LF, CR or LF.
std::vector<std::string_view> linesOf(std::string_view text) {
    // Blank lines are kept as empty entries, while a line end at the very end of the text adds
    // none: "a\r\n\r\nb\r\n" gives "a", "" and "b". The entries are views into the given text.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        // CR LF is taken as one line end; removing just one byte of it would produce an extra
        // empty line.
        text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
    }
    return lines;
}

// curl leaves out a header given as "Name:" and sends "Name;" as one with no value.
std::string curlHeaderArgument(std::string_view line) {
    // Expects a line that has a header name, which curlCommand checks first. "X-Empty:" becomes
    // "X-Empty;".
    if (headerValue(line).empty())
        return std::string(headerName(line)) + ";";
    return std::string(line);
}

// Names are compared without regard to case. A line that is no header has an empty name and so
// does not match a real one.
bool hasHeader(const std::vector<std::string>& lines, std::string_view name) {
    return std::any_of(lines.begin(), lines.end(),
                       [name](const std::string& line) { return equalsIgnoreCase(headerName(line), name); });
}

// Bodies longer than this go through standard input: the system limits one argument to 128 KiB.
constexpr std::size_t longestBodyArgument = std::size_t{64} * 1024;
// Beyond this size some curl versions ask the server for 100-continue first.
constexpr std::size_t curlExpectThreshold = 1024;

/// The lines curl would add on its own that the request did not carry, each as "Name:",
/// which tells curl to leave it out.
std::vector<std::string> curlOwnLinesToDrop(const std::vector<std::string>& lines,
                                            std::optional<std::string_view> body) {
    std::vector<std::string> drop;
    std::vector<std::string_view> names = {"User-Agent", "Accept"};
    // curl adds a Content-Type by itself when it is given data, so a request without a body has
    // nothing to suppress here.
    if (body) {
        names.emplace_back("Content-Type");
        if (body->size() > curlExpectThreshold)
            names.emplace_back("Expect");
    }
    for (const std::string_view name : names)
        if (!hasHeader(lines, name))
            drop.push_back(std::string(name) + ":");
    return drop;
}

// Tabs and line ends count as unprintable here, so a body of several lines goes through printf and
// a pipe even when it is short.
bool fitsInArgument(std::string_view body) {
    return body.size() <= longestBodyArgument && std::all_of(body.begin(), body.end(), [](char c) {
               return isPrintableAscii(static_cast<unsigned char>(c));
           });
}

/// The scheme and authority of an address as the tester reads it ("http://host:port").
std::string originOf(std::string_view url, std::string_view& rest) {
    std::string scheme = "http://";
    for (const std::string_view known : {"http://", "https://"})
        if (startsWithIgnoreCase(url, known)) {
            scheme = std::string(known);
            url.remove_prefix(known.size());
        }
    const auto slash = url.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
    return scheme + std::string(url.substr(0, slash));
}

/// The request target of a block's request line ("POST /a?b HTTP/1.1"); empty if none.
std::string_view requestTarget(std::string_view block) {
    const auto lines = linesOf(block);
    if (lines.empty())
        return {};
    const std::string_view line = lines.front();
    // The target runs from the first space to the last " HTTP/", so a target with spaces in it
    // stays whole. In "POST /a?b HTTP/1.1" these stand at 4 and 9, which leaves the four
    // characters "/a?b".
    const auto first = line.find(' ');
    const auto last = line.rfind(" HTTP/");
    if (first == std::string_view::npos || last == std::string_view::npos || last <= first + 1)
        return {};
    return line.substr(first + 1, last - first - 1);
}

// ---- Reading: words as sh splits them ----

struct TWords {
    std::vector<std::vector<std::string>> commands; // the commands of a pipeline, as words
    // Shell constructs the splitter does not imitate. parseCurlCommand passes them to the reader,
    // where they turn the result into an error.
    std::vector<std::string> problems;
    std::vector<std::string> expanded; // words a shell would expand (~, *, ?, [, {a,b}), as written
};

bool isOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

/// Appends the byte of the one to three octal digits `text` starts with; returns how many.
std::size_t appendOctalEscape(std::string& out, std::string_view text) {
    // Callers have checked that the text starts with an octal digit; without one this would append
    // a zero byte. The returned count lets them move past the digits.
    int value = 0;
    std::size_t digits = 0;
    for (; digits < 3 && digits < text.size() && isOctalDigit(text[digits]); ++digits)
        value = value * 8 + (text[digits] - '0');
    // Three digits can exceed a byte: \777 is 511 and is cut to 255.
    out += static_cast<char>(value & 0xFF);
    return digits;
}

/// Appends what the escape letter `e` stands for (`from` to `to`); an unknown one stays as written.
void appendSimpleEscape(std::string& out, char e, std::string_view from, std::string_view to) {
    // `from` and `to` are matched by position, so they must have the same length and a new escape
    // has to go into both at the same place.
    const auto at = from.find(e);
    if (at == std::string_view::npos) {
        out += '\\';
        out += e;
    } else {
        out += to[at];
    }
}

/// What printf writes for a format without arguments; false for a conversion it would need
/// an argument for.
bool printfOutput(std::string_view format, std::string& out) {
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '%') {
            if (i + 1 < format.size() && format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            // `out` may already hold the part before the conversion, so callers must not use it
            // after a false result.
            return false;
        }
        // A backslash that ends the format has nothing to escape and is written as it is.
        if (c != '\\' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        const char e = format[++i];
        if (isOctalDigit(e)) {
            // The index already stands on the first digit and the loop adds one more, hence the
            // minus one.
            i += appendOctalEscape(out, format.substr(i)) - 1;
            continue;
        }
        appendSimpleEscape(out, e, "\\abfnrtv\"'", "\\\a\b\f\n\r\t\v\"'");
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Writes one code point in UTF-8, with six bits in each byte after the first: 0xE9 becomes the
// bytes C3 A9.
void appendUtf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | ((code >> 18) & 0x07));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Splits a text into pipeline commands and words as a shell would, one character or construct per
// step. Nothing is run or expanded: where a shell would act, a problem or an expanded word is
// recorded and reading goes on, so one pass reports what it finds in the whole text. It keeps a
// view of the text, which must outlive it, and split() moves the result out, so an object serves
// for one call.
class TShellSplitter {
public:
    explicit TShellSplitter(std::string_view text) : Text(text) {}

    TWords split() {
        // endWord adds to the last command, so one has to exist before the first step.
        Words.commands.emplace_back();
        while (At < Text.size())
            step();
        // The last word usually has no blank behind it to close it.
        endWord();
        return std::move(Words);
    }

private:
    // Past the end this gives a zero character, so looking ahead needs no bounds check from the
    // callers.
    [[nodiscard]] char peek(std::size_t ahead = 0) const {
        return At + ahead < Text.size() ? Text[At + ahead] : '\0';
    }
    [[nodiscard]] bool continuation() const {
        // The CR LF form lets a command pasted with Windows line ends continue over several lines
        // too.
        return peek() == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'));
    }
    void skipContinuation() { At += peek(1) == '\r' ? 3 : 2; }

    // Closes the word being built, if there is one. InWord decides, not the length of Word,
    // because '' is a real, empty argument. The flags are reset here, since they describe a single
    // word.
    void endWord() {
        // The word is recorded as written, quotes included. After an unclosed quote or a final
        // backslash At may stand past the end of the text; substr shortens the count by itself.
        if (InWord && Expands)
            Words.expanded.emplace_back(Text.substr(WordStart, At - WordStart));
        if (InWord)
            Words.commands.back().push_back(std::move(Word));
        Word.clear();
        InWord = false;
        Expands = false;
        BraceOpen = false;
        BraceList = false;
    }

    // Unquoted, these make a shell put in a home folder, file names or several words.
    void noteExpansion(char c) {
        // A '~' counts at the start of a word, and braces count once a comma or ".." has stood
        // between them: "{a,b}" and "{1..3}" expand, "{a}" does not. Quoted characters do not come
        // through here, so they stay plain text.
        const bool pattern = (c == '~' && At == WordStart) || c == '*' || c == '?' || c == '[';
        if (pattern || (c == '}' && BraceList))
            Expands = true;
        else if (c == '{')
            BraceOpen = true;
        else if (BraceOpen && (c == ',' || (c == '.' && peek(1) == '.')))
            BraceList = true;
    }

    void problem(std::string text) {
        // The same text is recorded once, however often the construct occurs.
        if (std::find(Words.problems.begin(), Words.problems.end(), text) == Words.problems.end())
            Words.problems.push_back(std::move(text));
    }

    void step() {
        const char c = peek();
        // Tested before the blanks, so a continued line neither ends a word nor starts one: "ab",
        // backslash, line feed, "cd" is the single word "abcd".
        if (continuation()) {
            skipContinuation();
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // A plain line feed separates words as a space does; what follows on the next line
            // still belongs to the same command.
            endWord();
            ++At;
        } else if (c == '#' && !InWord) {
            while (At < Text.size() && peek() != '\n')
                ++At;
        } else if (c == '|') {
            // A pipe with nothing after it leaves an empty command, which the callers of split()
            // remove.
            endWord();
            Words.commands.emplace_back();
            ++At;
        } else if (std::string_view(";&<>()`").find(c) != std::string_view::npos) {
            problem(std::string("'") + c + "' (the shell would run or redirect something)");
            ++At;
        } else {
            // Set before wordPart runs, because noteExpansion compares a '~' with the start of the
            // word.
            if (!InWord)
                WordStart = At;
            InWord = true;
            wordPart();
        }
    }

    void wordPart() {
        const char c = peek();
        if (c == '\\') {
            // The next character is taken literally, whatever it is. A line continuation has been
            // handled in step() already.
            if (At + 1 < Text.size())
                Word += Text[At + 1];
            At += 2;
        } else if (c == '\'') {
            singleQuote();
        } else if (c == '"') {
            doubleQuote();
        } else if (c == '$') {
            dollar();
        } else {
            noteExpansion(c);
            Word += c;
            ++At;
        }
    }

    void singleQuote() {
        // Backslashes mean nothing between single quotes, so the next quote ends the string. When
        // there is none, the rest of the text is given up.
        const auto end = Text.find('\'', At + 1);
        if (end == std::string_view::npos) {
            problem("a quote that is not closed");
            At = Text.size();
            return;
        }
        Word.append(Text.substr(At + 1, end - At - 1));
        At = end + 1;
    }

    void doubleQuote() {
        ++At;
        while (At < Text.size() && peek() != '"') {
            const char c = peek();
            if (continuation()) {
                // Between double quotes a backslash still joins lines, and it escapes just '$',
                // '`', '"' and itself; before another character, as in "\d", it stays in the word.
                skipContinuation();
            } else if (c == '\\' && std::string_view("$`\"\\").find(peek(1)) != std::string_view::npos) {
                Word += peek(1);
                At += 2;
            } else if (c == '$') {
                dollar();
            } else if (c == '`') {
                problem("` (the shell would run a command)");
                ++At;
            } else {
                Word += c;
                ++At;
            }
        }
        if (At >= Text.size())
            problem("a quote that is not closed");
        // Steps over the closing quote. When there was none, At ends up one past the text, which
        // peek() and the loop in split() allow for.
        ++At;
    }

    // Called with At on the '$', from plain text and from double quotes. Other than $'...' and
    // $(...), a '$' is reported as a variable, even when no name follows it.
    void dollar() {
        if (peek(1) == '\'') {
            ++At;
            ansiQuote();
        } else if (peek(1) == '(') {
            commandSubstitution();
        } else {
            problem("$ (the shell would put in a variable)");
            ++At;
        }
    }

    // Only "$(printf 'FORMAT')", as the tester writes bytes outside printable ASCII, is read.
    void commandSubstitution() {
        // Takes the text up to the first ')' and accepts it if it is printf with one single-quoted
        // format and nothing else. The first quote after the opening one must therefore be the
        // last character, which rules out further arguments.
        const auto close = Text.find(')', At);
        const std::string_view inner = close == std::string_view::npos
                                           ? std::string_view()
                                           : trimmedBlanks(Text.substr(At + 2, close - At - 2));
        static constexpr std::string_view printf = "printf '";
        std::string out;
        // For printf '\351' the inner text has 13 characters and the prefix 8, so the format is
        // the 13 - 8 - 1 = 4 characters between the quotes.
        if (inner.size() > printf.size() && inner.substr(0, printf.size()) == printf &&
            inner.back() == '\'' && inner.find('\'', printf.size()) == inner.size() - 1 &&
            printfOutput(inner.substr(printf.size(), inner.size() - printf.size() - 1), out)) {
            while (!out.empty() && out.back() == '\n')
                out.pop_back(); // as the shell does
            Word += out;
            At = close + 1;
            return;
        }
        // Whatever printfOutput wrote before it gave up is dropped together with `out`; the word
        // is left as it was.
        problem("$(...) (the shell would run a command)");
        At = close == std::string_view::npos ? Text.size() : close + 1;
    }

    // bash's $'...': backslash escapes in single quotes.
    void ansiQuote() {
        // At stands on the opening quote.
        ++At;
        while (At < Text.size() && peek() != '\'') {
            // Escapes are consumed whole in ansiEscape, so \' does not end the string as a plain
            // quote would.
            if (peek() == '\\' && At + 1 < Text.size()) {
                ++At;
                ansiEscape();
            } else {
                Word += peek();
                ++At;
            }
        }
        if (At >= Text.size())
            problem("a quote that is not closed");
        ++At;
    }

    void ansiEscape() {
        const char e = peek();
        ++At;
        if (e == 'x' || e == 'u' || e == 'U') {
            const std::size_t most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            unsigned long value = 0;
            std::size_t digits = 0;
            // peek() gives a zero character at the end of the text, which is no hex digit, so the
            // loop stops there too.
            for (; digits < most && hexDigit(peek()) >= 0; ++digits, ++At)
                value = value * 16 + static_cast<unsigned long>(hexDigit(peek()));
            if (e == 'x')
                Word += static_cast<char>(value);
            else
                appendUtf8(Word, value);
            return;
        }
        if (isOctalDigit(e)) {
            // At is already past the first digit: the text is handed over from one place back, and
            // that digit is taken off the count.
            At += appendOctalEscape(Word, Text.substr(At - 1)) - 1;
            return;
        }
        appendSimpleEscape(Word, e, "abeEfnrtv\\'\"?", "\a\b\x1b\x1b\f\n\r\t\v\\'\"?");
    }

    std::string_view Text;
    // Index of the next unread character. It may pass the end of Text.
    std::size_t At = 0;
    std::string Word;
    // True from the first character or quote of a word on, even while Word is still empty.
    bool InWord = false;
    std::size_t WordStart = 0;
    bool Expands = false;
    // An unquoted '{' has been seen in this word; BraceList is set when a comma or ".." follows
    // it.
    bool BraceOpen = false;
    bool BraceList = false;
    TWords Words;
};

// ---- Reading: curl's options ----

bool takesValue(std::string_view option) {
    // This list decides how words are paired. An option with a value that is missing here would
    // leave that value to be read as an address or as further options.
    static constexpr std::string_view withValue[] = {
        "-X",        "--request",    "--url",        "-H",           "--header",
        "-d",        "--data",       "--data-ascii", "--data-raw",   "--data-binary",
        "-u",        "--user",       "-A",           "--user-agent", "-e",
        "--referer", "-b",           "--cookie",     "--proto",      "--pinnedpubkey",
        "-o",        "--output",     "-m",           "--max-time",   "--connect-timeout",
        "--cacert",  "--proto-redir"};
    return std::find(std::begin(withValue), std::end(withValue), option) != std::end(withValue);
}

// Options that change nothing of what is sent.
bool changesNothingSent(std::string_view option) {
    // Includes options that curlCommand itself writes, such as -q, --globoff and --path-as-is, so
    // that its commands can be read back. Those that take a value must also be in takesValue. A
    // name that is neither here nor handled by apply() is reported as unknown.
    static constexpr std::string_view passedOver[] = {"-q",
                                                      "--disable",
                                                      "-g",
                                                      "--globoff",
                                                      "--path-as-is",
                                                      "--http1.1",
                                                      "-s",
                                                      "--silent",
                                                      "-S",
                                                      "--show-error",
                                                      "-v",
                                                      "--verbose",
                                                      "-i",
                                                      "--include",
                                                      "-k",
                                                      "--insecure",
                                                      "--proto",
                                                      "--pinnedpubkey",
                                                      "-o",
                                                      "--output",
                                                      "-m",
                                                      "--max-time",
                                                      "--connect-timeout",
                                                      "--cacert",
                                                      "-L",
                                                      "--location",
                                                      "--proto-redir",
                                                      "-f",
                                                      "--fail"};
    return std::find(std::begin(passedOver), std::end(passedOver), option) != std::end(passedOver);
}

/// The options of a curl command, one per entry with its value; "-sSXPOST" gives -s, -S, -X POST.
struct TOption {
    std::string name;
    std::string value;
};

// Collects what the words of one curl command say and builds the request at the end. The options
// are merely recorded while the words are read, so -G works before or after the data it concerns.
// ReadFile is kept as a reference, so the function given to the constructor must outlive the
// reader. read() moves the collected lines out, so it is meant to be called once.
class TCurlReader {
public:
    TCurlReader(std::string stdinBytes, bool hasStdin, const TFileReader& readFile)
        : Stdin(std::move(stdinBytes)), HasStdin(hasStdin), ReadFile(readFile) {}

    TCurlPaste read(const std::vector<std::string>& words) {
        // Word 0 is the program's name. readWord returns the index of the last word it used, so an
        // option's value is not read a second time.
        for (std::size_t i = 1; i < words.size(); ++i)
            i = readWord(words, i);
        return conclude();
    }

    // Public so that problems found while splitting can be added before read() is called.
    void problem(std::string text) { Problems.push_back(std::move(text)); }

private:
    std::size_t readWord(const std::vector<std::string>& words, std::size_t i) {
        const std::string& word = words[i];
        // Words without a leading '-' are addresses, and so is a lone "-". The length is tested
        // first because an empty word has no front.
        if (word.size() < 2 || word.front() != '-') {
            address(word);
            return i;
        }
        if (word.starts_with("--"))
            return option(word, words, i);
        // A cluster of short options; one that takes a value takes the rest of the word, or the next.
        for (std::size_t at = 1; at < word.size(); ++at) {
            const std::string name = std::string("-") + word[at];
            if (!takesValue(name)) {
                apply({name, {}});
                continue;
            }
            // In "-XPOST" the rest after the 'X' is the value, and no letter of it is looked up as
            // an option.
            if (at + 1 < word.size()) {
                apply({name, word.substr(at + 1)});
                return i;
            }
            return option(name, words, i);
        }
        return i;
    }

    std::size_t option(const std::string& name, const std::vector<std::string>& words, std::size_t i) {
        if (!takesValue(name)) {
            apply({name, {}});
            return i;
        }
        if (i + 1 >= words.size()) {
            problem(name + " without its value");
            return i;
        }
        // The next word is the value whatever it starts with: "-d -x" sends the body "-x".
        apply({name, words[i + 1]});
        return i + 1;
    }

    void address(const std::string& url) {
        // Giving the same address twice is accepted; two different ones are a problem.
        if (Url && *Url != url)
            problem("more than one address");
        Url = url;
    }

    void apply(const TOption& option) {
        const std::string& n = option.name;
        const std::string& v = option.value;
        // A repeated -X replaces the one before, while header lines and data add up. --data-raw
        // goes around data(), so a leading '@' stays text. -u without a colon gets one, which
        // means an empty password; "a:b" becomes "Authorization: Basic YTpi". For the referer, the
        // five characters ";auto" are an instruction to curl about redirects and not part of the
        // value.
        if (n == "-X" || n == "--request")
            Method = v;
        else if (n == "--url")
            address(v);
        else if (n == "-H" || n == "--header")
            header(v);
        else if (n == "-d" || n == "--data" || n == "--data-ascii")
            data(n, v, false);
        else if (n == "--data-raw")
            Data.push_back(v);
        else if (n == "--data-binary")
            data(n, v, true);
        else if (n == "-G" || n == "--get")
            Get = true;
        else if (n == "-u" || n == "--user")
            Lines.push_back("Authorization: Basic " +
                            EncodeBase64(v.find(':') == std::string::npos ? v + ":" : v));
        else if (n == "-A" || n == "--user-agent")
            Lines.push_back("User-Agent: " + v);
        else if (n == "-e" || n == "--referer")
            Lines.push_back("Referer: " + (v.ends_with(";auto") ? v.substr(0, v.size() - 5) : v));
        else if (n == "-b" || n == "--cookie")
            cookie(v);
        else if (!changesNothingSent(n) && std::find(Unknown.begin(), Unknown.end(), n) == Unknown.end())
            Unknown.push_back(n);
    }

    // Undoes what curlCommand writes: "Name;" comes back as "Name:" with no value, and the "Name:"
    // arguments that suppress curl's own headers leave no trace.
    void header(const std::string& value) {
        if (value.starts_with("@")) {
            problem("-H " + value + " (header lines from a file are not read)");
            return;
        }
        const auto colon = value.find(':');
        if (colon == std::string::npos) {
            if (value.ends_with(";"))
                Lines.push_back(value.substr(0, value.size() - 1) + ":"); // sent with no value
            else
                problem("-H " + value + " (no header line)");
            return;
        }
        if (!trimmedBlanks(std::string_view(value).substr(colon + 1)).empty())
            Lines.push_back(value); // "Name:" alone only keeps curl from sending one
    }

    void cookie(const std::string& value) {
        // curl takes a -b value without '=' for the name of a cookie file.
        if (value.find('=') == std::string::npos)
            problem("-b " + value + " (cookie files are not read)");
        else
            Lines.push_back("Cookie: " + value);
    }

    // Adds one piece of the body. A value that starts with '@' names a file, which is read just
    // for --data-binary: curl strips line ends from a file given to -d, so the bytes would differ.
    void data(const std::string& name, const std::string& value, bool binary) {
        if (!value.starts_with("@")) {
            Data.push_back(value);
            return;
        }
        if (!binary) {
            problem(name + " " + value + " (only --data-binary @file reads a file)");
            return;
        }
        const std::string path = value.substr(1);
        // "@-" stands for standard input, which here is the output of the printf in front of the
        // pipe.
        if (path == "-") {
            if (HasStdin)
                Data.push_back(Stdin);
            else
                problem("--data-binary @- (the body on standard input is not there)");
            return;
        }
        // Without a reader function, a file counts as one that cannot be read.
        const auto bytes = ReadFile ? ReadFile(path) : std::nullopt;
        if (!bytes) {
            problem("--data-binary @" + path + " (the file cannot be read)");
            return;
        }
        Data.push_back(*bytes);
        BodyFile = path;
    }

    // Turns what was collected into either a request or an error text. Unknown options lead the
    // error, and problems are joined with "; ".
    TCurlPaste conclude() {
        if (!Unknown.empty()) {
            std::string list;
            for (const auto& name : Unknown)
                list += (list.empty() ? "" : ", ") + name;
            Problems.insert(Problems.begin(), "options the console does not know: " + list);
        }
        if (!Url)
            problem("no address");
        TCurlPaste paste;
        if (!Problems.empty()) {
            for (const auto& text : Problems)
                paste.error += (paste.error.empty() ? "" : "; ") + text;
            return paste;
        }
        TCurlRequest request;
        request.url = *Url;
        request.headerLines = std::move(Lines);
        request.bodyFile = BodyFile;
        // This asks whether a data option was given, not whether it held bytes: -d '' is one empty
        // piece and makes a request with an empty body.
        if (!Data.empty()) {
            std::string body;
            // As in curl, "-d a=1 -d b=2" sends "a=1&b=2".
            for (std::size_t i = 0; i < Data.size(); ++i)
                body += (i == 0 ? "" : "&") + Data[i];
            if (Get)
                request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + body;
            else
                request.body = std::move(body);
        }
        request.method = Method ? *Method : request.body ? "POST" : "GET";
        paste.request = std::move(request);
        return paste;
    }

    std::string Stdin;
    // Tells an empty standard input from none at all.
    bool HasStdin = false;
    const TFileReader& ReadFile;
    // Unset without -X; the method then depends on whether there is a body.
    std::optional<std::string> Method;
    std::optional<std::string> Url;
    std::vector<std::string> Lines;
    std::vector<std::string> Data;
    std::string BodyFile;
    bool Get = false;
    std::vector<std::string> Unknown;
    std::vector<std::string> Problems;
};

bool isCurl(const std::vector<std::string>& words) {
    return !words.empty() && (words.front() == "curl" || words.front().ends_with("/curl"));
}

} // namespace

// Makes one shell word out of a text. Plain words stay as they are; otherwise the text is cut into
// runs of printable and unprintable characters, quoted or written through printf, which the shell
// joins again because no blank stands between them.
std::string shellQuote(std::string_view text) {
    // A program argument ends at its first zero byte, so what follows one could not be passed on.
    text = text.substr(0, text.find('\0'));
    if (text.empty())
        return "''";
    if (isPlainWord(text))
        return std::string(text);
    const auto printable = [](char c) {
        return isPrintableAscii(static_cast<unsigned char>(c));
    };
    std::string word;
    while (!text.empty()) {
        // "aé" in UTF-8 is a printable run and a run of two bytes, and becomes 'a'"$(printf
        // '\303\251')". The double quotes keep the shell from splitting the output into words.
        const bool quoted = printable(text.front());
        const auto length =
            std::find_if(text.begin(), text.end(), [&](char c) { return printable(c) != quoted; }) -
            text.begin();
        std::string_view run = text.substr(0, static_cast<std::size_t>(length));
        text.remove_prefix(run.size());
        if (quoted) {
            word += singleQuoted(run);
            continue;
        }
        // "$(...)" drops the line feeds it ends with: the next byte goes in with them, and those
        // that end the text stay as they are, in quotes.
        if (run.back() == '\n' && !text.empty()) {
            // The run is a view into the text and the next byte lies directly behind it, so the
            // view can be made one longer. A line feed followed by "b" becomes a single printf
            // '\nb'.
            run = std::string_view(run.data(), run.size() + 1);
            text.remove_prefix(1);
        }
        // When the run is line feeds throughout, find_last_not_of gives npos, adding one wraps it
        // to 0, and the whole run counts as trailing. After the step above the run ends in a
        // printable byte and the count is 0.
        const auto feeds = run.size() - (run.find_last_not_of('\n') + 1);
        const std::string_view trailing = run.substr(run.size() - feeds);
        run.remove_suffix(feeds);
        if (!run.empty())
            word += "\"$(printf " + printfFormat(run) + ")\"";
        if (!trailing.empty())
            word += singleQuoted(trailing);
    }
    return word;
}

// Picks the headers worth repeating from a block. Content-Length and Transfer-Encoding are left
// out because they describe how the body was framed, and curl frames it anew.
std::vector<std::string> requestHeaderLines(std::string_view block) {
    std::vector<std::string> lines;
    const auto all = linesOf(block);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string_view line = all[i];
        const std::string_view name = headerName(line);
        // Tested on the first line alone, so a later header whose value contains " HTTP/" is kept.
        const bool requestLine = i == 0 && line.find(" HTTP/") != std::string_view::npos;
        if (requestLine || name.empty() || equalsIgnoreCase(name, "Content-Length") ||
            equalsIgnoreCase(name, "Transfer-Encoding"))
            continue;
        lines.emplace_back(line);
    }
    return lines;
}

// Prefers the target that stands in the request line over the one in `url`, because that is what
// the server received. Without a request line the path of `url` is used, with percentEncodedUnsafe
// applied.
std::string wireAddress(std::string_view url, std::string_view requestBlock) {
    std::string_view rest;
    const std::string origin = originOf(url, rest);
    const std::string_view target = requestTarget(requestBlock);
    if (target.starts_with("/"))
        return origin + std::string(target);
    if (!target.empty())
        return std::string(target); // absolute form, as to a proxy
    return origin + percentEncodedUnsafe(rest);
}

std::string curlCommand(std::string_view method, std::string_view url,
                        const std::vector<std::string>& headerLines, std::optional<std::string_view> body) {
    return curlCommand(method, url, headerLines, body, TCurlTls{});
}

std::string curlCommand(std::string_view method, std::string_view url,
                        const std::vector<std::string>& headerLines, std::optional<std::string_view> body,
                        const TCurlTls& tls) {
    // A body with unprintable bytes, or one that is too long for an argument, is written by printf
    // and reaches curl through a pipe.
    const bool piped = body && !fitsInArgument(*body);
    std::string command;
    if (piped)
        command = "printf " + printfFormat(*body) + " | ";
    // -q first: no .curlrc; then nothing of the address is read as a pattern or cleaned up.
    command += "curl -q --globoff --path-as-is --proto '=http,https' --http1.1";
    // --insecure switches off the certificate check, and the pin makes curl insist on this public
    // key instead; the two belong together.
    if (!tls.acceptedPublicKey.empty())
        command += " --insecure --pinnedpubkey " + shellQuote("sha256//" + tls.acceptedPublicKey);
    // curl chooses POST when it gets data and GET otherwise, so -X is written just for a method
    // that differs from this.
    if (method != (body ? "POST" : "GET"))
        command += " -X " + shellQuote(method);
    // An address that starts like an option must not be taken for one.
    command += url.starts_with("-") ? " --url " : " ";
    command += shellQuote(url);
    // Lines without a header name are left out; curlHeaderArgument relies on that.
    for (const auto& line : headerLines)
        if (!headerName(line).empty())
            command += " -H " + shellQuote(curlHeaderArgument(line));
    // These must not go through curlHeaderArgument: it would turn "Accept:" into "Accept;", which
    // sends an empty header instead of suppressing it.
    for (const auto& line : curlOwnLinesToDrop(headerLines, body))
        command += " -H " + shellQuote(line);
    // --data-binary passes the bytes on unchanged, where -d would strip line ends.
    if (piped)
        command += " --data-binary @-";
    else if (body)
        command +=
            " --data-raw " + shellQuote(*body); // --data-binary would read a body starting with @ from a file
    return command;
}

std::string curlCommandOf(const TSentRequest& request) {
    // Once a request has been sent, its recorded header block is used; before that, extraHeaders
    // stands in for it.
    const bool sent = !request.requestHeaders.empty();
    const std::vector<std::string> lines =
        requestHeaderLines(sent ? request.requestHeaders : request.extraHeaders);
    std::optional<std::string_view> body;
    if (request.body)
        body = *request.body;
    return curlCommand(request.method, wireAddress(request.url, request.requestHeaders), lines, body,
                       TCurlTls{request.acceptedPublicKey});
}

TSentRequest sentRequestOf(const TvtHTTPClient& client, std::string url, std::optional<std::string> body) {
    TSentRequest request;
    // Read before `body` is moved into the request further down.
    request.method = body ? "POST" : "GET";
    request.url = std::move(url);
    request.requestHeaders =
        client.ARequestHeaders.count() != 0 ? client.ARequestHeaders.text() : client.sentRequestHeaders;
    // The lines set on the client come first, and one of its own lines is added when no header of
    // that name is there yet, so a header that was set wins.
    std::vector<std::string> lines = requestHeaderLines(client.headers.text());
    for (std::string& own : client.ownHeaderLines(request.method == "POST"))
        if (!hasHeader(lines, headerName(own)))
            lines.push_back(std::move(own));
    // Joined with CR LF, the form in which requestHeaderLines takes them apart again.
    for (const std::string& line : lines)
        request.extraHeaders += line + "\r\n";
    request.body = std::move(body);
    request.acceptedPublicKey = client.acceptedPublicKey;
    return request;
}

TCurlPaste parseCurlCommand(std::string_view command, const TFileReader& readFile) {
    TWords words = TShellSplitter(command).split();
    auto& commands = words.commands;
    // Done before commands are counted or their first words read: stray pipes leave empty
    // commands, which have no first word.
    std::erase_if(commands, [](const auto& c) { return c.empty(); });
    std::string stdinBytes;
    bool hasStdin = false;
    // The form curlCommand writes for a piped body: printf with a format and no further argument.
    // Its output is worked out here and becomes curl's standard input.
    if (commands.size() == 2 && commands[0].size() == 2 && commands[0][0] == "printf") {
        hasStdin = printfOutput(commands[0][1], stdinBytes);
        if (!hasStdin)
            words.problems.emplace_back("a printf format with conversions");
        // Removed even when the format could not be read, so that the curl command is still
        // checked and this problem is reported with the others.
        commands.erase(commands.begin());
    }
    // Another program in front of or behind curl leaves more than one command and is refused here.
    if (commands.size() != 1 || !isCurl(commands.front())) {
        TCurlPaste paste;
        paste.error = "no curl command";
        return paste;
    }
    TCurlReader reader(std::move(stdinBytes), hasStdin, readFile);
    // Added before read(), because that is where problems become the error text.
    for (auto& text : words.problems)
        reader.problem(std::move(text));
    if (!words.expanded.empty()) {
        std::string list;
        for (const auto& word : words.expanded)
            list += (list.empty() ? "" : ", ") + word;
        reader.problem("words the shell would expand (quote them to send them as written): " + list);
    }
    return reader.read(commands.front());
}

bool isCurlCommandLine(std::string_view text) {
    // Problems found while splitting are ignored here: a curl command with something unsupported
    // in it still counts as one, and parseCurlCommand then says what is wrong.
    TWords words = TShellSplitter(text).split();
    std::erase_if(words.commands, [](const auto& c) { return c.empty(); });
    if (words.commands.empty())
        return false;
    // One word is an address, even one that ends in "/curl".
    const std::vector<std::string>& last = words.commands.back();
    const std::string& program = last.front();
    // Stricter than isCurl: a path has to start with '/', so "example.com/curl" followed by more
    // words is not taken for the program.
    const bool curl = program == "curl" || (program.starts_with("/") && program.ends_with("/curl"));
    return curl && (last.size() > 1 || words.commands.size() > 1);
}

// Works out how a body changes when its line ends become CR LF and its last line is closed with
// one, and describes that in words. The change stays empty for a body that already has this form,
// and for an empty one.
TPostDataFit postDataFit(std::string_view body) {
    TPostDataFit fit;
    std::size_t changed = 0;
    for (std::size_t at = 0; at < body.size(); ++at) {
        // The position is counted from 1. Nothing after the first zero byte is examined, since the
        // body is lost from there on.
        if (body[at] == '\0') {
            fit.lost = true;
            fit.change =
                "a zero byte at byte " + std::to_string(at + 1) + ", where \"Post data\" would end it";
            return fit;
        }
        // A CR LF pair is passed over as a whole, so its LF is not counted as a line end that has
        // to change.
        if (body[at] == '\r' && at + 1 < body.size() && body[at + 1] == '\n')
            ++at;
        else if (body[at] == '\r' || body[at] == '\n')
            ++changed;
    }
    std::vector<std::string> changes;
    if (changed == 1)
        changes.emplace_back("its line end made CR LF");
    else if (changed > 1)
        changes.push_back("its " + std::to_string(changed) + " line ends made CR LF");
    // "a\nb" has one bare line end and none at its end, so the text becomes "its line end made CR
    // LF and a CR LF added at its end".
    if (!body.empty() && body.back() != '\n' && body.back() != '\r')
        changes.emplace_back("a CR LF added at its end");
    for (const auto& change : changes)
        fit.change += (fit.change.empty() ? "" : " and ") + change;
    return fit;
}

// Takes out the lines that repeat one of `own`. Names match without regard to case and values
// exactly, apart from blanks around them, so a header whose value was changed stays.
std::vector<std::string> withoutOwnLines(std::vector<std::string> lines,
                                         const std::vector<std::string>& own) {
    for (const auto& ownLine : own) {
        const auto same = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return equalsIgnoreCase(headerName(line), headerName(ownLine)) &&
                   headerValue(line) == headerValue(ownLine);
        });
        // One entry of `own` removes one line at most; a second copy of the same header stays in
        // the list.
        if (same != lines.end())
            lines.erase(same);
    }
    return lines;
}
