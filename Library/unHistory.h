#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Library/unMessage.h"
#include "Platform/historystore.h"

// The history of exchanges as the window and zentrix-cli keep it: every request, also a failed,
// cancelled or timed-out one, with what was sent and received and secrets masked as the
// activity log masks them.

class TvtHTTPClient;

/// The most bytes of a body the history keeps; a longer body is kept cut, with a note.
inline constexpr size_t HistoryBodyLimit = size_t{64} << 20;

/// `text` as the history may keep it: authentication values masked by the log's own rule,
/// and the value of every Authorization header line replaced as well.
[[nodiscard]] std::string maskedForHistory(std::string_view text);

/// Times one request for the history, fed with the client's report texts.
class THistoryClock {
public:
    THistoryClock();
    /// Feeds one report text; the first "Opened: " marks the response's header block.
    void report(const std::string& info);
    [[nodiscard]] std::chrono::system_clock::time_point started() const { return Started; }
    [[nodiscard]] int64_t firstByteMs() const { return FirstByteMs; }
    [[nodiscard]] int64_t elapsedMs() const;
    /// Milliseconds so far that are not the exchange's own (questions to the user meanwhile);
    /// the times above leave them out.
    void leaveOut(std::function<int64_t()> notOwnMs) { NotOwnMs = std::move(notOwnMs); }

private:
    std::chrono::system_clock::time_point Started;
    std::chrono::steady_clock::time_point Start;
    int64_t FirstByteMs = -1;
    std::function<int64_t()> NotOwnMs;
};

/// What the caller knows of one request beside the client.
struct THistoryExchange {
    std::string action; ///< "console", "post a message", "download", "confirm", "cli send", ...
    std::string method;
    std::string url;
    std::string extraHeaders;     ///< the header lines the client was given
    std::string_view requestBody; ///< the body as handed to the client (POST only)
    std::string_view responseBody;
    std::string messageId;
    std::string sessionId;
    bool cancelled = false;
    /// Why the request ended when the client recorded no failure for it: the words of an
    /// error it raised (a Content-Length that is no number). Empty for none.
    std::string failure;
    /// For an exchange of a suite run: the suite, its data row and the step (initialised here,
    /// so that the callers outside suites need not name them).
    std::string suite{};
    std::string suiteRow{};
    std::string suiteStep{};
};

/// The entry of a request that `client` has ended: masked, bodies cut at HistoryBodyLimit.
[[nodiscard]] THistoryRecord historyRecord(const TvtHTTPClient& client, const THistoryExchange& exchange,
                                           const THistoryClock& clock);

/// historyRecord in two steps, for bodies too large to mask at once: the entry without them
/// (their sizes, ids and the note on cutting are in it), then the bodies added to it, masked
/// and cut (what is given may be cut already).
[[nodiscard]] THistoryRecord historyRecordWithoutBodies(const TvtHTTPClient& client,
                                                        const THistoryExchange& exchange,
                                                        const THistoryClock& clock);
void addHistoryBodies(THistoryRecord& record, std::string_view requestBody, std::string_view responseBody);

/// "2026-12-16T11:58:49.123Z" and "2026-12-16 12:58:49.123 +0100" of `moment`.
[[nodiscard]] std::string utcTimeText(std::chrono::system_clock::time_point moment);
[[nodiscard]] std::string localTimeText(std::chrono::system_clock::time_point moment);

/// The exchange as an HTTP exchange file: the request block and body as they went out, a
/// blank line, then the response block and body as they came in. Framing lines describe the
/// bodies as written (masked, cut, a chunked body decoded): a Content-Length of their size
/// stands for any Content-Length or Transfer-Encoding line, so the file reads back as HTTP.
[[nodiscard]] std::string exchangeFileText(const THistoryRecord& record);

/// The partner's fields of a composed message (name, suffix, recipient, mode), read back from
/// its text; none when `message` is no message request. The password is not among them.
[[nodiscard]] std::optional<TMessageFields> messageFieldsOf(const std::string& message);

/// Adds entries to a history, opened at the first entry; a history that cannot be written never
/// stops a request. `onFailure` hears once why, until an entry is written again.
class THistoryWriter {
public:
    explicit THistoryWriter(std::filesystem::path file = THistoryStore::defaultFile());
    ~THistoryWriter();
    THistoryWriter(const THistoryWriter&) = delete;
    THistoryWriter& operator=(const THistoryWriter&) = delete;

    std::function<void(const std::string& why)> onFailure;

    /// The new entry's id; 0 when it could not be written.
    int64_t add(const THistoryRecord& record);

    /// The open store, opened now when it is not yet; null when it cannot be opened (the
    /// reason in lastError).
    [[nodiscard]] THistoryStore* store();
    [[nodiscard]] const std::string& lastError() const { return LastError; }
    [[nodiscard]] const std::filesystem::path& file() const { return File; }

private:
    void failed(const std::string& why);

    std::filesystem::path File;
    std::unique_ptr<THistoryStore> Store;
    std::string LastError;
    bool Told = false;
};
