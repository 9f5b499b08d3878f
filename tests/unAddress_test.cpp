#include "Library/unAddress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(AddressNormalization, FollowsRfc3986) {
    struct NormalCase {
        std::string url;
        std::string normal;
    };
    const std::vector<NormalCase> cases = {
        // Case (6.2.2.1): scheme and host in lower case, percent-encodings in upper-case hex.
        {"HTTP://www.EXAMPLE.com/", "http://www.example.com/"},
        {"https://h/a%3ab%2fc", "https://h/a%3Ab%2Fc"},
        {"http://h/Path/Stays", "http://h/Path/Stays"},
        // Percent-encoding (6.2.2.2): unreserved characters decoded, others kept encoded.
        {"http://h/%7Euser", "http://h/~user"},
        {"http://h/%41%5a%61%30%2D%2e%5F%7e", "http://h/AZa0-._~"},
        {"http://h/a%2Fb%20c%25", "http://h/a%2Fb%20c%25"},
        {"http://%65xample.COM/", "http://example.com/"},
        {"http://h/premiumsms/%72eceiver", "http://h/premiumsms/receiver"},
        {"http://h/%zz%4", "http://h/%zz%4"},
        // Dot segments (5.2.4, and the paths of the examples of 5.4.1 and 5.4.2).
        {"http://a/b/c/./../../g", "http://a/g"},
        {"http://a/mid/content=5/../6", "http://a/mid/6"},
        {"http://a/b/c/../../../g", "http://a/g"},
        {"http://a/b/c/../../../../g", "http://a/g"},
        {"http://a/./g", "http://a/g"},
        {"http://a/../g", "http://a/g"},
        {"http://a/b/c/g.", "http://a/b/c/g."},
        {"http://a/b/c/.g", "http://a/b/c/.g"},
        {"http://a/b/c/g..", "http://a/b/c/g.."},
        {"http://a/b/c/..g", "http://a/b/c/..g"},
        {"http://a/b/c/./../g", "http://a/b/g"},
        {"http://a/b/c/./g/.", "http://a/b/c/g/"},
        {"http://a/b/c/g/./h", "http://a/b/c/g/h"},
        {"http://a/b/c/g/../h", "http://a/b/c/h"},
        {"http://a/b/c/g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"http://a/b/c/g;x=1/../y", "http://a/b/c/y"},
        {"http://a/b/c/..", "http://a/b/"},
        {"http://a/b/c/.", "http://a/b/c/"},
        {"http://h/premiumsms/x/../receiver", "http://h/premiumsms/receiver"},
        {"http://h/a/%2E%2E/b", "http://h/b"},
        // The order of 6.2.2: case, percent-encoding, then dot segments.
        {"HTTP://a/./b/../b/%63/%7bfoo%7d", "http://a/b/c/%7Bfoo%7D"},
        // Scheme-based (6.2.3): an empty path is "/", an empty or default port is none.
        {"http://example.com", "http://example.com/"},
        {"http://example.com:/", "http://example.com/"},
        {"http://example.com:80/", "http://example.com/"},
        {"https://h:443/x", "https://h/x"},
        {"https://h:0443/x", "https://h/x"},
        {"https://h:80/x", "https://h:80/x"},
        {"http://h:443/x", "http://h:443/x"},
        {"h:8080/p", "http://h:8080/p"},
        {"http://[FE80::1]:80/x", "http://[fe80::1]/x"},
        // The query stays (percent-encodings normalised); the fragment and user information go.
        {"http://h/p?Q=%7e&r=%2f#frag", "http://h/p?Q=~&r=%2F"},
        {"http://h/p?", "http://h/p?"},
        {"https://user:pw@H/p#x", "https://h/p"},
        {"http://h/premiumsms/receiver#top", "http://h/premiumsms/receiver"},
        {"http://h#top", "http://h/"},
        {"http://h/p#a?b=1", "http://h/p"},
        {"http://h/p/..#x/y", "http://h/"},
        {"ftp://H/x/../y", "ftp://H/x/../y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizedAddress(c.url), c.normal) << c.url;
}

} // namespace
