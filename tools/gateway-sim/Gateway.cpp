/*
 * Plays the gateway's three exchanges: taking a message, handing out delivery reports and
 * confirming them, each answered with an XML reply and a short summary. An accepted message queues
 * a report under a rising number, which falls due after the configured delay. A download lists the
 * reports that are due and remembers their numbers under the caller's session, but removes
 * nothing. Only a confirmation of that session takes them off. Reports and sessions are shared
 * between requests and guarded by one mutex.
 */
#include "Gateway.h"

#include <algorithm>
#include <optional>

#include <pugixml.hpp>

#include "LogText.h"
#include "ReplyXml.h"

namespace gatewaysim {

namespace {

// The text of the bad-session answer names this limit too, so change both together.
constexpr size_t maxSessionLength = 64;

// The same length and alphabet as `id`, one character changed: what a gateway that mixed up two
// messages would name.
std::string otherMessageId(std::string id) {
    if (!id.empty()) {
        // "m-12" becomes "m-1X". An id that already ends in X gets Y, or it would come back
        // unchanged.
        id.back() = id.back() == 'X' ? 'Y' : 'X';
    }
    return id;
}

// namedId goes into the XML, while the summary takes the id from the request. Under
// receipt-other-id the reply therefore names the wrong message and the summary still shows the
// real one.
Reply receipt(int status, std::string_view verdict, const RequestVerdict& checked,
              const std::string& namedId) {
    pugi::xml_document doc;
    pugi::xml_node root = startReplyDocument(doc, "receipt");
    // A string_view need not end in a null character, which pugixml's C strings need, hence the
    // copy.
    root.append_attribute("status") = std::string(verdict).c_str();
    if (!checked.accepted()) {
        root.append_attribute("reason") = checked.rejection.code.c_str();
    }
    // Without an id the attribute is left out, not written empty.
    if (!namedId.empty()) {
        root.append_attribute("message-id") = namedId.c_str();
    }
    if (!checked.accepted()) {
        root.text() = checked.rejection.reason.c_str();
    }
    std::string summary(verdict);
    if (!checked.accepted()) {
        summary.append(1, ' ').append(checked.rejection.code);
    }
    if (!checked.message.id.empty()) {
        summary.append(" id=").append(printableForLog(checked.message.id));
    }
    return Reply{status, serializeReply(doc), std::move(summary), {}};
}

Reply receipt(int status, std::string_view verdict, const RequestVerdict& checked) {
    return receipt(status, verdict, checked, checked.message.id);
}

// The codes are compared as text, so one renamed where it is made would quietly turn from 403 into
// 400.
int statusFor(const Rejection& rejection) {
    if (rejection.code == "unknown-partner" || rejection.code == "bad-hash" ||
        rejection.code == "bad-password") {
        return 403;
    }
    return 400;
}

std::optional<Reply> sessionProblem(std::string_view session, std::string_view action) {
    const auto problem = [](const std::string& code, const std::string& text) {
        return Reply{400, errorReply(code, text), "rejected " + code, {}};
    };
    // Needs its own check: all_of is true for an empty range, so the test below would let an empty
    // session through.
    if (session.empty()) {
        return problem("missing-session", "the query names no session: " + std::string(action) +
                                              " needs ?session= followed by the session id");
    }
    const bool wellFormed =
        session.size() <= maxSessionLength && std::all_of(session.begin(), session.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_';
        });
    if (!wellFormed) {
        return problem("bad-session", "a session id is 1 to 64 letters, digits, '-' or '_'");
    }
    return std::nullopt;
}

// Holds references only, so it must not outlive the strings it is built from; send builds one for
// the length of a single call.
struct ReportText {
    const std::string& messageId;
    const std::string& msisdn;
    const std::string& suffix;
    const std::string& received;
};

void appendReport(pugi::xml_node& root, const ReportText& report) {
    pugi::xml_node node = root.append_child("report");
    node.append_attribute("message-id") = report.messageId.c_str();
    node.append_attribute("msisdn") = report.msisdn.c_str();
    node.append_attribute("suffix") = report.suffix.c_str();
    node.append_attribute("status") = "delivered";
    node.append_attribute("received") = report.received.c_str();
}

} // namespace

Gateway::Gateway(PartnerAccount partner, GatewayLimits limits, ReportTiming timing)
    : partner_(std::move(partner)), limits_(limits), timing_(std::move(timing)) {}

// The real check comes before any fault, so a bad request gets its true rejection even when faults
// are set.
Reply Gateway::receive(std::string_view body, const Faults& faults) {
    RequestVerdict checked = checkMessageRequest(body, partner_);
    if (!checked.accepted()) {
        return receipt(statusFor(checked.rejection), "rejected", checked);
    }
    if (has(faults, Fault::ReceiptRejected)) {
        // Filling in the rejection is what makes accepted() false, and receipt then writes the
        // reason. The return comes before a report is queued, so a message refused this way leaves
        // none behind.
        checked.rejection = {"refused",
                             "the gateway rejected the message (a rejection the simulator plays on "
                             "purpose)"};
        return receipt(200, "rejected", checked);
    }
    {
        // The size check and the insertion share one lock, or two requests could both take the
        // last place. Reports not yet due count as well: with a limit of 100 and 100 held, the
        // next message gets 503.
        std::lock_guard lock(mutex_);
        if (reports_.size() >= limits_.maxReports) {
            checked.rejection = {"queue-full", "the gateway holds " + std::to_string(limits_.maxReports) +
                                                   " unconfirmed reports: download and confirm them first"};
        } else {
            // Each report carries two times: a UTC text to show in the download, and a point on
            // the timing clock that decides when it is due.
            reports_.emplace(nextReport_++,
                             Report{checked.message.id, checked.message.msisdn, checked.message.suffix,
                                    utcTimestamp(), timing_.now() + timing_.delay});
        }
    }
    if (!checked.accepted()) {
        return receipt(503, "rejected", checked);
    }
    // The report was queued under the real id, so receipt-other-id bends only the receipt.
    return receipt(200, "accepted", checked,
                   has(faults, Fault::ReceiptOtherId) ? otherMessageId(checked.message.id)
                                                      : checked.message.id);
}

// Downloading again before a confirmation hands out the same reports again, along with those that
// have fallen due since.
Reply Gateway::send(std::string_view session, const Faults& faults) {
    if (std::optional<Reply> problem = sessionProblem(session, "a download")) {
        return *problem;
    }
    pugi::xml_document doc;
    pugi::xml_node root = startReplyDocument(doc, "reports");
    root.append_attribute("session") = std::string(session).c_str();
    size_t count = 0;
    size_t heldBack = 0;
    {
        std::lock_guard lock(mutex_);
        const std::chrono::steady_clock::time_point now = timing_.now();
        std::vector<uint64_t> handedOut;
        handedOut.reserve(reports_.size());
        for (const auto& [number, report] : reports_) {
            // A report due exactly now goes out. One held back is not remembered under the
            // session, so confirming that session leaves it waiting.
            if (report.due > now) {
                ++heldBack;
                continue;
            }
            // Skipped before its number is noted, so a confirmation cannot remove a report the
            // client never saw.
            if (has(faults, Fault::ReportMissing)) {
                continue;
            }
            // Noted once, however many copies go out. With three reports due and report-duplicate
            // set, the download says count 6 and its confirmation says 3.
            handedOut.push_back(number);
            const std::string namedId =
                has(faults, Fault::ReportOtherId) ? otherMessageId(report.messageId) : report.messageId;
            for (int copy = has(faults, Fault::ReportDuplicate) ? 2 : 1; copy > 0; --copy) {
                appendReport(root, {namedId, report.msisdn, report.suffix, report.received});
                ++count;
            }
        }
        // Done under the same lock as the walk, and for an empty download too: its confirmation
        // then answers confirmed with count 0, not unknown-session.
        rememberSession(std::string(session), std::move(handedOut));
    }
    // The count is known only after the walk; inserting it here keeps it next to the session
    // attribute.
    root.insert_attribute_after("count", root.attribute("session")) = std::to_string(count).c_str();
    std::string summary = "handed out " + std::to_string(count) + " report(s)";
    std::string scenario;
    if (heldBack > 0) {
        summary.append(", ").append(std::to_string(heldBack)).append(" held back");
        scenario = "report-delay=" + std::to_string(timing_.delay.count()) + "s";
    }
    return Reply{200, serializeReply(doc), std::move(summary), std::move(scenario)};
}

Reply Gateway::confirm(std::string_view session, const Faults& faults) {
    if (std::optional<Reply> problem = sessionProblem(session, "a confirmation")) {
        return *problem;
    }
    pugi::xml_document doc;
    pugi::xml_node root = startReplyDocument(doc, "confirmation");
    root.append_attribute("session") = std::string(session).c_str();
    // Held to the end, because found points into sessions_, which another request could change.
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(std::string(session));
    // Also the answer for a session that rememberSession has dropped to make room.
    if (found == sessions_.end()) {
        root.append_attribute("status") = "unknown-session";
        root.append_attribute("count") = 0;
        root.text() = "no download was made under this session, so nothing was confirmed";
        return Reply{404, serializeReply(doc), "unknown session", {}};
    }
    if (found->second.confirmed) {
        root.append_attribute("status") = "already-confirmed";
        root.append_attribute("count") = 0;
        root.text() = "this session was confirmed before; nothing more to confirm";
        return Reply{200, serializeReply(doc), "already confirmed", {}};
    }
    size_t removed = 0;
    if (has(faults, Fault::ConfirmIgnored)) {
        // Says what it would have removed, and removes nothing: the session may be confirmed again.
        for (const uint64_t number : found->second.handedOut) {
            // Counts only reports that still exist, as erase does below, so the number matches
            // what a real confirmation would give.
            removed += reports_.count(number);
        }
    } else {
        for (const uint64_t number : found->second.handedOut) {
            // Two sessions may have been handed the same reports. If both got the same two,
            // confirming the first removes 2 and confirming the second removes 0.
            removed += reports_.erase(number);
        }
        found->second.handedOut.clear();
        // The session itself stays, so that a repeated confirmation is answered already-confirmed.
        found->second.confirmed = true;
    }
    root.append_attribute("status") = "confirmed";
    root.append_attribute("count") = static_cast<unsigned long long>(removed);
    return Reply{200, serializeReply(doc), "confirmed " + std::to_string(removed) + " report(s)", {}};
}

// Includes reports that are not due yet.
size_t Gateway::waitingReports() const {
    std::lock_guard lock(mutex_);
    return reports_.size();
}

// The caller holds mutex_. A known name gets a new list and is open for confirmation again, but
// keeps its old place in sessionOrder_, so each name stands there once.
void Gateway::rememberSession(const std::string& name, std::vector<uint64_t> handedOut) {
    const auto found = sessions_.find(name);
    if (found != sessions_.end()) {
        found->second = Session{std::move(handedOut), false};
        return;
    }
    // Drops the sessions first used longest ago: with room for two and A and B held, C pushes out
    // A. The reports they named stay. The test for an empty order ends the loop even with a limit
    // of 0.
    while (!sessionOrder_.empty() && sessions_.size() >= limits_.maxSessions) {
        sessions_.erase(sessionOrder_.front());
        sessionOrder_.pop_front();
    }
    sessions_.emplace(name, Session{std::move(handedOut), false});
    sessionOrder_.push_back(name);
}

} // namespace gatewaysim
