/*
 * Turns the bytes of a posted message request into a verdict. The body is parsed, the root element
 * checked, and the fields copied into a RawFields, so that the later steps work on plain strings
 * and not on the XML tree. These steps run in a fixed order, from unfilled, missing and overlong
 * fields through the partner name to the authentication value, and the first one that objects
 * decides the rejection. Each step returns an empty optional when it has no objection. Nothing is
 * kept between calls.
 */
#include "RequestCheck.h"

#include <array>
#include <optional>

#include <pugixml.hpp>

#include "AuthCheck.h"
#include "XmlCheck.h"

namespace gatewaysim {

namespace {

// Compares the namespace URI and the local name instead of the prefixed name, so the prefix a
// sender picks does not matter.
bool isElement(const pugi::xml_node& node, std::string_view uri, std::string_view name) {
    return node.type() == pugi::node_element && localName(node.name()) == name && namespaceUri(node) == uri;
}

// Searches depth-first below scope, at any depth, and returns the first match. Without a match the
// result is a null node, on which pugixml still allows attribute() and gives empty values.
pugi::xml_node findElement(const pugi::xml_node& scope, std::string_view uri, std::string_view name) {
    return scope.find_node([uri, name](const pugi::xml_node& node) { return isElement(node, uri, name); });
}

// The value is the element's text as one piece: markup inside it (a child element, or a comment or
// CDATA section that splits the text) is something a strict gateway does not read past.
std::string authValueProblem(const pugi::xml_node& auth) {
    // For example, ab<![CDATA[cd]]> makes two pieces, of which auth.text() would return just ab.
    size_t pieces = 0;
    for (const pugi::xml_node& child : auth.children()) {
        if (child.type() == pugi::node_element) {
            return "m2m:auth holds the element " + std::string(child.name()) +
                   ": it must hold the authentication value alone";
        }
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            ++pieces;
        }
    }
    if (pieces > 1) {
        return "the text of m2m:auth is split by markup (a comment or a CDATA section): it must hold the "
               "authentication value as one piece of text";
    }
    // An element without any text passes here; its empty value is left to verifyAuthentication.
    return {};
}

// The message stays empty for refusals that come before the fields are read.
RequestVerdict reject(std::string code, std::string reason, MessageRequest message = {}) {
    return RequestVerdict{std::move(message), Rejection{std::move(code), std::move(reason)}};
}

// The fields read from the request, before any judgement.
struct RawFields {
    std::string partner;
    std::string id;
    std::string timestamp;
    std::string authType;
    std::string authValue;
    std::string authProblem;
    std::string suffix;
    std::string msisdn;
    bool hasAuth = false;
};

RawFields readFields(const pugi::xml_node& root) {
    RawFields fields;
    // A missing attribute reads as an empty string, so from here on missing and empty are the
    // same.
    fields.partner = root.attribute("from-client").value();
    fields.id = root.attribute("from-id").value();
    fields.timestamp = root.attribute("timestamp").value();
    if (const pugi::xml_node auth = findElement(root, m2mNamespace, "auth")) {
        // Recorded separately because an absent element and one without a type would both leave
        // authType empty.
        fields.hasAuth = true;
        fields.authType = auth.attribute("type").value();
        fields.authValue = auth.text().get();
        fields.authProblem = authValueProblem(auth);
    }
    // Either element may be absent, which leaves the field empty. No later check asks for a suffix
    // or msisdn; just their length is limited.
    fields.suffix = findElement(root, smsNamespace, "out").attribute("suffix").value();
    fields.msisdn = findElement(root, smsNamespace, "rcpt").attribute("msisdn").value();
    return fields;
}

// A field that still holds its template placeholder was never filled in.
std::optional<Rejection> findUnfilledPlaceholder(const RawFields& fields) {
    // The slots point into fields and live no longer than this call. The whole value must equal
    // the placeholder: $ID is refused, while $ID7 counts as filled in.
    const std::array<std::pair<const std::string*, std::string_view>, 5> slots{{
        {&fields.partner, "$PARTNERNAME"},
        {&fields.id, "$ID"},
        {&fields.timestamp, "$TIMESTAMP"},
        {&fields.authType, "$AUTHTYPE"},
        {&fields.authValue, "$PASS"},
    }};
    for (const auto& [value, placeholder] : slots) {
        if (*value == placeholder) {
            return Rejection{"unfilled-template",
                             std::string("the request still holds the template placeholder ")
                                 .append(placeholder)
                                 .append(": compose the message (\"Post a message\") before sending it")};
        }
    }
    return std::nullopt;
}

std::optional<Rejection> findMissingField(const RawFields& fields) {
    const std::array<std::pair<const std::string*, std::string_view>, 3> required{{
        {&fields.partner, "the attribute from-client of m2m:request"},
        {&fields.id, "the attribute from-id of m2m:request"},
        {&fields.timestamp, "the attribute timestamp of m2m:request"},
    }};
    for (const auto& [value, where] : required) {
        if (value->empty()) {
            return Rejection{"missing-field", std::string(where).append(" is missing or empty")};
        }
    }
    // Tested before the type, so that a request without the element is told so and not that an
    // attribute is missing.
    if (!fields.hasAuth) {
        return Rejection{"missing-field", "the element m2m:auth is missing"};
    }
    if (fields.authType.empty()) {
        return Rejection{"missing-field", "the attribute type of m2m:auth is missing or empty"};
    }
    return std::nullopt;
}

std::optional<Rejection> findOverlongField(const RawFields& fields) {
    // The authentication value is not listed, as it does not become part of the MessageRequest.
    const std::array<std::pair<const std::string*, std::string_view>, 5> stored{{
        {&fields.partner, "from-client"},
        {&fields.id, "from-id"},
        {&fields.timestamp, "timestamp"},
        {&fields.suffix, "suffix"},
        {&fields.msisdn, "msisdn"},
    }};
    for (const auto& [value, name] : stored) {
        // Counts bytes, not characters: 256 bytes pass and 257 are refused.
        if (value->size() > maxFieldLength) {
            return Rejection{"field-too-long", std::string("the value of ")
                                                   .append(name)
                                                   .append(" is longer than ")
                                                   .append(std::to_string(maxFieldLength))
                                                   .append(" bytes")};
        }
    }
    return std::nullopt;
}

std::optional<Rejection> verifyAuthentication(const RawFields& fields, const PartnerAccount& partner) {
    // A split or nested value matters just for the two types whose value gets read. With another
    // type the sender hears about the type instead, at the end of this function.
    if (!fields.authProblem.empty() && (fields.authType == "hash" || fields.authType == "basic")) {
        return Rejection{"malformed-auth", fields.authProblem};
    }
    if (fields.authType == "hash") {
        // The hash is checked against the partner and id as they came in the request, so a value
        // made for one from-id does not fit another.
        if (verifyHashAuth(fields.authValue, fields.partner, fields.id, partner.password)) {
            return std::nullopt;
        }
        return Rejection{"bad-hash", "the authentication value is not the Base64 HMAC-SHA1 of \"" +
                                         fields.partner + ":" + fields.id +
                                         "\" keyed with the partner password: check the password"};
    }
    if (fields.authType == "basic") {
        if (verifyBasicAuth(fields.authValue, partner.password)) {
            return std::nullopt;
        }
        return Rejection{"bad-password", "the password in m2m:auth is not the partner's password"};
    }
    return Rejection{"unsupported-auth-type", "the type of m2m:auth must be \"hash\" or \"basic\""};
}

} // namespace

RequestVerdict checkMessageRequest(std::string_view body, const PartnerAccount& partner) {
    pugi::xml_document doc;
    if (const std::optional<XmlProblem> problem = parseWellFormed(body, doc)) {
        return reject("bad-xml", "the body is not well-formed XML: " + problem->what + " at byte " +
                                     std::to_string(problem->offset));
    }
    // The nodes point into doc, which therefore has to outlive root and readFields.
    const pugi::xml_node root = doc.document_element();
    if (!isElement(root, m2mNamespace, "request")) {
        return reject("not-a-message-request", std::string("the root element is ")
                                                   .append(root.name())
                                                   .append(" in the namespace \"")
                                                   .append(namespaceUri(root))
                                                   .append("\", not m2m:request in \"")
                                                   .append(m2mNamespace)
                                                   .append("\""));
    }
    const RawFields fields = readFields(root);
    // Copied rather than moved, because the checks below still read fields.
    MessageRequest message{fields.partner, fields.id, fields.timestamp, fields.suffix, fields.msisdn};
    // Placeholders come first: an untouched template would otherwise be refused for a less helpful
    // reason, such as $PARTNERNAME being an unknown partner.
    for (auto check : {findUnfilledPlaceholder, findMissingField, findOverlongField}) {
        if (std::optional<Rejection> rejection = check(fields)) {
            // A refused request still carries its fields, overlong ones at full length, so the
            // message alone does not show that it was accepted.
            return RequestVerdict{std::move(message), std::move(*rejection)};
        }
    }
    // Has to come before the authentication, since the password used there belongs to this one
    // partner.
    if (fields.partner != partner.name) {
        return reject("unknown-partner",
                      "the partner " + fields.partner + " is not known here; this gateway serves " +
                          partner.name,
                      std::move(message));
    }
    if (std::optional<Rejection> rejection = verifyAuthentication(fields, partner)) {
        return RequestVerdict{std::move(message), std::move(*rejection)};
    }
    // The empty Rejection has an empty code, which is what accepted() looks for.
    return RequestVerdict{std::move(message), {}};
}

} // namespace gatewaysim
