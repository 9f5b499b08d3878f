#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace gatewaysim {

/// Why a text is not well-formed XML, and the byte offset where that shows.
struct XmlProblem {
    std::string what;
    size_t offset = 0;
};

/// Parses UTF-8 `text` into `doc` and checks that it is well-formed XML. pugixml is lenient about
/// a few things a strict peer refuses (a stray '&', '<' in an attribute value, several root
/// elements, text outside the root, repeated attributes, bytes that are not UTF-8, characters and
/// character references XML does not allow); those are checked here as well, so that whatever is
/// taken from the document can be echoed as valid XML. Document type declarations are refused, and
/// so are names that break the namespace rules (an undeclared prefix, more than one colon).
[[nodiscard]] std::optional<XmlProblem> parseWellFormed(std::string_view text, pugi::xml_document& doc);

/// The part of an element's name after its prefix.
[[nodiscard]] std::string_view localName(std::string_view qualifiedName);

/// The namespace URI an element's name is bound to by the declarations in scope ("" for none).
/// For a document parseWellFormed accepted.
[[nodiscard]] std::string_view namespaceUri(const pugi::xml_node& element);

} // namespace gatewaysim
