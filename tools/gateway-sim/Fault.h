#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gatewaysim {

/// A fault a partner's acceptance suite must catch: the gateway answers, but wrongly.
enum class Fault : std::size_t {
    ReceiptRejected, // the receipt says rejected, with 200
    ReceiptOtherId,  // the receipt names another message id
    ReportMissing,   // a download hands out no report
    ReportDuplicate, // a download hands out every report twice
    ReportOtherId,   // a download's reports name other message ids
    ConfirmIgnored,  // a confirmation says confirmed, but the reports stay
    XmlMalformed,    // the answer is not well-formed XML
    NamespaceWrong,  // the answer's root is in a namespace of its own
    SchemaViolation, // an element stands where the answer's form has none
    Status500,       // 500 with an internal error, nothing done
    Slow,            // the answer comes after any sensible time limit
};

inline constexpr std::size_t faultCount = 11;

/// A set of faults.
using Faults = std::bitset<faultCount>;

/// How long an answer under the `slow` fault waits.
inline constexpr std::chrono::milliseconds slowFaultDelay{15'000};

struct FaultInfo {
    Fault fault;
    std::string_view name;
    /// One line for --help and the manual page.
    std::string_view meaning;
};

/// Every fault, in the order the help lists them.
[[nodiscard]] std::span<const FaultInfo> faultTable();

/// The fault called `name` (receipt-rejected, ...), if any.
[[nodiscard]] std::optional<Fault> faultNamed(std::string_view name);

/// "receipt-other-id,slow": the names of the faults in `set`, in the table's order.
[[nodiscard]] std::string describeFaults(const Faults& set);

[[nodiscard]] inline bool has(const Faults& faults, Fault fault) {
    return faults.test(static_cast<std::size_t>(fault));
}

inline void add(Faults& faults, Fault fault) {
    faults.set(static_cast<std::size_t>(fault));
}

/// Those of `set` that bend an answer wherever it comes from: xml-malformed, namespace-wrong,
/// schema-violation, status-500 and slow.
[[nodiscard]] Faults anyAnswerFaults(const Faults& set);

/// The address an answer comes from, which decides the faults that can shape it.
enum class FaultPlace : std::uint8_t { Receiver, Sender, Confirm };
/// Those of `set` that shape an answer at `place`: the receipt faults the receiver's, the
/// report faults the sender's (a download), confirm-ignored the confirmation's, the rest any.
[[nodiscard]] Faults faultsAt(const Faults& set, FaultPlace place);

/// The reply `body` with the faults that bend an answer's XML applied: namespace-wrong,
/// schema-violation and xml-malformed (last, so the others still show in the text).
[[nodiscard]] std::string withXmlFaults(std::string body, const Faults& set);

} // namespace gatewaysim
