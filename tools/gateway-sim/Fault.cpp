/*
 * Holds the table of faults the simulator can play, and the functions that look them up, narrow a
 * set to those that fit an answer, and bend a reply's XML. A name becomes a Fault through
 * faultNamed, and faultsAt reduces a set to what can matter at one address. withXmlFaults then
 * rewrites a finished reply body. Nothing here changes shared state.
 */
#include "Fault.h"

#include <algorithm>
#include <array>

#include <pugixml.hpp>

#include "ReplyXml.h"

namespace gatewaysim {

namespace {

// Rows and faultCount must change together: a row too many does not compile, but a missing one
// would leave an entry with an empty name. The order of the rows is also the order describeFaults
// writes.
constexpr std::array<FaultInfo, faultCount> faults{{
    {Fault::ReceiptRejected, "receipt-rejected",
     "a message is answered 200 with a receipt of status rejected"},
    {Fault::ReceiptOtherId, "receipt-other-id", "the receipt names another message id"},
    {Fault::ReportMissing, "report-missing", "a download hands out no delivery report"},
    {Fault::ReportDuplicate, "report-duplicate", "a download hands out every report twice"},
    {Fault::ReportOtherId, "report-other-id", "a download's reports name other message ids"},
    {Fault::ConfirmIgnored, "confirm-ignored", "a confirmation says confirmed, but the reports stay"},
    {Fault::XmlMalformed, "xml-malformed", "the answer is not well-formed XML (its last '>' is missing)"},
    {Fault::NamespaceWrong, "namespace-wrong", "the answer's root element is in a namespace of its own"},
    {Fault::SchemaViolation, "schema-violation",
     "a <detail> element comes first in the answer, where its form has none"},
    {Fault::Status500, "status-500", "500 with <error reason=\"internal-error\">, nothing done"},
    {Fault::Slow, "slow", "the answer comes after 15 s, beyond a suite's time limits"},
}};

constexpr const char* wrongNamespace = "http://www.q-fone.example/public/not-the-gateway.xs";

Faults only(const Faults& faults, std::initializer_list<Fault> kept) {
    Faults result;
    for (const Fault fault : kept) {
        if (has(faults, fault)) {
            add(result, fault);
        }
    }
    return result;
}

} // namespace

std::span<const FaultInfo> faultTable() {
    return faults;
}

std::optional<Fault> faultNamed(std::string_view name) {
    // The whole name must match, case included: "slow" is found, "Slow" gives nullopt.
    const auto* const found = std::find_if(faults.begin(), faults.end(),
                                           [name](const FaultInfo& info) { return info.name == name; });
    return found == faults.end() ? std::nullopt : std::optional<Fault>(found->fault);
}

std::string describeFaults(const Faults& set) {
    std::string text;
    for (const FaultInfo& info : faults) {
        if (has(set, info.fault)) {
            text.append(text.empty() ? "" : ",").append(info.name);
        }
    }
    return text;
}

Faults anyAnswerFaults(const Faults& set) {
    return only(set, {Fault::XmlMalformed, Fault::NamespaceWrong, Fault::SchemaViolation, Fault::Status500,
                      Fault::Slow});
}

Faults faultsAt(const Faults& set, FaultPlace place) {
    // For example, receipt-rejected, report-missing and slow together become report-missing and
    // slow at the Sender.
    const Faults result = anyAnswerFaults(set);
    switch (place) {
    case FaultPlace::Receiver:
        return result | only(set, {Fault::ReceiptRejected, Fault::ReceiptOtherId});
    case FaultPlace::Sender:
        return result | only(set, {Fault::ReportMissing, Fault::ReportDuplicate, Fault::ReportOtherId});
    case FaultPlace::Confirm:
        return result | only(set, {Fault::ConfirmIgnored});
    }
    return result;
}

std::string withXmlFaults(std::string body, const Faults& set) {
    if (has(set, Fault::NamespaceWrong) || has(set, Fault::SchemaViolation)) {
        pugi::xml_document doc;
        // parse_default alone would drop the XML declaration. A body that does not parse skips
        // both changes and goes on as it came.
        if (doc.load_string(body.c_str(), pugi::parse_default | pugi::parse_declaration)) {
            pugi::xml_node root = doc.document_element();
            if (has(set, Fault::NamespaceWrong)) {
                // A default namespace on the root also covers its children without a prefix.
                root.prepend_attribute("xmlns") = wrongNamespace;
            }
            if (has(set, Fault::SchemaViolation)) {
                root.prepend_child("detail").text() = "an element the answer's form does not have here";
            }
            body = serializeReply(doc);
        }
    }
    // Works on the text and comes last, because a body broken here could no longer be parsed
    // above. "</receipt>" becomes "</receipt", and whatever follows the '>' stays.
    if (has(set, Fault::XmlMalformed)) {
        const size_t last = body.find_last_of('>');
        if (last != std::string::npos) {
            body.erase(last, 1);
        }
    }
    return body;
}

} // namespace gatewaysim
