/*
 * Decides whether a text is XML the gateway accepts, and fills a pugixml tree from it.
 * parseWellFormed runs the checks in a fixed order and returns the first problem: characters,
 * pugixml's own parse, a scan of the raw text, then repeated attributes and namespace prefixes on
 * the tree. Later checks lean on earlier ones; the scan, for instance, compares no tag names
 * because the parser has done so. localName and namespaceUri read the names of elements in such a
 * tree.
 */
#include "XmlCheck.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/utf8.h"

namespace gatewaysim {

namespace {

// The two reserved namespaces: declare() lets the first be bound only to the prefix xml, and the
// second to nothing.
constexpr std::string_view xmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view xmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// `pos` must not lie beyond the end, or substr throws; a text too short for the prefix just
// compares unequal.
bool startsWith(std::string_view text, size_t pos, std::string_view prefix) {
    return text.substr(pos, prefix.size()) == prefix;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The code point of a character reference's digits, or none when they name no number up to U+10FFFF.
std::optional<uint32_t> referencedCodePoint(std::string_view digits, int base) {
    if (digits.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char c : digits) {
        const auto uc = static_cast<unsigned char>(c);
        const bool isDigit = base == 16 ? std::isxdigit(uc) != 0 : std::isdigit(uc) != 0;
        if (!isDigit) {
            return std::nullopt;
        }
        // Hex "41" gives 4 * 16 + 1 = 65. The bound is tested after each digit, so the product
        // stays far below the 32-bit limit however many digits follow.
        value = value * static_cast<uint32_t>(base) +
                static_cast<uint32_t>(std::isdigit(uc) ? c - '0' : std::tolower(uc) - 'a' + 10);
        if (value > 0x10FFFF) {
            return std::nullopt;
        }
    }
    return value;
}

// What is wrong with the reference an '&' at `pos` starts, if anything: it must be a predefined
// entity or a character reference to a character XML allows.
std::optional<std::string> referenceProblem(std::string_view text, size_t pos) {
    const size_t semicolon = text.find(';', pos + 1);
    // The ';' must come within 16 bytes, so a stray '&' is not paired with one far off in the
    // text.
    if (semicolon == std::string_view::npos || semicolon - pos > 16) {
        return "'&' that starts no entity or character reference";
    }
    const std::string_view name = text.substr(pos + 1, semicolon - pos - 1);
    static constexpr std::array<std::string_view, 5> predefined{"lt", "gt", "amp", "apos", "quot"};
    if (std::find(predefined.begin(), predefined.end(), name) != predefined.end()) {
        return std::nullopt;
    }
    if (!name.starts_with('#')) {
        return "'&' that starts no entity or character reference";
    }
    // Only a lowercase x marks hex: "#x41" and "#65" both name 65, while "#X41" is read as decimal
    // and fails at the X.
    const bool hex = name.starts_with("#x");
    const std::optional<uint32_t> code = referencedCodePoint(name.substr(hex ? 2 : 1), hex ? 16 : 10);
    if (!code || !isXmlChar(*code)) {
        return "character reference to no character XML allows";
    }
    return std::nullopt;
}

// Every byte must belong to a UTF-8 character that XML allows: what the gateway echoes stays valid.
std::optional<XmlProblem> findBadCharacter(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        // nextUtf8 moves `pos`, so the character's start is kept for the report.
        const size_t at = pos;
        const std::optional<uint32_t> c = nextUtf8(text, pos);
        if (!c) {
            return XmlProblem{"bytes that are not UTF-8", at};
        }
        if (!isXmlChar(*c)) {
            return XmlProblem{"a character XML does not allow", at};
        }
    }
    return std::nullopt;
}

// A lexical pass over the raw text for what pugixml lets through.
class LexicalScan final {
public:
    explicit LexicalScan(std::string_view text) : text_(text) {}

    std::optional<XmlProblem> run() {
        // A byte order mark left in place would be refused as text outside the root element.
        if (startsWith(text_, 0, "\xEF\xBB\xBF")) {
            pos_ = 3;
        }
        // markup() and character() either report a problem or move pos_ forward, which is what
        // ends this loop.
        while (pos_ < text_.size()) {
            std::optional<XmlProblem> problem = text_[pos_] == '<' ? markup() : character();
            if (problem) {
                return problem;
            }
        }
        return std::nullopt;
    }

private:
    [[nodiscard]] static std::optional<XmlProblem> fail(std::string what, size_t at) {
        return XmlProblem{std::move(what), at};
    }

    // `from` lies behind the opening mark so that its characters cannot help to close it: the two
    // dashes that open a comment do not count towards its end. What is skipped is not examined, so
    // '&' and '<' are free there.
    std::optional<XmlProblem> skipPast(std::string_view terminator, size_t from, std::string_view what) {
        const size_t end = text_.find(terminator, from);
        if (end == std::string_view::npos) {
            return fail(std::string("unterminated ").append(what), pos_);
        }
        pos_ = end + terminator.size();
        return std::nullopt;
    }

    // The order matters: comments and CDATA sections share their first two characters with
    // document types, so they must be recognised before those are refused. Without a document type
    // no entities can be declared, which is why referenceProblem knows just the predefined ones.
    std::optional<XmlProblem> markup() {
        if (startsWith(text_, pos_, "<!--")) {
            return skipPast("-->", pos_ + 4, "comment");
        }
        if (startsWith(text_, pos_, "<![CDATA[")) {
            if (depth_ == 0) {
                return fail("CDATA section outside the root element", pos_);
            }
            return skipPast("]]>", pos_ + 9, "CDATA section");
        }
        if (startsWith(text_, pos_, "<?")) {
            return skipPast("?>", pos_ + 2, "processing instruction");
        }
        if (startsWith(text_, pos_, "<!")) {
            return fail("document type declarations are not accepted", pos_);
        }
        if (startsWith(text_, pos_, "</")) {
            return endTag();
        }
        return startTag();
    }

    // Compares no names, as pugixml has already refused mismatched tags; it only tracks the depth.
    // Reaching 0 means the root has ended.
    std::optional<XmlProblem> endTag() {
        const size_t close = text_.find('>', pos_);
        if (close == std::string_view::npos) {
            return fail("unterminated end tag", pos_);
        }
        if (depth_ == 0) {
            return fail("end tag without a start tag", pos_);
        }
        if (--depth_ == 0) {
            rootClosed_ = true;
        }
        pos_ = close + 1;
        return std::nullopt;
    }

    // Looks for the '>' that ends the tag, passing over any inside quotes, as in the value "1>2".
    // References are checked only within quotes, where attribute values stand.
    std::optional<XmlProblem> startTag() {
        if (depth_ == 0 && rootClosed_) {
            return fail("more than one root element", pos_);
        }
        char quote = 0;
        for (size_t i = pos_ + 1; i < text_.size(); ++i) {
            const char c = text_[i];
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                } else if (c == '<') {
                    return fail("'<' inside an attribute value", i);
                } else if (c == '&') {
                    if (std::optional<std::string> problem = referenceProblem(text_, i)) {
                        return fail(std::move(*problem), i);
                    }
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '<') {
                return fail("'<' inside a tag", i);
            } else if (c == '>') {
                // An empty element opens nothing, so the depth stays; at depth 0 it is the whole
                // root. A '/' ending a quoted value is not mistaken for this, since the closing
                // quote stands between it and the '>'.
                const bool empty = text_[i - 1] == '/';
                if (!empty) {
                    ++depth_;
                } else if (depth_ == 0) {
                    rootClosed_ = true;
                }
                pos_ = i + 1;
                return std::nullopt;
            }
        }
        return fail("unterminated start tag", pos_);
    }

    std::optional<XmlProblem> character() {
        const char c = text_[pos_];
        if (depth_ == 0 && !isXmlSpace(c)) {
            return fail("text outside the root element", pos_);
        }
        if (c == '&') {
            if (std::optional<std::string> problem = referenceProblem(text_, pos_)) {
                return fail(std::move(*problem), pos_);
            }
        }
        // Moves one byte only; the rest of a checked reference then passes as plain text.
        ++pos_;
        return std::nullopt;
    }

    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;
    // Set once the depth is back at 0; from then on a further start tag would be a second root.
    bool rootClosed_ = false;
};

// Walks the tree without recursion, so deep nesting cannot exhaust the stack.
class DuplicateAttributeFinder final : public pugi::xml_tree_walker {
public:
    bool for_each(pugi::xml_node& node) override {
        // A fresh set for each node, as a name may recur in other elements. Its views point into
        // the tree, which does not change during the walk.
        std::unordered_set<std::string_view> names;
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            if (!names.insert(attribute.name()).second) {
                duplicate_ = std::string("attribute '")
                                 .append(attribute.name())
                                 .append("' repeated in element '")
                                 .append(node.name())
                                 .append("'");
                // Ends the walk and makes traverse() return false in parseWellFormed.
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] const std::string& duplicate() const { return duplicate_; }

private:
    std::string duplicate_;
};

std::string_view prefixOf(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

size_t offsetOf(const pugi::xml_node& node) {
    // pugixml gives -1 when it knows no offset; that becomes 0 instead of a huge size_t.
    return static_cast<size_t>(std::max<ptrdiff_t>(0, node.offset_debug()));
}

pugi::xml_node nextElement(pugi::xml_node node) {
    while (node && node.type() != pugi::node_element) {
        node = node.next_sibling();
    }
    return node;
}

// The prefixes declared on the way from the root to the element being checked, innermost last.
class NamespaceScopes final {
public:
    // Calling mark() before an element is entered and popTo() after its subtree removes exactly
    // the bindings added in between.
    [[nodiscard]] size_t mark() const { return bindings_.size(); }
    void popTo(size_t mark) { bindings_.resize(mark); }

    // Takes the element's own declarations into scope, then checks its name and its attributes.
    std::optional<XmlProblem> enter(const pugi::xml_node& element) {
        // Declarations come first because they also hold for the element's own name and for
        // attributes written ahead of them.
        for (const pugi::xml_attribute& attribute : element.attributes()) {
            if (std::optional<std::string> problem = declare(attribute.name(), attribute.value())) {
                return XmlProblem{std::move(*problem), offsetOf(element)};
            }
        }
        if (std::optional<std::string> problem = nameProblem(element.name(), "element")) {
            return XmlProblem{std::move(*problem), offsetOf(element)};
        }
        for (const pugi::xml_attribute& attribute : element.attributes()) {
            const std::string_view name = attribute.name();
            if (name == "xmlns" || name.starts_with("xmlns:")) {
                continue;
            }
            if (std::optional<std::string> problem = nameProblem(name, "attribute")) {
                return XmlProblem{std::move(*problem), offsetOf(element)};
            }
        }
        return std::nullopt;
    }

private:
    std::optional<std::string> declare(std::string_view name, std::string_view uri) {
        if (name == "xmlns") {
            if (uri == xmlNamespace || uri == xmlnsNamespace) {
                return std::string("the default namespace cannot be a reserved namespace");
            }
            // An empty URI is accepted here, as it switches the default namespace off; for a
            // prefix it is refused below.
            bindings_.emplace_back("", uri);
            return std::nullopt;
        }
        if (!name.starts_with("xmlns:")) {
            return std::nullopt;
        }
        const std::string_view prefix = name.substr(6);
        if (prefix.empty() || prefix.find(':') != std::string_view::npos) {
            return std::string(name).append(" declares no usable prefix");
        }
        // The inequality is true when just one side holds: xml bound to another URI, or another
        // prefix bound to the xml URI. Declaring xml with its own URI passes.
        if (prefix == "xmlns" || (prefix == "xml") != (uri == xmlNamespace) || uri == xmlnsNamespace) {
            return std::string("the prefix ").append(prefix).append(" is reserved");
        }
        if (uri.empty()) {
            return std::string("the prefix ").append(prefix).append(" is declared with an empty namespace");
        }
        bindings_.emplace_back(prefix, uri);
        return std::nullopt;
    }

    [[nodiscard]] std::optional<std::string> nameProblem(std::string_view name, std::string_view kind) const {
        const size_t colon = name.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        // Refuses ":a", "a:" and "a:b:c".
        if (colon == 0 || colon + 1 == name.size() || name.find(':', colon + 1) != std::string_view::npos) {
            return std::string(kind).append(" name '").append(name).append("' is not prefix:local-name");
        }
        const std::string_view prefix = name.substr(0, colon);
        if (prefix == "xml") {
            return std::nullopt;
        }
        if (prefix == "xmlns" || !bound(prefix)) {
            return std::string("undeclared namespace prefix '")
                .append(prefix)
                .append("' in the ")
                .append(kind)
                .append(" name '")
                .append(name)
                .append("'");
        }
        return std::nullopt;
    }

    [[nodiscard]] bool bound(std::string_view prefix) const {
        return std::any_of(bindings_.rbegin(), bindings_.rend(),
                           [prefix](const auto& binding) { return binding.first == prefix; });
    }

    // Views into the document's own strings, so the document must stay unchanged while this object
    // is in use.
    std::vector<std::pair<std::string_view, std::string_view>> bindings_;
};

// Walks the elements without recursion, each declaration in scope for its element's subtree.
std::optional<XmlProblem> findNamespaceProblem(const pugi::xml_document& doc) {
    NamespaceScopes scopes;
    // One entry per open element: the number of bindings before it was entered.
    std::vector<size_t> marks;
    pugi::xml_node node = doc.document_element();
    while (node) {
        marks.push_back(scopes.mark());
        if (std::optional<XmlProblem> problem = scopes.enter(node)) {
            return problem;
        }
        if (const pugi::xml_node child = nextElement(node.first_child())) {
            node = child;
            continue;
        }
        // Leaves finished elements: drops their bindings, then goes to the next sibling, or else
        // up to the parent, which is then finished too. For a root that declares one prefix and
        // has two plain children, the mark is 0 for the root and 1 for each child: leaving a child
        // keeps the root's prefix, leaving the root empties the list. The walk ends at the
        // document node, which is not an element.
        for (;;) {
            scopes.popTo(marks.back());
            marks.pop_back();
            if (const pugi::xml_node sibling = nextElement(node.next_sibling())) {
                node = sibling;
                break;
            }
            node = node.parent();
            if (node.type() != pugi::node_element) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::string_view localName(std::string_view qualifiedName) {
    const size_t colon = qualifiedName.rfind(':');
    return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

std::string_view namespaceUri(const pugi::xml_node& element) {
    const std::string_view prefix = prefixOf(element.name());
    if (prefix == "xml") {
        return xmlNamespace;
    }
    const std::string declaration = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    // Goes outwards, so the nearest declaration wins, even one with an empty URI. The view
    // returned points into the document and must not outlive it.
    for (pugi::xml_node scope = element; scope.type() == pugi::node_element; scope = scope.parent()) {
        if (const pugi::xml_attribute declared = scope.attribute(declaration.c_str())) {
            return declared.value();
        }
    }
    return {};
}

std::optional<XmlProblem> parseWellFormed(std::string_view text, pugi::xml_document& doc) {
    if (std::optional<XmlProblem> problem = findBadCharacter(text)) {
        return problem;
    }
    // load_buffer parses a copy, so `text` is still untouched for the scan below. The encoding is
    // fixed rather than guessed, to match the UTF-8 check above.
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        return XmlProblem{parsed.description(), static_cast<size_t>(parsed.offset)};
    }
    if (std::optional<XmlProblem> problem = LexicalScan(text).run()) {
        return problem;
    }
    if (!doc.document_element()) {
        return XmlProblem{"no root element", 0};
    }
    DuplicateAttributeFinder finder;
    if (!doc.traverse(finder)) {
        // The finder keeps no position, so the offset is reported as 0.
        return XmlProblem{finder.duplicate(), 0};
    }
    return findNamespaceProblem(doc);
}

} // namespace gatewaysim
