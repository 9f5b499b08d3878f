#include "XmlCheck.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>

namespace gatewaysim {

namespace {

bool startsWith(std::string_view text, size_t pos, std::string_view prefix) {
    return text.substr(pos, prefix.size()) == prefix;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True when an '&' at `pos` starts a predefined entity or a character reference.
bool isValidReference(std::string_view text, size_t pos) {
    const size_t semicolon = text.find(';', pos + 1);
    if (semicolon == std::string_view::npos || semicolon - pos > 16) {
        return false;
    }
    const std::string_view name = text.substr(pos + 1, semicolon - pos - 1);
    static constexpr std::array<std::string_view, 5> predefined{"lt", "gt", "amp", "apos", "quot"};
    if (std::find(predefined.begin(), predefined.end(), name) != predefined.end()) {
        return true;
    }
    if (name.size() >= 3 && (name.substr(0, 2) == "#x")) {
        return std::all_of(name.begin() + 2, name.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    }
    if (name.size() >= 2 && name[0] == '#') {
        return std::all_of(name.begin() + 1, name.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }
    return false;
}

// A lexical pass over the raw text for what pugixml lets through.
class LexicalScan final {
public:
    explicit LexicalScan(std::string_view text) : text_(text) {}

    std::optional<XmlProblem> run() {
        if (startsWith(text_, 0, "\xEF\xBB\xBF")) {
            pos_ = 3;
        }
        while (pos_ < text_.size()) {
            std::optional<XmlProblem> problem = text_[pos_] == '<' ? markup() : character();
            if (problem) {
                return problem;
            }
        }
        return std::nullopt;
    }

private:
    std::optional<XmlProblem> fail(std::string what, size_t at) const {
        return XmlProblem{std::move(what), at};
    }

    std::optional<XmlProblem> skipPast(std::string_view terminator, size_t from, std::string_view what) {
        const size_t end = text_.find(terminator, from);
        if (end == std::string_view::npos) {
            return fail(std::string("unterminated ").append(what), pos_);
        }
        pos_ = end + terminator.size();
        return std::nullopt;
    }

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
                } else if (c == '&' && !isValidReference(text_, i)) {
                    return fail("'&' that starts no entity or character reference", i);
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '<') {
                return fail("'<' inside a tag", i);
            } else if (c == '>') {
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
        if (c == '&' && !isValidReference(text_, pos_)) {
            return fail("'&' that starts no entity or character reference", pos_);
        }
        ++pos_;
        return std::nullopt;
    }

    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;
    bool rootClosed_ = false;
};

// Walks the tree without recursion, so deep nesting cannot exhaust the stack.
class DuplicateAttributeFinder final : public pugi::xml_tree_walker {
public:
    bool for_each(pugi::xml_node& node) override {
        std::unordered_set<std::string_view> names;
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            if (!names.insert(attribute.name()).second) {
                duplicate_ = std::string("attribute '")
                                 .append(attribute.name())
                                 .append("' repeated in element '")
                                 .append(node.name())
                                 .append("'");
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] const std::string& duplicate() const { return duplicate_; }

private:
    std::string duplicate_;
};

} // namespace

std::optional<XmlProblem> parseWellFormed(std::string_view text, pugi::xml_document& doc) {
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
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
        return XmlProblem{finder.duplicate(), 0};
    }
    return std::nullopt;
}

} // namespace gatewaysim
