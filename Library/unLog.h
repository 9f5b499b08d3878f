#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// The activity log: records appended to a plain text file, authentication values masked.

/// The log's file name, relative to the working directory at the moment of each call.
inline constexpr const char* LogFileName = "Marendolog.txt";

/// The line that stands before and after a record's title: 56 hyphens.
inline constexpr std::string_view LogSeparator = "--------------------------------------------------------";

/// What replaces a non-empty authentication value in a logged text.
inline constexpr std::string_view MaskedValue = "********";

/// Calls `sink` with the pieces of `text` in order, every non-empty m2m:auth value replaced
/// by MaskedValue. The pieces view `text` or MaskedValue; nothing is copied.
void forEachMaskedPiece(std::string_view text, const std::function<void(std::string_view)>& sink);

/// `text` with every non-empty m2m:auth value replaced by eight asterisks.
std::string maskAuthValues(std::string_view text);

/// Appends one record (separator, title, separator, masked text, each line ended by CR LF)
/// to `fileName` (created with mode 0600), holding an exclusive lock on it while writing, and
/// closes it again. A lock another writer holds fails the record at once, unless `lockWait`
/// allows waiting for it that long.
/// Throws EInOutError carrying errno when the open, lock, a write, the flush or the close fails;
/// what was already written stays.
void appendLogRecord(const std::string& fileName, const std::string& title, std::string_view text,
                     std::chrono::milliseconds lockWait = std::chrono::milliseconds::zero());

/// Opens `fileName` for appending as appendLogRecord does (created with mode 0600 when missing)
/// and closes it again, writing nothing: whether the log can be written, asked before anything
/// is sent. Throws EInOutError carrying errno.
void openLogFile(const std::string& fileName);
