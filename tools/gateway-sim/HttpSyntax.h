#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gatewaysim {

/// One header field of a request as it came over the wire: the name as sent, the value without
/// the white space around it and with nothing decoded.
struct HeadField {
    std::string_view name;
    std::string_view value;
};

/// The request line and header fields of one request, read as strictly as HTTP/1.1 asks.
struct RequestHead {
    std::string_view version;
    std::vector<HeadField> fields;
    /// Why the head is not one a strict server takes (white space before a colon, a folded line, a
    /// bare CR or a NUL, a missing or a second Host...); empty when it is sound.
    std::string problem;

    /// The values of every field called `name`, in any case.
    [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const;
};

/// Reads the bytes of a request head: the request line, the header lines and the empty line that
/// ends them, each ended by CR LF.
[[nodiscard]] RequestHead readRequestHead(std::string_view head);
/// The head's fields point into the text: a temporary would leave them dangling.
RequestHead readRequestHead(std::string&& head) = delete;

/// Follows a chunked request body as it arrives and says what breaks its syntax: a chunk size that
/// is not hexadecimal digits (`0x5`, `-5`), chunk data that does not end where its size says, a
/// line that ends in anything but CR LF.
class ChunkedBodyCheck final {
public:
    /// The next bytes of the body; the problem with them, if any. Once a problem was found it stays.
    [[nodiscard]] std::optional<std::string> feed(std::string_view bytes);

private:
    enum class State : std::uint8_t {
        SizeStart,
        Size,
        BeforeExtension,
        Extension,
        SizeEnd,
        Data,
        DataCr,
        DataLf,
        TrailerStart,
        Trailer,
        TrailerEnd,
        LastLf,
        Done,
    };

    std::optional<std::string> step(char c);

    State state_ = State::SizeStart;
    std::uint64_t size_ = 0;
    int sizeDigits_ = 0;
    std::optional<std::string> problem_;
};

} // namespace gatewaysim
