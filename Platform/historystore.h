#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The history of exchanges: one SQLite file per user (with a full-text index), written by the
// window and by zentrix-cli at the same time. It stores what it is given; masking secrets is
// the caller's duty.

/// One exchange as kept: what was sent and what came back, byte for byte, and how it ended.
struct THistoryRecord {
    int64_t id = 0;           ///< given by the store
    std::string startedUtc;   ///< "2026-12-16T11:58:49.123Z"
    std::string startedLocal; ///< "2026-12-16 12:58:49.123 +0100"
    std::string action;       ///< "console", "post a message", "download", "confirm", "cli send", ...
    std::string method;
    std::string url;
    std::string extraHeaders; ///< the extra header lines the request was given
    std::string requestHeaders;
    std::string requestBody;
    std::string responseHeaders;
    std::string responseBody;
    int status = 0; ///< 0 without an answer
    std::string reason;
    int32_t errorCode = 0;
    std::string errorText;
    int64_t firstByteMs = -1; ///< until the response header block arrived; -1 when none did
    int64_t totalMs = 0;
    uint64_t requestBytes = 0;  ///< header block and body as sent
    uint64_t responseBytes = 0; ///< the response body as received, also when kept cut
    std::string outcome;        ///< "ok", "redirect", "http error", "failed", "timed out", "cancelled"
    std::string messageId;
    std::string sessionId;
    std::string note; ///< what was left out, when something was
    /// Base64 SHA-256 of the public key of a server certificate accepted by a decision (the
    /// dialog, a pin) rather than by its checks; empty otherwise.
    std::string acceptedPublicKey; /// For an exchange of a suite run: the suite, its data row and the step;
                                   /// empty otherwise.
    std::string suite;
    std::string suiteRow;
    std::string suiteStep;
};

/// A line of the list: the record without its blocks.
struct THistoryRow {
    int64_t id = 0;
    std::string startedUtc;
    std::string startedLocal;
    std::string action;
    std::string method;
    std::string url;
    int status = 0;
    std::string reason;
    int64_t totalMs = 0;
    uint64_t responseBytes = 0;
    std::string outcome;
    std::string messageId;
    std::string sessionId;
    /// Filled by suiteRows only.
    std::string suite;
    std::string suiteRow;
    std::string suiteStep;
};

/// What the store keeps at most; the oldest entries go first.
struct THistoryLimits {
    int64_t maxEntries = 2000;
    int64_t maxBytes = int64_t{1} << 30;
};

/// The store cannot be opened, read or written; the text says why.
class EHistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct sqlite3;

class THistoryStore final {
public:
    /// $XDG_DATA_HOME/Vantry/history.db.
    [[nodiscard]] static std::filesystem::path defaultFile();

    /// Opens `file`, creating it (mode 0600, folders 0700) and its tables when missing. Its folder
    /// is made 0700 and the file 0600 when found open to others. Throws EHistoryError, also for a
    /// file that is a symbolic link, no plain file or another user's; such a file is not changed.
    explicit THistoryStore(const std::filesystem::path& file);
    ~THistoryStore();
    THistoryStore(const THistoryStore&) = delete;
    THistoryStore& operator=(const THistoryStore&) = delete;

    /// Adds `record` and drops the oldest entries beyond the limits, in one transaction.
    /// Returns the new entry's id. Throws EHistoryError; then nothing was written.
    int64_t add(const THistoryRecord& record);

    /// The entries, newest first, that match `filter` (empty: all), case ignored: every word of
    /// it (of two characters or more) begins a word of the address, status, ids or body text, or the whole
    /// filter is part of the address, status or ids. At most `limit` of them when it is not negative.
    [[nodiscard]] std::vector<THistoryRow> rows(const std::string& filter = {}, int64_t limit = -1);

    /// The exchanges of suite runs named `suite` (exactly), newest first, at most `limit` of them
    /// when it is not negative; with their suite, row and step.
    [[nodiscard]] std::vector<THistoryRow> suiteRows(const std::string& suite, int64_t limit = -1);

    /// One entry whole; none when there is no entry `id`.
    [[nodiscard]] std::optional<THistoryRecord> record(int64_t id);

    /// Deletes entry `id`; false when there was none.
    bool remove(int64_t id);

    [[nodiscard]] THistoryLimits limits();
    /// Keeps the new limits and applies them at once.
    void setLimits(const THistoryLimits& limits);

    /// How many bytes of text of a body the filter searches; beyond that a body is kept, not searched.
    static constexpr size_t SearchedBodyBytes = size_t{256} * 1024;

private:
    void createSchema();
    void addMissingColumns();
    [[nodiscard]] bool hasColumn(const char* name);
    void prune();
    void giveBackFreePages();
    void renewTextIndex();

    /// This connection counted among the process's connections to the file, from before it
    /// opens until after it has closed (see the source for why).
    class TFileClaim final {
    public:
        explicit TFileClaim(const std::filesystem::path& file);
        ~TFileClaim();
        TFileClaim(const TFileClaim&) = delete;
        TFileClaim& operator=(const TFileClaim&) = delete;

    private:
        uint64_t Device = 0;
        uint64_t Inode = 0;
    };

    struct TCloser {
        void operator()(sqlite3* db) const;
    };
    std::filesystem::path File;
    TFileClaim Claim; // before Db, so that it goes after the connection has closed
    std::unique_ptr<sqlite3, TCloser> Db;
};
