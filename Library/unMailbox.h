#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "Library/unSuite.h"
#include "Platform/filelock.h"

// Two runs that download and confirm from one mailbox would confirm each other's reports: a run
// holds the mailbox of a partner and Receiving URL from its first download to its last confirm.

/// How long a run waits, by default, for another run to let go of a mailbox.
inline constexpr std::chrono::seconds MailboxLockWait{300};

/// The mailbox could not be had: held by another run beyond the wait, or no lock file usable.
class EMailboxBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The lock file of the mailbox of `partner` at `receivingUrl` (compared as RFC 3986 compares
/// addresses): <runtime folder>/Vantry/mailbox-<SHA-1 hex>.lock. Throws EMailboxBusy when
/// there is no runtime folder to put it in.
[[nodiscard]] std::filesystem::path mailboxLockFile(const std::string& partner,
                                                    const std::string& receivingUrl);

/// One mailbox, taken on the first take() and held until release() or destruction.
class TMailboxLock final {
public:
    TMailboxLock(std::string partner, std::string receivingUrl, std::chrono::milliseconds wait);

    /// Takes the mailbox unless it is held already; `onWait` hears once what it waits for.
    /// Throws EMailboxBusy when the wait runs out or the lock file cannot be used.
    void take(const std::function<void(const std::string& what)>& onWait = {});
    void release() { Lock.release(); }
    [[nodiscard]] bool held() const { return Lock.held(); }

private:
    std::string Partner;
    std::string ReceivingUrl;
    std::chrono::milliseconds Wait;
    TFileLock Lock;
};

/// Whether a step of this kind reads or empties the mailbox: a download or a confirm.
[[nodiscard]] bool usesTheMailbox(TSuiteStepKind kind);

[[nodiscard]] bool samePosition(const TSourcePosition& a, const TSourcePosition& b);

/// The step after which a row lets go of the mailbox: its last download or confirm.
[[nodiscard]] std::optional<TSourcePosition> lastMailboxStep(const TSuite& suite);
