#include "engine/net/http_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
}

}  // namespace

bool is_http_url(std::string_view name) {
    const std::string head = lower(name.substr(0, 8));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

std::string shown_url(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    const size_t start = scheme_end + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

bool is_secret_header(std::string_view name) {
    const std::string n = lower(name);
    if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie")
        return true;
    for (const char* word : {"auth", "token", "key", "secret", "passw", "session", "cookie"})
        if (n.find(word) != std::string::npos)
            return true;
    return false;
}

std::string shown_header(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::string(line);
    if (is_secret_header(line.substr(0, colon)))
        return std::string(line.substr(0, colon)) + ": (hidden)";
    return std::string(line);
}

bool is_valid_header(std::string_view line, std::string& why) {
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        why = "a header must be one line";
        return false;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        why = "a header is \"Name: value\"";
        return false;
    }
    if (!std::all_of(line.begin(), line.begin() + static_cast<long>(colon), is_token_char)) {
        why = "a header name has no blanks or separators";
        return false;
    }
    return true;
}
