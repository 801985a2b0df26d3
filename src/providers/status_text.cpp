/*
 * Turns a numeric HTTP status into display text by binary search in a table fixed at compile time.
 * The table's order is checked during the build, and the lookup relies on it. Nothing here changes
 * at run time, so calls from several threads need no lock.
 */
#include "providers/status_text.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace korvane {

namespace {

struct Reason {
  long code;
  // Views a string literal, which lives as long as the program; a view of a temporary string would
  // dangle.
  std::string_view phrase;
};

// The IANA HTTP Status Code Registry; "(Unused)" entries such as 306 and 418 have no phrase.
constexpr std::array kReasons = {
    Reason{100, "Continue"},
    Reason{101, "Switching Protocols"},
    Reason{102, "Processing"},
    Reason{103, "Early Hints"},
    Reason{200, "OK"},
    Reason{201, "Created"},
    Reason{202, "Accepted"},
    Reason{203, "Non-Authoritative Information"},
    Reason{204, "No Content"},
    Reason{205, "Reset Content"},
    Reason{206, "Partial Content"},
    Reason{207, "Multi-Status"},
    Reason{208, "Already Reported"},
    Reason{226, "IM Used"},
    Reason{300, "Multiple Choices"},
    Reason{301, "Moved Permanently"},
    Reason{302, "Found"},
    Reason{303, "See Other"},
    Reason{304, "Not Modified"},
    Reason{305, "Use Proxy"},
    Reason{307, "Temporary Redirect"},
    Reason{308, "Permanent Redirect"},
    Reason{400, "Bad Request"},
    Reason{401, "Unauthorized"},
    Reason{402, "Payment Required"},
    Reason{403, "Forbidden"},
    Reason{404, "Not Found"},
    Reason{405, "Method Not Allowed"},
    Reason{406, "Not Acceptable"},
    Reason{407, "Proxy Authentication Required"},
    Reason{408, "Request Timeout"},
    Reason{409, "Conflict"},
    Reason{410, "Gone"},
    Reason{411, "Length Required"},
    Reason{412, "Precondition Failed"},
    Reason{413, "Content Too Large"},
    Reason{414, "URI Too Long"},
    Reason{415, "Unsupported Media Type"},
    Reason{416, "Range Not Satisfiable"},
    Reason{417, "Expectation Failed"},
    Reason{421, "Misdirected Request"},
    Reason{422, "Unprocessable Content"},
    Reason{423, "Locked"},
    Reason{424, "Failed Dependency"},
    Reason{425, "Too Early"},
    Reason{426, "Upgrade Required"},
    Reason{428, "Precondition Required"},
    Reason{429, "Too Many Requests"},
    Reason{431, "Request Header Fields Too Large"},
    Reason{451, "Unavailable For Legal Reasons"},
    Reason{500, "Internal Server Error"},
    Reason{501, "Not Implemented"},
    Reason{502, "Bad Gateway"},
    Reason{503, "Service Unavailable"},
    Reason{504, "Gateway Timeout"},
    Reason{505, "HTTP Version Not Supported"},
    Reason{506, "Variant Also Negotiates"},
    Reason{507, "Insufficient Storage"},
    Reason{508, "Loop Detected"},
    Reason{510, "Not Extended"},
    Reason{511, "Network Authentication Required"},
};

// The binary search below needs ascending codes, so a row added out of place stops the build
// instead of making lookups miss. Equal neighbours still pass, and the search would then find the
// first of them.
static_assert(std::is_sorted(kReasons.begin(), kReasons.end(),
                             [](const Reason& a, const Reason& b) { return a.code < b.code; }));

}  // namespace

std::string status_text(long code) {
  // Finds the first row whose code is not below the one asked for, which need not be a match: 306
  // stops at 307, 0 at 100, and 599 runs off the end.
  auto it = std::lower_bound(kReasons.begin(), kReasons.end(), code,
                             [](const Reason& r, long c) { return r.code < c; });
  // The end test comes first because the end iterator must not be dereferenced; the equality test
  // then turns away a mere neighbour, such as 307 for 306.
  std::string_view phrase =
      it != kReasons.end() && it->code == code ? it->phrase : "<unknown status code>";
  return std::to_string(code) + " " + std::string(phrase);
}

}  // namespace korvane
