// How a response's header block frames its body: its fields read as HTTP/1.1 reads them, and
// the order in which bodyless answers, Transfer-Encoding and Content-Length decide.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/textcase.h"
#include "Platform/wininet_internal.h"

namespace wininet_detail {

namespace {

bool isFieldBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isFieldBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isFieldBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isTokenChar(char c) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || extra.find(c) != std::string_view::npos;
}

/// The block's lines: each ends at LF (a CR before it belongs to the line end); a CR anywhere
/// else is no line end but a blank, so a field never hides inside another.
std::vector<std::string> blockLines(std::string_view block) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        if (end == std::string_view::npos)
            end = block.size();
        std::string_view line = block.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::string text(line);
        std::replace(text.begin(), text.end(), '\r', ' ');
        lines.push_back(std::move(text));
        start = end + 1;
    }
    return lines;
}

/// Splits a field value into its comma-separated members, blanks around each dropped and empty
/// members skipped, as lists are read.
std::vector<std::string_view> listMembers(std::string_view value) {
    std::vector<std::string_view> members;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        if (const std::string_view member = trimBlanks(value.substr(start, comma - start)); !member.empty())
            members.push_back(member);
        start = comma + 1;
    }
    return members;
}

struct LengthValue {
    bool number = false;
    bool beyondAnySize = false;
    curl_off_t length = 0;
};

/// One Content-Length value. A sign in front is taken as the client's number conversion takes
/// it ('+' and digits); a negative one is a number no body has.
LengthValue lengthValue(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (negative || text.front() == '+'))
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    if (negative)
        return {true, true};
    curl_off_t length = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), length).ec != std::errc())
        return {true, true};
    return {true, false, length};
}

/// What all the Content-Length fields of a block say together.
BodyFraming lengthFraming(const std::vector<HeaderField>& fields) {
    std::vector<std::string_view> values;
    std::size_t fieldCount = 0;
    for (const HeaderField& field : fields) {
        if (!equalsIgnoreCase(field.name, "Content-Length"))
            continue;
        ++fieldCount;
        const auto members = listMembers(field.value);
        if (members.empty())
            values.emplace_back(); // an empty value is a value, and no number
        values.insert(values.end(), members.begin(), members.end());
    }
    if (values.empty())
        return {BodyFraming::UntilClose};
    if (fieldCount == 1 && values.size() == 1) {
        const LengthValue one = lengthValue(values.front());
        if (!one.number)
            return {BodyFraming::NotANumber};
        if (one.beyondAnySize)
            return {BodyFraming::Invalid};
        return {BodyFraming::Length, one.length};
    }
    // Several values: they frame the body only if every one is the same valid length.
    std::optional<curl_off_t> agreed;
    for (const std::string_view text : values) {
        const LengthValue value = lengthValue(text);
        if (!value.number || value.beyondAnySize || (agreed && *agreed != value.length))
            return {BodyFraming::Invalid};
        agreed = value.length;
    }
    return {BodyFraming::Length, *agreed};
}

} // namespace

std::vector<HeaderField> headerFields(std::string_view block) {
    std::vector<HeaderField> fields;
    const std::vector<std::string> lines = blockLines(block);
    bool foldable = false; // whether a line that begins with a blank continues a field
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty())
            break; // the block's end
        if (isFieldBlank(line.front())) {
            // An obsolete fold: the line goes on with the field before it, joined by a blank.
            // Right after the start line there is none, and the line is passed over.
            if (foldable) {
                std::string& value = fields.back().value;
                const std::string_view more = trimBlanks(line);
                if (!more.empty())
                    value.append(value.empty() ? "" : " ").append(more);
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::string_view name = std::string_view(line).substr(0, colon);
        // A name is a token right before its colon: "Name : v" or a line without a colon is
        // no field of any name.
        if (colon == std::string::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), isTokenChar)) {
            foldable = false;
            continue;
        }
        fields.push_back(
            {std::string(name), std::string(trimBlanks(std::string_view(line).substr(colon + 1)))});
        foldable = true;
    }
    return fields;
}

BodyFraming responseFraming(std::string_view block, int status, bool answersHead) {
    if (answersHead || (status >= 100 && status < 200) || status == 204 || status == 304)
        return {BodyFraming::None};
    const std::vector<HeaderField> fields = headerFields(block);
    // Transfer-Encoding overrides any length; its codings are listed over all its fields.
    std::vector<std::string_view> codings;
    for (const HeaderField& field : fields) {
        if (!equalsIgnoreCase(field.name, "Transfer-Encoding"))
            continue;
        const auto members = listMembers(field.value);
        codings.insert(codings.end(), members.begin(), members.end());
    }
    if (!codings.empty()) {
        const std::string_view last = codings.back();
        const std::string_view coding = last.substr(0, std::min(last.find(';'), last.size()));
        return {equalsIgnoreCase(trimBlanks(coding), "chunked") ? BodyFraming::Chunked
                                                                : BodyFraming::UntilClose};
    }
    return lengthFraming(fields);
}

std::optional<std::string> contentLengthText(std::string_view block) {
    const std::vector<HeaderField> fields = headerFields(block);
    std::vector<const HeaderField*> lengths;
    for (const HeaderField& field : fields)
        if (equalsIgnoreCase(field.name, "Content-Length"))
            lengths.push_back(&field);
    if (lengths.empty())
        return std::nullopt;
    // Repeated values that agree stand for the one length they all say.
    if (const BodyFraming framing = lengthFraming(fields);
        framing.kind == BodyFraming::Length &&
        (lengths.size() > 1 || listMembers(lengths.front()->value).size() > 1))
        return std::to_string(framing.length);
    return lengths.front()->value;
}

} // namespace wininet_detail
