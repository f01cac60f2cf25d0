// http_text: the texts of HTTP requests that the front end and the package
// stream show or check: whether a package name is a URL, the forms of a URL
// and of a header line that may be written to the screen or a trace (never
// a password or a credential), and the check of a header given by the user.
#pragma once

#include <string>
#include <string_view>

// "http://..." or "https://..." (the scheme in any case).
bool is_http_url(std::string_view name);

// The URL without the user and password part of its authority
// ("https://***@host/p" for "https://user:secret@host/p"); other URLs as
// they stand.
std::string shown_url(std::string_view url);

// Headers whose values carry credentials: Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, and any whose name speaks of a
// token, a key, a secret, a password or a session.
bool is_secret_header(std::string_view name);
// "Name: value", or "Name: (hidden)" for a secret header.
std::string shown_header(std::string_view line);

// A header line "Name: value" that can be sent as it stands: a name of
// token characters, a colon, and no line break or NUL anywhere.  False with
// what is wrong in `why`.
bool is_valid_header(std::string_view line, std::string& why);
