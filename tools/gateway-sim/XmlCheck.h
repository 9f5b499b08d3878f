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

/// Parses `text` into `doc` and checks that it is well-formed XML. pugixml is lenient about a few
/// things a strict peer refuses (a stray '&', '<' in an attribute value, several root elements,
/// text outside the root, repeated attributes); those are checked here as well. Document type
/// declarations are refused outright.
[[nodiscard]] std::optional<XmlProblem> parseWellFormed(std::string_view text, pugi::xml_document& doc);

} // namespace gatewaysim
