/*
 * Keeps the command line's HTTP exchanges in the history and carries out the `history` command on
 * them. The two sides meet only in the store: keepInHistory adds through one writer shared by the
 * whole process, while runHistoryCommand opens a writer of its own for each call. A command is
 * first parsed in full into THistoryOptions, then the store is opened, and then the verb picks the
 * function that lists, shows, exports or makes a suite. Errors travel as exceptions up to
 * runHistoryCommand, which turns them into a message and exit code 2; an entry that does not exist
 * gives 1.
 */
#include "CliHistory.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include <fcntl.h>

#include "CliMain.h"
#include "CliOptions.h"
#include "CliReport.h"
#include "Library/unErrors.h"
#include "Library/unSuiteFromHistory.h"
#include "Platform/fileio.h"
#include "Platform/uniquefd.h"

namespace {

enum class THistoryVerb { List, Show, Export, SaveSuite };

// The defaults are what a bare `history` means: a list of the latest 20 entries as text. `id`
// serves show and export, `ids` save-suite alone.
struct THistoryOptions {
    THistoryVerb verb = THistoryVerb::List;
    int64_t last = 20;
    std::string grep;
    std::optional<std::string> suite; // only the exchanges of suite runs of this name
    bool json = false;
    int64_t id = 0;
    bool body = false;
    bool raw = false; // show: the bytes as kept, control characters and all
    std::optional<std::string> output;
    std::vector<int64_t> ids;           // save-suite
    std::optional<std::string> profile; // save-suite: whose addresses make built-in steps
};

// The number must take up the whole text: "12x" stops at the x and is refused, as are "0", "-5",
// "+5" and a number too large for 64 bits. IDs and the count of --last share this rule.
int64_t positiveNumber(const std::string& what, const std::string& text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1)
        throw EUsage(what + " wants a whole number from 1 on, not '" + text + "'");
    return value;
}

// Works in three passes: the verb with its IDs, then the options, then the rules that bind options
// together. `at` is the index they share; it must stand on the first option when the option loop
// starts.
THistoryOptions parseHistoryOptions(const std::vector<std::string>& arguments) {
    THistoryOptions options;
    size_t at = 0;
    if (!arguments.empty() && arguments[0] == "save-suite") {
        options.verb = THistoryVerb::SaveSuite;
        // The IDs end at the first word that starts with "--". In "save-suite 7 9 --output f" the
        // IDs are 7 and 9; a number after the options is refused as an unknown argument.
        for (at = 1; at < arguments.size() && !arguments[at].starts_with("--"); ++at)
            options.ids.push_back(positiveNumber("history save-suite", arguments[at]));
        if (options.ids.empty())
            throw EUsage("history save-suite needs the IDs of the entries");
    } else if (!arguments.empty() && (arguments[0] == "show" || arguments[0] == "export")) {
        options.verb = arguments[0] == "show" ? THistoryVerb::Show : THistoryVerb::Export;
        if (arguments.size() < 2)
            throw EUsage("history " + arguments[0] + " needs the ID of an entry");
        options.id = positiveNumber("history " + arguments[0], arguments[1]);
        at = 2;
    }
    // Moves `at` on to the value, and the loop's own step then passes it. The next word is taken
    // whatever it looks like, so "--grep --json" searches for the text "--json".
    const auto value = [&](const std::string& option) {
        if (at + 1 >= arguments.size())
            throw EUsage(option + " needs a value");
        return arguments[++at];
    };
    // Refuses an option of another verb, so that it is not silently ignored.
    const auto allowed = [&](const std::string& option, THistoryVerb verb) {
        if (options.verb != verb)
            throw EUsage(option + " does not belong to this history command");
    };
    for (; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        if (argument == "--last") {
            allowed(argument, THistoryVerb::List);
            options.last = positiveNumber("--last", value(argument));
        } else if (argument == "--grep") {
            allowed(argument, THistoryVerb::List);
            options.grep = value(argument);
        } else if (argument == "--suite") {
            allowed(argument, THistoryVerb::List);
            options.suite = value(argument);
        } else if (argument == "--json") {
            allowed(argument, THistoryVerb::List);
            options.json = true;
        } else if (argument == "--body") {
            allowed(argument, THistoryVerb::Show);
            options.body = true;
        } else if (argument == "--raw") {
            allowed(argument, THistoryVerb::Show);
            options.raw = true;
        } else if (argument == "--output") {
            // The one option that two verbs share: save-suite passes at once, and any other verb
            // must be export.
            if (options.verb != THistoryVerb::SaveSuite)
                allowed(argument, THistoryVerb::Export);
            options.output = value(argument);
        } else if (argument == "--profile") {
            allowed(argument, THistoryVerb::SaveSuite);
            options.profile = value(argument);
        } else {
            throw EUsage("unknown history argument '" + argument + "'");
        }
    }
    // Tested after the loop, so that the order of the options does not matter. An empty --grep
    // counts as none and may stand beside --suite.
    if (options.suite && !options.grep.empty())
        throw EUsage("--suite and --grep cannot be used together");
    if (options.verb == THistoryVerb::Export && !options.output)
        throw EUsage("history export needs --output FILE");
    if (options.verb == THistoryVerb::SaveSuite && !options.output)
        throw EUsage("history save-suite needs --output FILE");
    return options;
}

// Turns a missing store into an exception that carries the writer's reason. runHistoryCommand
// keeps the writer alive for as long as it uses the store.
THistoryStore& openHistory(THistoryWriter& writer) {
    THistoryStore* store = writer.store();
    if (store == nullptr)
        throw EHistoryError(writer.lastError());
    return *store;
}

// A status of 0 stands for an exchange that has none, and shows as a dash.
std::string statusWords(const THistoryRow& row) {
    return row.status == 0 ? std::string("-") : std::to_string(row.status);
}

std::string rowLine(const THistoryRow& row) {
    // A date and time to the second, such as 2026-12-16T10:00:00, has 19 characters; what follows
    // them is cut off, and a shorter text stays whole.
    return std::to_string(row.id) + "  " + row.startedLocal.substr(0, 19) + "  " + row.action + "  " +
           row.method + "  " + statusWords(row) + "  " + row.outcome + "  " + std::to_string(row.totalMs) +
           " ms  " + std::to_string(row.responseBytes) + " bytes  " + row.url;
}

// A suite's exchange says where in the suite it stands: suite, row, step.
std::string suitePlace(const THistoryRow& row) {
    return row.suite + (row.suiteRow.empty() ? "" : " [" + row.suiteRow + "]") + ": " + row.suiteStep;
}

// An id the exchange does not have becomes null, so that a reader of the JSON can tell it from a
// text.
std::string jsonOrNull(const std::string& text) {
    return text.empty() ? std::string("null") : jsonString(text);
}

// The keys suite, row and step appear only for exchanges of a suite run, and row may then be an
// empty text. Unlike in the text list, a missing status is written as the number 0.
std::string rowJson(const THistoryRow& row) {
    return "{\"id\":" + std::to_string(row.id) + ",\"time\":" + jsonString(row.startedUtc) +
           ",\"action\":" + jsonString(row.action) + ",\"method\":" + jsonString(row.method) +
           ",\"url\":" + jsonString(row.url) + ",\"status\":" + std::to_string(row.status) +
           ",\"outcome\":" + jsonString(row.outcome) + ",\"ms\":" + std::to_string(row.totalMs) +
           ",\"bytes\":" + std::to_string(row.responseBytes) +
           ",\"message_id\":" + jsonOrNull(row.messageId) + ",\"session_id\":" + jsonOrNull(row.sessionId) +
           (row.suite.empty() ? std::string()
                              : ",\"suite\":" + jsonString(row.suite) + ",\"row\":" +
                                    jsonString(row.suiteRow) + ",\"step\":" + jsonString(row.suiteStep)) +
           "}";
}

int listEntries(THistoryStore& store, const THistoryOptions& options, std::ostream& out) {
    // --suite and --grep exclude each other, so exactly one of the two queries applies; `last`
    // limits either.
    std::vector<THistoryRow> rows = options.suite ? store.suiteRows(*options.suite, options.last)
                                                  : store.rows(options.grep, options.last);
    // Oldest first, as a terminal reads: the latest entry ends the list.
    std::reverse(rows.begin(), rows.end());
    // The JSON object already holds the place in the suite, so only the text line has it added at
    // its end.
    for (const THistoryRow& row : rows)
        out << (options.json ? rowJson(row)
                             : rowLine(row) + (row.suite.empty() ? "" : "  " + suitePlace(row)))
            << "\n";
    return 0;
}

// Ends a block that has no line break of its own, so that the next heading starts on a new line;
// an empty block prints nothing.
void printBlock(std::ostream& out, const std::string& block) {
    out << block;
    if (!block.empty() && block.back() != '\n')
        out << "\n";
}

// Writes the record as it is, control characters included; showEntry decides what becomes of them.
// Parts that are empty or zero are left out, so a short output is no sign of an error.
void printEntry(const THistoryRecord& r, bool withBodies, std::ostream& out) {
    out << "Entry " << r.id << ": " << r.action << ", started " << r.startedLocal << " (" << r.startedUtc
        << ")\n";
    out << r.method << " " << r.url << "\n";
    out << "Outcome: " << r.outcome;
    if (r.status != 0)
        out << ", " << r.status << (r.reason.empty() ? "" : " ") << r.reason;
    if (r.errorCode != 0)
        out << ", error " << r.errorCode << " " << r.errorText;
    out << ", " << r.totalMs << " ms";
    // A negative value means that no time was taken for the response headers; 0 is a real
    // measurement and is shown.
    if (r.firstByteMs >= 0)
        out << " (response headers after " << r.firstByteMs << " ms)";
    out << ", sent " << r.requestBytes << " bytes, received " << r.responseBytes << " bytes\n";
    if (!r.messageId.empty())
        out << "Message id: " << r.messageId << "\n";
    if (!r.sessionId.empty())
        out << "Session id: " << r.sessionId << "\n";
    if (!r.suite.empty())
        out << "Suite: " << r.suite << (r.suiteRow.empty() ? "" : " [" + r.suiteRow + "]") << ", step "
            << r.suiteStep << "\n";
    if (!r.note.empty())
        out << "Note: " << r.note << "\n";
    out << "\n--- request ---\n";
    // Empty request headers mean that the request never left; the extra headers set for it are
    // then printed after the remark, to show what would have gone along.
    printBlock(out, r.requestHeaders.empty() ? "(nothing went out)\n" + r.extraHeaders : r.requestHeaders);
    if (withBodies)
        printBlock(out, r.requestBody);
    out << "--- response ---\n";
    printBlock(out, r.responseHeaders.empty() ? std::string("(no answer)") : r.responseHeaders);
    if (withBodies)
        printBlock(out, r.responseBody);
}

// What the gateway sent goes to a terminal: its control characters are written as \xHH there,
// so that none of them acts on the terminal, unless the bytes are asked for as they are.
int showEntry(const THistoryRecord& r, const THistoryOptions& options, std::ostream& out) {
    // The entry is composed in memory first, so that one call of terminalText covers all of it:
    // headers, bodies, address and note.
    std::ostringstream text;
    printEntry(r, options.body, text);
    out << (options.raw ? text.str() : terminalText(text.str()));
    return 0;
}

void writeExport(const std::string& file, const std::string& text) {
    // The exchange may hold the partner's data: private to the user, as the log is.
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !writeAll(fd.get(), text))
        throw EInOutError("cannot write " + file + ": " + std::strerror(errno), errno);
}

// A suite of the entries, in the order named, made for the addresses of the configuration (or
// of --profile); an existing file is left alone, as suite new leaves it.
int saveSuite(THistoryStore& store, const THistoryOptions& options, std::ostream& err) {
    // All records are fetched before the file is opened, so an ID without an entry ends the
    // command with nothing written. An ID named twice gives two records.
    std::vector<THistoryRecord> records;
    for (const int64_t id : options.ids) {
        std::optional<THistoryRecord> record = store.record(id);
        if (!record) {
            err << "zentrix-cli: there is no history entry " << id << "\n";
            return 1;
        }
        records.push_back(std::move(*record));
    }
    // Options with nothing but the profile filled in, so that the addresses come from the
    // configuration or from the profile named.
    TCliOptions cli;
    cli.profile = options.profile;
    const TGatewaySettings settings = gatewaySettings(cli);
    const std::string file = *options.output;
    // The suite is named after the file, without its folders and without ".suite.yaml", which is
    // 11 characters long: "runs/orders.suite.yaml" gives "orders".
    std::string name = std::filesystem::path(file).filename().string();
    if (name.ends_with(".suite.yaml"))
        name.resize(name.size() - 11);
    const std::string text =
        suiteFromHistory(records, {settings.sendingUrl, settings.receivingUrl, settings.confirmUrl}, name);
    // O_EXCL makes the open fail when the file exists, in the same step that would create it; the
    // error then reaches the user with exit code 2.
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd || !writeAll(fd.get(), text))
        throw EInOutError("cannot write " + file + ": " + std::strerror(errno), errno);
    return 0;
}

// Made at the first use, so a command that keeps no exchange never sets up this writer.
THistoryWriter& cliHistory() {
    static THistoryWriter writer;
    return writer;
}

} // namespace

void keepInHistory(const TvtHTTPClient& client, const THistoryExchange& exchange,
                   const THistoryClock& clock) {
    THistoryWriter& writer = cliHistory();
    // The handler is set once, before the first exchange is added, so that a failure of that one
    // is reported too. It only prints a warning: the command whose request was being kept goes on.
    if (!writer.onFailure)
        writer.onFailure = [](const std::string& why) {
            std::cerr << "zentrix-cli: the history was not written: " << why << "\n";
        };
    writer.add(historyRecord(client, exchange, clock));
}

// The default of 20 is written out here by hand and must follow THistoryOptions::last.
std::string historyUsage() {
    return "Usage: zentrix-cli history [--last N] [--grep TEXT | --suite NAME] [--json]\n"
           "       zentrix-cli history show ID [--body] [--raw]\n"
           "       zentrix-cli history export ID --output FILE\n"
           "       zentrix-cli history save-suite ID... --output FILE [--profile P]\n"
           "\n"
           "Every request of the window and of zentrix-cli is kept in $XDG_DATA_HOME/Vantry/history.db\n"
           "(authentication values and Authorization headers masked).\n"
           "  (none)     the latest entries, oldest first: id, time, action, method, status, outcome,\n"
           "             time taken, size, address; --last N of them (default 20), --grep TEXT only\n"
           "             those whose address, status, ids or body text hold TEXT; --json one object\n"
           "             per line; --suite NAME only the exchanges of the suite runs of that name,\n"
           "             each with its row and step\n"
           "  show ID    one exchange: what was sent and received; --body with the bodies;\n"
           "             control characters written as \\xHH, --raw writes the bytes as kept\n"
           "  export ID  the exchange as an HTTP exchange file (request and response as on the wire)\n"
           "  save-suite ID...  a suite file with one step per entry, in the order given, expecting\n"
           "             what happened; the configuration's (or --profile's) addresses make built-in steps\n";
}

// The codes are 0 for success, 1 for an entry that does not exist and 2 for everything thrown,
// from wrong usage to a file that cannot be written.
int runHistoryCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    try {
        // Looked at before the parser, which would refuse --help as an unknown argument.
        if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
            out << historyUsage();
            return 0;
        }
        // Parsing comes before the store is opened, so a mistyped command does not touch the
        // history.
        const THistoryOptions options = parseHistoryOptions(arguments);
        THistoryWriter writer;
        THistoryStore& store = openHistory(writer);
        if (options.verb == THistoryVerb::List)
            return listEntries(store, options, out);
        if (options.verb == THistoryVerb::SaveSuite)
            return saveSuite(store, options, err);
        // List and save-suite have returned by now; show and export both need the one record.
        const std::optional<THistoryRecord> record = store.record(options.id);
        if (!record) {
            err << "zentrix-cli: there is no history entry " << options.id << "\n";
            return 1;
        }
        if (options.verb == THistoryVerb::Show)
            return showEntry(*record, options, out);
        // Only export is left here, and the parser has made sure that it has an output file.
        writeExport(*options.output, exchangeFileText(*record));
        return 0;
    } catch (const EUsage& error) {
        // Wrong usage has a handler of its own for the sake of the hint at --help, which would not
        // help with a failed read or write.
        err << "zentrix-cli: " << error.what() << "\nTry 'zentrix-cli history --help'.\n";
    } catch (const std::exception& error) {
        err << "zentrix-cli: " << error.what() << "\n";
    }
    // Both handlers end here.
    return 2;
}
