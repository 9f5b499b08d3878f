#include "Library/unMailbox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Components/Coders/coders.h"
#include "Library/unAddress.h"
#include "Library/unStrings.h"
#include "Platform/userdirs.h"

namespace {

std::string hexOf(const std::string& bytes) {
    std::string hex;
    for (const char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        hex += pair;
    }
    return hex;
}

std::string mailboxName(const std::string& partner, const std::string& receivingUrl) {
    return "the mailbox of partner " + partner + " at " + maskedAddress(receivingUrl);
}

} // namespace

std::filesystem::path mailboxLockFile(const std::string& partner, const std::string& receivingUrl) {
    const std::filesystem::path runtime = userRuntimeDir();
    if (runtime.empty())
        throw EMailboxBusy("no folder for the mailbox locks: $XDG_RUNTIME_DIR is not set and neither "
                           "/run/user/<uid> nor /tmp/vantry-<uid> is a private folder of this user");
    const std::filesystem::path folder = runtime / "Vantry";
    if (const int error = makePrivateFolder(folder); error != 0)
        throw EMailboxBusy("cannot make the folder of the mailbox locks " + folder.string() + ": " +
                           std::strerror(error));
    // The address may hold user information and the partner name odd characters: neither goes
    // into a file name as it is.
    return folder / ("mailbox-" + hexOf(SHA1(partner + "\n" + normalizedAddress(receivingUrl))) + ".lock");
}

TMailboxLock::TMailboxLock(std::string partner, std::string receivingUrl, std::chrono::milliseconds wait)
    : Partner(std::move(partner)), ReceivingUrl(std::move(receivingUrl)), Wait(wait) {}

void TMailboxLock::take(const std::function<void(const std::string& what)>& onWait) {
    if (Lock.held())
        return;
    const std::filesystem::path file = mailboxLockFile(Partner, ReceivingUrl);
    const auto waiting = [&] {
        if (onWait)
            onWait("waiting up to " + std::to_string(Wait.count() / 1000) + " s for " +
                   mailboxName(Partner, ReceivingUrl) + ", which another run holds (" + file.string() + ")");
    };
    const int error = Lock.acquire(file, Wait, waiting);
    if (error == EWOULDBLOCK)
        throw EMailboxBusy(mailboxName(Partner, ReceivingUrl) + " was still held by another run after " +
                           std::to_string(Wait.count() / 1000) + " s (" + file.string() + ")");
    if (error != 0)
        throw EMailboxBusy("cannot lock " + mailboxName(Partner, ReceivingUrl) + ": " + file.string() + ": " +
                           std::strerror(error));
}

bool usesTheMailbox(TSuiteStepKind kind) {
    return kind == TSuiteStepKind::Download || kind == TSuiteStepKind::Confirm;
}

bool samePosition(const TSourcePosition& a, const TSourcePosition& b) {
    return a.file == b.file && a.line == b.line && a.column == b.column;
}

std::optional<TSourcePosition> lastMailboxStep(const TSuite& suite) {
    std::optional<TSourcePosition> last;
    for (const std::vector<TSuiteStep>* section : {&suite.setup, &suite.steps, &suite.teardown})
        for (const TSuiteStep& step : *section)
            if (usesTheMailbox(step.kind))
                last = step.at;
    return last;
}
