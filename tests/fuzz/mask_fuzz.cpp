// The log masking against an XML parser's view of where an auth value lies. The input is an XML
// fragment; the word SECRET may stand anywhere in it. When the fragment is well-formed (checked
// strictly, inside a root that declares the m2m prefix), every SECRET the parser sees inside an
// m2m:auth element must be gone from the masked text. Masking more is never a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "Finding.h"
#include "Library/unLog.h"
#include "XmlCheck.h"

namespace {

constexpr std::string_view Secret = "SECRET";
constexpr std::string_view RootOpen = "<r xmlns:m2m=\"urn:fuzz\">";
constexpr std::string_view RootClose = "</r>";

size_t countSecrets(std::string_view text) {
    size_t count = 0;
    for (size_t at = text.find(Secret); at != std::string_view::npos;
         at = text.find(Secret, at + Secret.size()))
        ++count;
    return count;
}

// Every SECRET in a node's own texts: name, value and attributes; each is a piece of the source.
size_t secretsOfNode(const pugi::xml_node& node) {
    size_t count = countSecrets(node.name()) + countSecrets(node.value());
    for (const pugi::xml_attribute& attribute : node.attributes())
        count += countSecrets(attribute.name()) + countSecrets(attribute.value());
    return count;
}

size_t secretsBelow(const pugi::xml_node& node) {
    size_t count = 0;
    for (const pugi::xml_node& child : node.children())
        count += secretsOfNode(child) + secretsBelow(child);
    return count;
}

// The SECRETs in the contents of the outermost m2m:auth elements under `node`.
size_t secretsInAuthValues(const pugi::xml_node& node) {
    size_t count = 0;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element && std::string_view(child.name()) == "m2m:auth")
            count += secretsBelow(child);
        else
            count += secretsInAuthValues(child);
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string masked = maskAuthValues(input);
    // References could spell a SECRET the source does not hold; the masking reads no references.
    if (input.find('&') != std::string_view::npos)
        return 0;

    const std::string document = std::string(RootOpen).append(input).append(RootClose);
    pugi::xml_document strict;
    if (gatewaysim::parseWellFormed(document, strict))
        return 0;
    pugi::xml_document full; // comments and instructions kept, to count what they hold
    if (!full.load_buffer(document.data(), document.size(), pugi::parse_full, pugi::encoding_utf8))
        return 0;

    const size_t hidden = secretsInAuthValues(full);
    if (countSecrets(masked) + hidden > countSecrets(input))
        reportFinding("a value inside m2m:auth shows in the masked text", input);
    return 0;
}
