// The one rule that masks secrets in texts (see masking.h for the kinds).
#include "masking.h"

#include <cstring>
#include <string>

using namespace frame;

namespace masking {

namespace {

// Query parameters whose value is a secret, lower case: the CDN key and the
// web UI's token.
const char* const SECRET_PARAMETERS[] = {"apikey", "token"};

// A known value is masked wherever it appears once it is this long.
constexpr Py_ssize_t MIN_KNOWN = 4;

bool ascii_iequal(const std::string& s, size_t at, const char* lower) {
    for (size_t i = 0; lower[i]; ++i) {
        if (at + i >= s.size()) return false;
        char c = s[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool blank_or_control(char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

// Where a quoted URL's query value ends: at "&" or "#", at a character no URL
// holds (white space and controls, " < > \ ^ ` { | } [ ]), or at ' ) , that
// close a URL quoted in a text (a repr, an exception, a log line).
bool ends_value(char c) { return blank_or_control(c) || std::strchr("&#\"<>\\^`{|}[]'),", c) != nullptr; }

// Where an authority ends: at "/", "?" or "#", or at a character no URL holds.
// (' ) , may stand in a password, and [ ] around an IPv6 host.)
bool ends_authority(char c) { return blank_or_control(c) || std::strchr("/?#\"<>\\^`{|}", c) != nullptr; }

// Replaces the value of every `name` query parameter in `s` with "***".  The
// name (in any case) starts a word or follows "%3F" or "%26", and is followed
// by "=" or, in a URL that is itself percent-encoded into another one's
// query, by "%3D"; such an encoded value also ends at "%26" or "%23".
void mask_query_values(std::string& s, const char* name) {
    const size_t name_len = std::strlen(name);
    for (size_t pos = 0; pos + name_len <= s.size(); ++pos) {
        if (!ascii_iequal(s, pos, name)) continue;
        bool starts_word = pos == 0 || !word_char(s[pos - 1]) ||
                           (pos >= 3 && (ascii_iequal(s, pos - 3, "%3f") || ascii_iequal(s, pos - 3, "%26")));
        size_t after = pos + name_len;
        size_t start;
        bool encoded = false;
        if (after < s.size() && s[after] == '=') {
            start = after + 1;
        } else if (ascii_iequal(s, after, "%3d")) {
            start = after + 3;
            encoded = true;
        } else {
            continue;
        }
        if (!starts_word) continue;
        size_t end = start;
        while (end < s.size() && !ends_value(s[end]) &&
               !(encoded && (ascii_iequal(s, end, "%26") || ascii_iequal(s, end, "%23"))))
            ++end;
        s.replace(start, end - start, "***");
        pos = start + 2;
    }
}

// Replaces the password of the user info of the authority that begins at
// `start` with "***": the authority's last "@" ends the user info, its first
// ":" before that starts the password.  Returns where to look on.
size_t mask_password_at(std::string& s, size_t start) {
    size_t end = start;
    while (end < s.size() && !ends_authority(s[end])) ++end;
    size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return end;
    size_t colon = s.find(':', start);
    if (colon >= at) return end;
    s.replace(colon + 1, at - colon - 1, "***");
    return colon + 1 + 3;
}

// Where an authority may begin: after "://", or at the start of a word (a
// proxy written without its scheme, user:password@host:port).
bool starts_authority(const std::string& s, size_t i) {
    if (i == 0) return true;
    char before = s[i - 1];
    if (blank_or_control(before) || std::strchr("'\"(<[,", before) != nullptr) return true;
    return i >= 3 && s.compare(i - 3, 3, "://") == 0;
}

void mask_passwords(std::string& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (starts_authority(s, i)) i = mask_password_at(s, i);
}

void mask_known(std::string& s, const Obj& value) {
    if (!is_str(value) || len(value) < MIN_KNOWN) return;
    std::string k = encode_surrogatepass(value);
    for (size_t pos = 0; (pos = s.find(k, pos)) != std::string::npos; pos += 3) s.replace(pos, k.size(), "***");
}

}  // namespace

Obj mask(const Obj& text, std::initializer_list<Obj> known) {
    std::string s = encode_surrogatepass(str(text));
    // Known values first: one that holds "&", "#" or "@" would otherwise end
    // a query value or a user info inside itself, and its rest would show.
    for (const Obj& value : known) mask_known(s, value);
    for (const char* name : SECRET_PARAMETERS) mask_query_values(s, name);
    mask_passwords(s);
    return decode_surrogatepass(s);
}

}  // namespace masking
