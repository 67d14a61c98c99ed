/*
 * Reads the command line, judges the output of timed runs, writes runs and a summary as one JSON
 * document, words the upload commands and the service's answer, and turns times into medians with
 * intervals. Text goes through append into buffers that the caller owns; what does not fit is cut
 * and flagged in overflow, so a cut shows only there. A document is write_head, write_run for each
 * run, then write_end, and scan_document later counts on the exact spacing of those bytes. State
 * that outlasts a call lies in objects the caller passes in. No file, process or connection is
 * opened here.
 */
#include "runner/runner.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>
#include <system_error>

namespace runner {

namespace {

constexpr std::string_view error_prefix = "primebench-runner: ";
constexpr std::string_view time_head = "Time: ";
constexpr std::string_view time_tail = " seconds";
constexpr std::size_t time_decimals = 6;
constexpr std::int32_t printed_decimals = 6;
// Nine decimals carry a process time down to whole nanoseconds.
constexpr std::int32_t process_decimals = 9;
constexpr std::int32_t window_decimals = 3;
constexpr std::uint32_t replacement_character = 0xFFFD;
// Characters for one number: a 64-bit integer needs at most 20 with its sign, and append_fixed
// reports an overflow when a fixed-point number needs more than this.
constexpr std::size_t longest_number = 32;
constexpr std::int32_t max_port = 65535;
constexpr std::int32_t http_ok = 200;
constexpr std::int32_t http_created = 201;
constexpr double interval_confidence = 0.95;
// The figure below the printed time's 1 ms tick, as the companion makes it.
constexpr double tick_seconds = 0.001;
constexpr double tick_slack = 1e-6;  // a printed decimal lies this close to its tick
// The share of runs that must fall in the ticks beside the median's for session_figure to call a
// figure resolved. Below 20 runs a tenth is less than 2, and the minimum on the next line takes
// over.
constexpr double resolving_share = 0.1;
constexpr double resolving_min_runs = 2;
constexpr double floor_deviations = 1.959964;  // the normal quantile for 95 %
// Three decimals of a millisecond are whole microseconds.
constexpr std::int32_t most_figure_digits = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One code point of UTF-8 text at `at`: its value and length; a byte that
// starts no valid sequence is U+FFFD of length 1, as a lenient decoder reads it.
struct CodePoint {
    std::uint32_t value;
    std::size_t length;
};

// `at` must lie below text.size(), as the first byte is read without a test. The lead byte gives
// the length and the top bits, and each continuation byte adds six: E2 80 93 gives 0x2, then 0x80,
// then 0x2013. The length returned is at least 1, so a loop that adds it moves on even through
// invalid text.
CodePoint decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
    const std::uint8_t first = byte(0);
    if (first < 0x80) {
        return {first, 1};
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    // The smallest value that needs this length. A smaller one was written too long, such as C0 80
    // for 0, and is refused below.
    std::uint32_t least = 0;
    if ((first & 0xE0) == 0xC0) {
        length = 2, value = first & 0x1Fu, least = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, value = first & 0x0Fu, least = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, value = first & 0x07u, least = 0x10000;
    } else {
        return {replacement_character, 1};
    }
    // A sequence cut off by the end of the text counts as one bad byte; without this test the loop
    // below would read past the end.
    if (at + length > text.size()) {
        return {replacement_character, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return {replacement_character, 1};
        }
        value = (value << 6) | (byte(k) & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past the last code point are not valid UTF-8.
    // The length of 1 makes the caller go on at the very next byte.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {replacement_character, 1};
    }
    return {value, length};
}

// The length of the line break at `at` (0 if none): every break Python's
// str.splitlines knows, as bench/compare splits a run's output with it.
std::size_t line_break_at(std::string_view text, std::size_t at) {
    const char c = text[at];
    // "\r\n" is one break of length 2; taken as two, it would put an empty line between the lines
    // of a run on Windows.
    if (c == '\r') {
        return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    }
    if (c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
        return 1;
    }
    // These three breaks take two or three bytes in UTF-8. A lone byte 0x85 decodes to U+FFFD and
    // so breaks no line.
    const CodePoint point = decode(text, at);
    return point.value == 0x85 || point.value == 0x2028 || point.value == 0x2029 ? point.length : 0;
}

// The first lines of the output (up to `wanted`) and how many there are in all.
struct Lines {
    static constexpr std::size_t wanted = 2;
    // Views into the text that was split, valid as long as that text is; entries past count stay
    // empty.
    std::string_view line[wanted];
    // Goes on counting past `wanted`, so that check_output can tell two lines from more.
    std::size_t count = 0;
};

// Cuts at each break and takes what is left as a last line if it is not empty: "a\nb" and "a\nb\n"
// both count 2, "a\n\n" counts 2 with an empty second line, and empty text counts 0.
Lines split_lines(std::string_view text) {
    Lines lines;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = line_break_at(text, at);
        // One byte at a time is enough: a continuation byte met on the way decodes to U+FFFD,
        // which is no break.
        if (length == 0) {
            ++at;
            continue;
        }
        if (lines.count < Lines::wanted) {
            lines.line[lines.count] = text.substr(start, at - start);
        }
        ++lines.count;
        at += length;
        start = at;
    }
    if (start < text.size()) {
        if (lines.count < Lines::wanted) {
            lines.line[lines.count] = text.substr(start);
        }
        ++lines.count;
    }
    return lines;
}

// Writes exactly `digits` lower-case digits, highest first, with leading zeros; bits above them
// are dropped. The value 10 with 2 digits is shifted by 4, then by 0, and gives "0a".
void append_hex(Buffer& buffer, std::uint32_t value, std::int32_t digits) {
    constexpr std::string_view hex = "0123456789abcdef";
    for (std::int32_t shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        append(buffer, hex.substr((value >> shift) & 0xFu, 1));
    }
}

// A line quoted as Python's repr quotes it (the quote it picks, its escapes),
// but with every code point outside ASCII escaped and the text cut after
// max_quoted_bytes (then "..." follows the closing quote).
void append_quoted(Buffer& buffer, std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    append(buffer, std::string_view(&quote, 1));
    std::size_t at = 0;
    // The limit is tested before a code point is read, so one that starts inside it is quoted
    // whole, and the text taken may pass the limit by up to three bytes.
    while (at < text.size() && at < max_quoted_bytes) {
        const CodePoint point = decode(text, at);
        at += point.length;
        const char c = static_cast<char>(point.value);
        if (point.value == static_cast<std::uint32_t>(quote) || c == '\\') {
            append(buffer, "\\");
            append(buffer, std::string_view(&c, 1));
        } else if (c == '\n' && point.value < 0x80) {
            append(buffer, "\\n");
        } else if (c == '\r' && point.value < 0x80) {
            append(buffer, "\\r");
        } else if (c == '\t' && point.value < 0x80) {
            append(buffer, "\\t");
        } else if (point.value >= 0x20 && point.value < 0x7F) {
            append(buffer, std::string_view(&c, 1));
        } else if (point.value < 0x100) {
            append(buffer, "\\x");
            append_hex(buffer, point.value, 2);
        } else if (point.value < 0x10000) {
            append(buffer, "\\u");
            append_hex(buffer, point.value, 4);
        } else {
            append(buffer, "\\U");
            append_hex(buffer, point.value, 8);
        }
    }
    append(buffer, std::string_view(&quote, 1));
    if (at < text.size()) {
        append(buffer, "...");
    }
}

// "Time: N.NNNNNN seconds" and its N.NNNNNN read, or false.
bool read_time_line(std::string_view line, double& seconds) {
    // The length test comes first: it keeps the head and the tail from sharing characters and the
    // positions given to substr inside the line.
    if (line.size() < time_head.size() + time_tail.size() ||
        line.substr(0, time_head.size()) != time_head ||
        line.substr(line.size() - time_tail.size()) != time_tail) {
        return false;
    }
    const std::string_view number =
        line.substr(time_head.size(), line.size() - time_head.size() - time_tail.size());
    const std::size_t point = number.find('.');
    // At least one character before the point and exactly six after it: in "0.012000" the point is
    // at 1, and 8 - 1 - 1 = 6.
    if (point == 0 || point == std::string_view::npos ||
        number.size() - point - 1 != time_decimals) {
        return false;
    }
    // Apart from that one point only digits pass, which shuts out signs, exponents, a second
    // point, and the "inf" and "nan" that from_chars would accept.
    for (std::size_t k = 0; k < number.size(); ++k) {
        if (k != point && !is_digit(number[k])) {
            return false;
        }
    }
    // from_chars does not look at the locale, so the decimal point is read the same under each
    // system setting.
    const auto read = std::from_chars(number.data(), number.data() + number.size(), seconds);
    return read.ec == std::errc{} && read.ptr == number.data() + number.size();
}

// The run failed, for `reason`, then the quoted line when there is one, then `tail`.
void fail(Checked& checked, std::string_view reason, const std::string_view* quoted = nullptr,
          std::string_view tail = {}) {
    // One byte is held back for the terminating zero, so a reason that append has to cut still
    // ends in one.
    Buffer out{checked.reason, sizeof checked.reason - 1};
    append(out, reason);
    if (quoted != nullptr) {
        append_quoted(out, *quoted);
    }
    append(out, tail);
    checked.reason[out.size] = '\0';
    // has_printed and printed_seconds are left alone: a failed run keeps the time it printed, and
    // the document records it.
    checked.ok = false;
}

void append_json_string(Buffer& buffer, std::string_view text) {
    append(buffer, "\"");
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            append(buffer, "\\");
            append(buffer, std::string_view(&c, 1));
        } else if (static_cast<std::uint8_t>(c) < 0x20) {
            append(buffer, "\\u");
            append_hex(buffer, static_cast<std::uint8_t>(c), 4);
        } else {
            append(buffer, std::string_view(&c, 1));
        }
    }
    append(buffer, "\"");
}

// Empty text stands for a fact that is not known, and null keeps it apart from a known one.
void append_text_or_null(Buffer& buffer, std::string_view text) {
    if (text.empty()) {
        append(buffer, "null");
    } else {
        append_json_string(buffer, text);
    }
}

// A count of 0 or less means that it is not known.
void append_count_or_null(Buffer& buffer, std::int32_t count) {
    if (count > 0) {
        append_number(buffer, count);
    } else {
        append(buffer, "null");
    }
}

void append_key(Buffer& buffer, std::string_view key) {
    append_json_string(buffer, key);
    append(buffer, ": ");
}

// The first character must be a digit because from_chars would take a minus sign. The pointer test
// refuses trailing text such as "12x", and a number too large for 32 bits comes back as an error
// code. `count` is written even when the value lies outside least to most, so use it only after
// true.
bool parse_count(std::string_view text, std::int32_t least, std::int32_t most,
                 std::int32_t& count) {
    if (text.empty() || !is_digit(text[0])) {
        return false;
    }
    const auto read = std::from_chars(text.data(), text.data() + text.size(), count);
    return read.ec == std::errc{} && read.ptr == text.data() + text.size() && count >= least &&
           count <= most;
}

// The limit is in bytes, not characters, so a name with accents reaches it sooner. A name made of
// spaces alone is refused at the end.
bool usable_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_bytes) {
        return false;
    }
    for (std::size_t at = 0; at < name.size();) {
        const CodePoint point = decode(name, at);
        // Control characters are those below 0x20 and from 0x7F to 0x9F. An invalid byte decodes
        // to U+FFFD with length 1, while a U+FFFD that the name really holds has length 3 and is
        // allowed.
        if (point.value < 0x20 || (point.value >= 0x7F && point.value < 0xA0) ||
            (point.value == replacement_character && point.length == 1)) {
            return false;
        }
        at += point.length;
    }
    return name.find_first_not_of(' ') != std::string_view::npos;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_without_case(std::string_view text, std::string_view head) {
    if (text.size() < head.size()) {
        return false;
    }
    for (std::size_t k = 0; k < head.size(); ++k) {
        const char c =
            text[k] >= 'A' && text[k] <= 'Z' ? static_cast<char>(text[k] - 'A' + 'a') : text[k];
        if (c != head[k]) {
            return false;
        }
    }
    return true;
}

// The characters an address may hold: letters, digits and those of RFC 3986.
bool url_character(char c) {
    // The percent sign passes here by itself; read_service_url looks at the two digits behind it
    // later.
    constexpr std::string_view marks = "-._~:/?#[]@!$&'()*+,;=%";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
           marks.find(c) != std::string_view::npos;
}

// Text inside PowerShell's single quotes: each quote it takes for one doubled.
void append_powershell_inner(Buffer& out, std::string_view text) {
    // it's becomes it''s. PowerShell also closes a single-quoted string at the curly quotes U+2018
    // to U+201B, so one of those left single would end the string early.
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint point = decode(text, at);
        const std::string_view one = text.substr(at, point.length);
        append(out, one);
        if (point.value == '\'' || (point.value >= 0x2018 && point.value <= 0x201B)) {
            append(out, one);
        }
        at += point.length;
    }
}

void append_powershell_quoted(Buffer& out, std::string_view text) {
    append(out, "'");
    append_powershell_inner(out, text);
    append(out, "'");
}

// Text from the service, as one line: control characters become spaces.
void append_printable(Buffer& out, std::string_view text) {
    // One space for each control byte, so a line break or an ESC in a reply does not reach the
    // output; bytes from 0x80 up are passed on as they are.
    for (const char c : text) {
        const bool control = static_cast<std::uint8_t>(c) < 0x20 || c == '\x7f';
        append(out, control ? std::string_view(" ") : std::string_view(&c, 1));
    }
}

// Returns body.size() when nothing but blanks is left, so callers test the bound before they read
// at the result.
std::size_t skip_blank(std::string_view body, std::size_t at) {
    while (at < body.size() &&
           (body[at] == ' ' || body[at] == '\t' || body[at] == '\r' || body[at] == '\n')) {
        ++at;
    }
    return at;
}

// The end of the JSON string that starts at `at` (past its closing quote), or npos.
std::size_t string_end(std::string_view body, std::size_t at) {
    // The character after a backslash is stepped over, so an escaped quote does not end the
    // string: for "a\"b", quotes included, the result is 6.
    for (std::size_t k = at + 1; k < body.size(); ++k) {
        if (body[k] == '\\') {
            ++k;
        } else if (body[k] == '"') {
            return k + 1;
        }
    }
    return std::string_view::npos;
}

// The end of the JSON value that starts at `at`, or npos.
std::size_t value_end(std::string_view body, std::size_t at) {
    if (at >= body.size()) {
        return std::string_view::npos;
    }
    if (body[at] == '"') {
        return string_end(body, at);
    }
    if (body[at] == '{' || body[at] == '[') {
        std::int32_t depth = 0;
        // Strings are passed over whole, so a brace or bracket inside text does not change the
        // depth, which comes back to 0 at the one that closes the value. Whether a brace is closed
        // by a brace or by a bracket is not compared.
        for (std::size_t k = at; k < body.size(); ++k) {
            if (body[k] == '"') {
                k = string_end(body, k);
                if (k == std::string_view::npos) {
                    return k;
                }
                // string_end points past the closing quote and the loop adds one more, so without
                // this step the character after the string, perhaps a closing brace, would be
                // missed.
                --k;
            } else if (body[k] == '{' || body[k] == '[') {
                ++depth;
            } else if ((body[k] == '}' || body[k] == ']') && --depth == 0) {
                return k + 1;
            }
        }
        return std::string_view::npos;
    }
    std::size_t k = at;
    // A number, true, false or null runs to the next comma, closing brace or blank. No stop at a
    // closing bracket is needed: scalars inside an array are passed over by the loop above.
    while (k < body.size() && body[k] != ',' && body[k] != '}' && body[k] != ' ' &&
           body[k] != '\n' && body[k] != '\r' && body[k] != '\t') {
        ++k;
    }
    return k;
}

// The value of a member of the JSON object `body`, at its top level, as written; empty if none.
std::string_view member(std::string_view body, std::string_view key) {
    // Goes through the top level key by key and passes over other values whole, so a member of the
    // same name in a nested object is not found. The result is a view into `body` with a string's
    // quotes and escapes still in it. Of duplicate keys the first wins.
    std::size_t at = skip_blank(body, 0);
    if (at >= body.size() || body[at] != '{') {
        return {};
    }
    at = skip_blank(body, at + 1);
    while (at < body.size() && body[at] == '"') {
        const std::size_t key_end = string_end(body, at);
        if (key_end == std::string_view::npos) {
            return {};
        }
        // key_end is past the closing quote, so two characters, the quotes, come off the length.
        // The name is compared as written, with its escapes not read.
        const std::string_view name = body.substr(at + 1, key_end - at - 2);
        at = skip_blank(body, key_end);
        if (at >= body.size() || body[at] != ':') {
            return {};
        }
        at = skip_blank(body, at + 1);
        const std::size_t end = value_end(body, at);
        if (end == std::string_view::npos) {
            return {};
        }
        if (name == key) {
            return body.substr(at, end - at);
        }
        at = skip_blank(body, end);
        if (at < body.size() && body[at] == ',') {
            at = skip_blank(body, at + 1);
        }
    }
    return {};
}

// Takes values up to 0x10FFFF: the lead byte holds the top bits and each further byte six more, so
// 0x2013 becomes E2 80 93. Surrogates are not filtered here; json_string replaces them first.
void append_utf8(Buffer& out, std::uint32_t value) {
    char bytes[4];
    std::size_t length = 0;
    if (value < 0x80) {
        bytes[length++] = static_cast<char>(value);
    } else if (value < 0x800) {
        bytes[length++] = static_cast<char>(0xC0 | (value >> 6));
        bytes[length++] = static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        bytes[length++] = static_cast<char>(0xE0 | (value >> 12));
        bytes[length++] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | (value & 0x3F));
    } else {
        bytes[length++] = static_cast<char>(0xF0 | (value >> 18));
        bytes[length++] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | (value & 0x3F));
    }
    append(out, std::string_view(bytes, length));
}

std::uint32_t hex_value(std::string_view digits) {
    // Each digit moves the value up by a factor of 16. c | 0x20 turns A to F into a to f, so
    // "00E9" and "00e9" both give 233.
    return std::accumulate(
        digits.begin(), digits.end(), std::uint32_t{0}, [](std::uint32_t value, char c) {
            const auto digit =
                static_cast<std::uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
            return value * 16 + digit;
        });
}

// A string member's text, its escapes read; false when it is not there or not a string.
bool json_string(std::string_view body, std::string_view key, Buffer& out) {
    // Text is added to `out` without clearing it, so a caller that uses a buffer twice sets its
    // size to 0 in between. An empty string member gives true and adds nothing.
    const std::string_view value = member(body, key);
    if (value.size() < 2 || value.front() != '"') {
        return false;
    }
    constexpr std::size_t unit_digits = 4;
    const std::string_view inner = value.substr(1, value.size() - 2);
    for (std::size_t k = 0; k < inner.size(); ++k) {
        if (inner[k] != '\\' || k + 1 >= inner.size()) {
            append(out, inner.substr(k, 1));
            continue;
        }
        const char escape = inner[++k];
        // The two tables run in parallel: the place of the escape letter in `named` picks the
        // character at the same place in `meant`.
        constexpr std::string_view named = "bfnrt";
        constexpr std::string_view meant = "\b\f\n\r\t";
        // Four hexadecimal digits must follow the u. If they do not, the escape falls to the last
        // branch and the u stays as a plain letter.
        if (escape == 'u' && k + unit_digits < inner.size() &&
            inner.substr(k + 1, unit_digits).find_first_not_of("0123456789abcdefABCDEF") ==
                std::string_view::npos) {
            std::uint32_t unit = hex_value(inner.substr(k + 1, unit_digits));
            k += unit_digits;
            // A high surrogate is half of a code point. With k on the last digit of the first
            // escape, the second one takes k + 1 to k + 6, and that end must lie inside the text.
            const bool pair = unit >= 0xD800 && unit < 0xDC00 && k + 6 < inner.size() &&
                              inner[k + 1] == '\\' && inner[k + 2] == 'u';
            if (pair) {
                const std::uint32_t low = hex_value(inner.substr(k + 3, unit_digits));
                if (low >= 0xDC00 && low < 0xE000) {
                    // For D83D followed by DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    // The second escape's six characters are then skipped.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    k += 2 + unit_digits;
                }
            }
            // A surrogate without its partner has no UTF-8 form, so U+FFFD is written in its
            // place.
            append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? replacement_character : unit);
        } else if (named.find(escape) != std::string_view::npos) {
            append(out, meant.substr(named.find(escape), 1));
        } else {
            // The escaped quote, backslash and slash stand for themselves.
            append(out, std::string_view(&escape, 1));
        }
    }
    return true;
}

// A whole-number member's digits; false when it is not there or not one.
bool json_number(std::string_view body, std::string_view key, Buffer& out) {
    const std::string_view value = member(body, key);
    // Digits alone pass; a sign, a point, an exponent or quotes give false. The digits stay text,
    // so there is no conversion that a long number could overflow.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    append(out, value);
    return true;
}

// A figure in milliseconds with the digits its interval bears out (its half-width below
// ten units, at most 3), as the companion words it; a figure not placed below the tick as
// that tick.
void append_figure_words(Buffer& out, const Figure& figure) {
    constexpr double milliseconds = 1000.0;
    if (figure.resolved) {
        // Half the interval's width in milliseconds sets the decimals: 0.25 has a logarithm of
        // -0.6, floor -1, so 1 decimal; 0.03 gives 2; 5 and 12 give 0. A width of 0 has no
        // logarithm and keeps the 3 decimals set below.
        const double width = (figure.high - figure.low) / 2.0 * milliseconds;
        std::int32_t digits = most_figure_digits;
        if (width > 0.0) {
            const auto place = static_cast<std::int32_t>(-std::floor(std::log10(width)));
            digits = place < 0 ? 0 : place > most_figure_digits ? most_figure_digits : place;
        }
        append_fixed(out, figure.seconds * milliseconds, digits);
        append(out, " ms, 95 % interval [");
        append_fixed(out, figure.low * milliseconds, digits);
        append(out, ", ");
        append_fixed(out, figure.high * milliseconds, digits);
        append(out, "] ms");
    } else {
        // A value of 0.0125 s is shown as the tick from 12 to 13 ms. The place inside the tick is
        // not borne out by the runs, so neither decimals nor an interval are printed.
        const auto whole = static_cast<std::int64_t>(std::floor(figure.seconds * milliseconds));
        append_number(out, whole);
        append(out, "\xe2\x80\x93");  // an en dash: the whole tick
        append_number(out, whole + 1);
        append(out, " ms, every run within one tick");
    }
}

// A number member's value; false when it is not there or not a number.
bool json_real(std::string_view body, std::string_view key, double& value) {
    // The whole value has to read as a number, so null, a quoted number or trailing text gives
    // false. An absent member is an empty view and gives false too.
    const std::string_view text = member(body, key);
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && read.ec == std::errc{} && read.ptr == text.data() + text.size();
}

void user_error(Buffer& error, std::string_view first, std::string_view second = {},
                std::string_view third = {}) {
    // The parts are joined as they are, so callers put the spaces and quotes into them, and no
    // newline is added.
    append(error, error_prefix);
    append(error, first);
    append(error, second);
    append(error, third);
}

// The most values below a median's interval whose chance stays within the lower tail
// (the interval runs from the m-th to the (n - 1 - m)-th sorted value); -1: none.
std::int32_t order_rank(std::int32_t count) {
    // Each value falls below the true median with chance 1/2, and each tail may hold 0.025. Six
    // values: none below has chance 1/64 = 0.016, which fits; one below adds 0.094, which does
    // not, so the result is 0. Five values: 1/32 = 0.031 is already too much, so -1. Ten values
    // give 1.
    const double tail = (1.0 - interval_confidence) / 2.0;
    double chance = std::ldexp(1.0, -count);  // of none below: 2^-n
    double below = 0.0;
    std::int32_t most_below = -1;
    for (std::int32_t m = 0; m < count && below + chance <= tail; ++m) {
        below += chance;
        most_below = m;
        // From one binomial term to the next: C(n, m + 1) = C(n, m) * (n - m) / (m + 1). The
        // factor 2^-n is already in `chance`.
        chance = chance * static_cast<double>(count - m) / static_cast<double>(m + 1);
    }
    return most_below;
}

void sort_values(double* values, std::int32_t count) {
    // An insertion sort, ascending and in place: the caller's order is lost, and the time grows
    // with the square of `count` in the worst case.
    for (std::int32_t k = 1; k < count; ++k) {
        const double value = values[k];
        std::int32_t at = k;
        for (; at > 0 && values[at - 1] > value; --at) {
            values[at] = values[at - 1];
        }
        values[at] = value;
    }
}

void append_or_null(Buffer& buffer, bool known, double value, std::int32_t decimals) {
    // `known` decides, not the value: a known 0 is written as a number and not as null.
    if (known) {
        append_fixed(buffer, value, decimals);
    } else {
        append(buffer, "null");
    }
}

// A median and its interval as bench/compare's tables show one: "12.3 [12.1, 12.6]".
void append_median(Buffer& out, const Median& median, std::int32_t decimals) {
    append_fixed(out, median.value, decimals);
    if (!median.has_interval) {
        append(out, " (no interval)");
        return;
    }
    append(out, " [");
    append_fixed(out, median.low, decimals);
    append(out, ", ");
    append_fixed(out, median.high, decimals);
    append(out, "]");
}

}  // namespace

void append(Buffer& buffer, std::string_view text) {
    // The subtraction is unsigned, so size must not exceed capacity; append keeps to that itself.
    // Text that does not fit is cut at a byte, which can split a UTF-8 sequence.
    const std::size_t room = buffer.capacity - buffer.size;
    const std::size_t taken = text.size() < room ? text.size() : room;
    // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (taken > 0) {
        std::memcpy(buffer.data + buffer.size, text.data(), taken);
    }
    buffer.size += taken;
    // Once set the flag stays set, even if a later, shorter text fits, so one test after the last
    // append covers the whole text.
    buffer.overflow = buffer.overflow || taken < text.size();
}

void append_number(Buffer& buffer, std::int64_t number) {
    char digits[longest_number];
    // The error code needs no test: the 32 characters hold a 64-bit integer of whatever size.
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    append(buffer, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

void append_fixed(Buffer& buffer, double number, std::int32_t decimals) {
    char digits[longest_number];
    const auto written =
        std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed, decimals);
    // A number that needs more than 32 characters is left out whole and reported as an overflow,
    // since the first part of its digits would read as another number.
    if (written.ec != std::errc{}) {
        buffer.overflow = true;
        return;
    }
    append(buffer, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

// The view shares the buffer's storage and is not zero-terminated. Take a new one after the buffer
// changes, as this one keeps its old length.
std::string_view view(const Buffer& buffer) { return {buffer.data, buffer.size}; }

bool parse_options(std::int32_t count, const char* const* arguments, Options& options,
                   Buffer& error) {
    // Element 0 is already read as an option, so the program's own name must not be among the
    // arguments. "--runs=5" and "--runs 5" are both read, and of a repeated option the last wins.
    // After false, `error` holds the message and `options` may be partly filled.
    for (std::int32_t k = 0; k < count; ++k) {
        std::string_view argument = arguments[k];
        if (argument == "--help" || argument == "-h" || argument == "/?") {
            // Reading goes on after a request for help, so a mistake further along the line still
            // gives an error.
            options.help = true;
            continue;
        }
        std::string_view value;
        bool has_value = false;
        const std::size_t equals = argument.find('=');
        // Only arguments that start with "--" are split, and at the first "=", so a value may hold
        // one itself: "--output=a=b" names the file "a=b".
        if (argument.substr(0, 2) == "--" && equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
            has_value = true;
        }
        // Tested before a value is looked for, so an unknown name is reported as unknown and not
        // as lacking a value. The chain below relies on this: its last branch takes whatever is
        // left as --token-file, so a new option needs both an entry here and a branch of its own.
        const bool known = argument == "--runs" || argument == "--warmup" ||
                           argument == "--machine" || argument == "--output" ||
                           argument == "--upload" || argument == "--token-file" ||
                           argument == "--send" || argument == "--copies" || argument == "--window";
        if (!known) {
            user_error(error,
                       argument.substr(0, 1) == "-" ? "unknown option '" : "unexpected argument '",
                       argument, "' (see --help)");
            return false;
        }
        if (!has_value) {
            if (k + 1 >= count) {
                user_error(error, argument, " needs a value (see --help)");
                return false;
            }
            // The next argument is the value whatever it looks like: "--output --runs" names a
            // file "--runs".
            value = arguments[++k];
        }
        if (argument == "--runs") {
            if (!parse_count(value, 1, max_runs, options.runs)) {
                user_error(error, "--runs: expected a whole number from 1 to 500, got '", value,
                           "'");
                return false;
            }
        } else if (argument == "--warmup") {
            if (!parse_count(value, 0, max_warmups, options.warmups)) {
                user_error(error, "--warmup: expected a whole number from 0 to 10, got '", value,
                           "'");
                return false;
            }
        } else if (argument == "--machine") {
            if (!usable_name(value)) {
                user_error(error,
                           "--machine: expected a name of 1 to 64 bytes of UTF-8 without "
                           "control characters, got '",
                           value.substr(0, max_quoted_bytes), "'");
                return false;
            }
            options.machine = value;
        } else if (argument == "--output") {
            if (value.empty()) {
                user_error(error, "--output: expected a file name");
                return false;
            }
            options.output = value;
        } else if (argument == "--upload") {
            if (!read_service_url(value, options.service, error)) {
                return false;
            }
            options.upload_url = value;
        } else if (argument == "--copies") {
            // Assigned at each --copies, so a number given later replaces an earlier "all".
            options.all_copies = value == "all";
            if (!options.all_copies && !parse_count(value, 1, max_copies, options.copies)) {
                user_error(error, "--copies: expected all or a whole number from 1 to 64, got '",
                           value.substr(0, max_quoted_bytes), "'");
                return false;
            }
        } else if (argument == "--window") {
            // Fixed notation together with a leading digit shuts out "1e1", ".5", signs, "inf" and
            // "nan". Both ends of the range are allowed.
            const auto read = std::from_chars(value.data(), value.data() + value.size(),
                                              options.window_seconds, std::chars_format::fixed);
            if (value.empty() || !is_digit(value[0]) || read.ec != std::errc{} ||
                read.ptr != value.data() + value.size() ||
                !(options.window_seconds >= min_window_seconds &&
                  options.window_seconds <= max_window_seconds)) {
                user_error(error, "--window: expected seconds from 0.1 to 60, got '",
                           value.substr(0, max_quoted_bytes), "'");
                return false;
            }
            // The seconds alone would not show whether the option was given, which the check after
            // the loop has to know.
            options.window_given = true;
        } else if (argument == "--send") {
            if (value.empty()) {
                user_error(error, "--send: expected the file of a kept document");
                return false;
            }
            options.send = value;
        } else {
            if (value.empty()) {
                user_error(error, "--token-file: expected a file name");
                return false;
            }
            options.token_file = value;
        }
    }
    // This check and the next wait until the whole line is read, so the options may come in either
    // order. --copies accepts no 0, so a 0 here means that no number was given.
    if (options.window_given && options.copies == 0 && !options.all_copies) {
        user_error(error,
                   "--window needs --copies N|all: it is the seconds of each round's "
                   "window of copies");
        return false;
    }
    if (!options.send.empty() && options.upload_url.empty()) {
        user_error(error, "--send needs --upload URL, the service to send it to");
        return false;
    }
    return true;
}

void check_output(std::string_view output, bool whole, Ending ending, Checked& checked) {
    // The checks below return at the first failure, which alone gives the reason: a run that was
    // killed is reported as such, not as one whose time line is missing.
    const Lines lines = split_lines(output);
    // Clears what an earlier run left. The printed time is read before the checks, so that it is
    // kept for a run that then fails one of them.
    checked = Checked{};
    checked.has_printed =
        lines.count >= 2 && read_time_line(lines.line[1], checked.printed_seconds);
    if (!ending.finished) {
        fail(checked, "did not finish (killed or timed out)");
        return;
    }
    if (ending.exit_status != 0) {
        char digits[longest_number];
        Buffer number{digits, sizeof digits};
        append_number(number, ending.exit_status);
        fail(checked, "exit status ", nullptr, view(number));
        return;
    }
    if (lines.count == 0) {
        checked.has_printed = false;
        fail(checked, "no output");
        return;
    }
    // The whole line is compared, so one extra space fails as well as a wrong count. The expected
    // text is written out again in this message and in write_end, and all three have to change
    // together.
    if (lines.line[0] != expected_count_line) {
        fail(checked, "count line ", &lines.line[0], ", expected 'Prime Count: 5761455'");
        return;
    }
    if (!checked.has_printed) {
        if (lines.count > 1) {
            fail(checked, "time line ", &lines.line[1]);
        } else {
            fail(checked, "time line missing");
        }
        return;
    }
    // Both lines can be right and the run still fails: more lines followed, the caller passed
    // whole as false, or the final newline is missing. split_lines does not show that last case,
    // as it counts an unfinished line like a finished one.
    if (lines.count > 2 || !whole || output.empty() || output.back() != '\n') {
        fail(checked, "output is not exactly two whole lines");
        return;
    }
    checked.ok = true;
}

void write_head(Buffer& out, const Session& session) {
    // Leaves the document's object and its runs array open; the text is valid JSON only once
    // write_end has closed them.
    append(out, "{");
    append_key(out, "id");
    append_json_string(out, session.uuid);
    append(out, ", ");
    append_key(out, "machine_name");
    append_json_string(out, session.machine_name);
    append(out, ",\n ");
    append_key(out, "runs");
    append(out, "[");
}

void write_run(Buffer& out, const Run& run, bool first) {
    // The comma goes before a run and not after it, so none is left over at the end. `first` must
    // be true for the first run alone.
    append(out, first ? "\n  " : ",\n  ");
    // scan_document counts runs by the opening bytes of this text, up to the quote after run. A
    // change to the spacing or the order of the keys has to be made there too.
    append(out, "{\"kind\": \"run\", \"build\": \"release\", \"round\": ");
    append_number(out, run.round);
    append(out, run.ok ? ", \"ok\": true" : ", \"ok\": false");
    append(out, ", \"printed_seconds\": ");
    append_or_null(out, run.has_printed, run.printed_seconds, printed_decimals);
    append(out, ", \"process_seconds\": ");
    append_or_null(out, run.has_process, run.process_seconds, process_decimals);
    // Windows counts no involuntary context switches of a process.
    append(out, ", \"involuntary_switches\": null, \"off_cpu_seconds\": ");
    append_or_null(out, run.has_process, run.off_cpu_seconds, process_decimals);
    append(out, ", \"disturbed\": false, ");
    append_key(out, "reason");
    append_json_string(out, run.reason);
    // With copies at 0 these keys are left out altogether. scan_document reads the number behind
    // the "copies" key, so its spelling and the one space after the colon are shared with it.
    if (run.copies > 0) {
        append(out, ", \"copies\": ");
        append_number(out, run.copies);
        append(out, ", \"copy\": ");
        append_number(out, run.copy);
        append(out, ", \"ended_seconds\": ");
        append_fixed(out, run.ended_seconds, process_decimals);
    }
    append(out, "}");
}

void write_end(Buffer& out, const Session& session) {
    append(out, "],\n ");
    append_key(out, "summary");
    append(out, "{\"schema\": 2, ");
    append_key(out, "status");
    append_json_string(out, session.complete ? "complete" : "interrupted");
    append(out, ", ");
    append_key(out, "stopped_by");
    append_text_or_null(out, session.stopped_by);
    append(out, ", ");
    append_key(out, "date");
    append_json_string(out, session.date);
    append(out, ", ");
    append_key(out, "name");
    append_json_string(out, session.machine_name);
    append(out, ",\n  ");
    append_key(out, "machine");
    const Facts& facts = session.facts;
    append(out, "{");
    append_key(out, "host");
    append_text_or_null(out, facts.host);
    append(out, ", ");
    append_key(out, "cpu_model");
    append_text_or_null(out, facts.cpu_model);
    append(out, ", ");
    append_key(out, "architecture");
    append_text_or_null(out, facts.architecture);
    append(out, ", ");
    append_key(out, "logical_cpus");
    append_count_or_null(out, facts.logical_cpus);
    append(out, ", ");
    append_key(out, "physical_cores");
    append_count_or_null(out, facts.physical_cores);
    append(out, ", ");
    append_key(out, "kernel");
    append_text_or_null(out, facts.kernel);
    append(out, ", ");
    append_key(out, "os");
    append_text_or_null(out, facts.os);
    append(out, "},\n  ");
    append_key(out, "options");
    append(out, "{\"runs\": ");
    append_number(out, session.runs);
    append(out, ", \"warmup\": ");
    append_number(out, session.warmups);
    if (session.copies > 0) {
        append(out, ", \"copies\": ");
        // "all" takes the number's place here, yet session.copies must still be above 0 for the
        // key to be written. scan_document finds no digit behind it and reads 0, so the number of
        // copies then comes from the runs.
        if (session.all_copies) {
            append(out, "\"all\"");
        } else {
            append_number(out, session.copies);
        }
        append(out, ", \"window_seconds\": ");
        append_fixed(out, session.window_seconds, window_decimals);
    }
    append(out, "}, \"process_timer\": \"primebench-runner\", ");
    append_key(out, "cpu_time_resolution_seconds");
    // A resolution of 0 or less means that it is not known.
    if (session.cpu_time_resolution > 0.0) {
        append_fixed(out, session.cpu_time_resolution, process_decimals);
    } else {
        append(out, "null");
    }
    append(out, ",\n  ");
    append(out,
           "\"expected_count_line\": \"Prime Count: 5761455\", \"baseline\": \"release\",\n  ");
    append(out, "\"builds\": [{\"name\": \"release\", ");
    append_key(out, "program");
    append_text_or_null(out, session.program);
    append(out, ", ");
    append_key(out, "sha256");
    append_text_or_null(out, session.sha256);
    // Closes the build, the builds array, the summary and the document, in that order.
    append(out, "}]}}\n");
}

void write_document(Buffer& out, const Session& session) {
    // A document that does not fit is cut without a return value to say so; out.overflow tells
    // after the call.
    write_head(out, session);
    for (std::int32_t k = 0; k < session.record_count; ++k) {
        const Record& record = session.records[k];
        // A new Run for each record, so no value carries over from the one before. The fields
        // about copies are not filled in here.
        Run run;
        run.round = record.round;
        run.ok = record.checked.ok;
        run.has_printed = record.checked.has_printed;
        run.printed_seconds = record.checked.printed_seconds;
        run.has_process = record.has_process;
        run.process_seconds = record.process_seconds;
        run.off_cpu_seconds = record.off_cpu_seconds;
        run.reason = record.checked.reason;
        write_run(out, run, k == 0);
    }
    write_end(out, session);
}

void upload_command(Buffer& out, std::string_view document, std::string_view url,
                    std::string_view token_file) {
    // Inside cmd's double quotes & | < > ^ are plain; paths and checked addresses hold no quote.
    if (!token_file.empty()) {
        // for /f puts the file's line into %t: usebackq makes the quoted text a file name, and
        // empty delims keep the line whole. The single % is the form for the prompt; a batch file
        // would need %%t.
        append(out, "for /f \"usebackq delims=\" %t in (\"");
        append(out, token_file);
        append(out, "\") do @");
    }
    // No -s: curl then says when it cannot read the document instead of sending nothing.
    append(out, "curl.exe -H \"Content-Type: application/json\" -H \"Authorization: Bearer ");
    // Without a token file cmd fills in the environment variable when the line is run, so the
    // printed command holds the variable's name and not its value.
    append(out, token_file.empty() ? "%PRIMEBENCH_TOKEN%" : "%t");
    append(out, "\" --data-binary \"@");
    append(out, document);
    append(out, "\" \"");
    append(out, url.empty() ? std::string_view("URL") : url);
    append(out, "/api/sessions\"");
}

void powershell_command(Buffer& out, std::string_view document, std::string_view url,
                        std::string_view token_file) {
    append(out, "Invoke-RestMethod -Method Post -ContentType 'application/json' -InFile ");
    append_powershell_quoted(out, document);
    append(out, " -Uri ");
    append(out, "'");
    // The address and the path behind it share one pair of quotes, so only the inner form is used
    // and the quotes are written separately.
    append_powershell_inner(out, url.empty() ? std::string_view("URL") : url);
    append(out, "/api/sessions' -Headers @{Authorization = 'Bearer ' + ");
    if (token_file.empty()) {
        append(out, "$env:PRIMEBENCH_TOKEN");
    } else {
        append(out, "(Get-Content -Raw ");
        append_powershell_quoted(out, token_file);
        // -Raw reads the file as one string, and Trim takes off the line end, which has no place
        // inside a header.
        append(out, ").Trim()");
    }
    append(out, "}");
}

bool read_service_url(std::string_view text, ServiceUrl& url, Buffer& error) {
    // Gives refusals one form, with the address cut to max_quoted_bytes. It returns false so that
    // a check can report and leave in one statement.
    const auto refuse = [&](std::string_view first, std::string_view second = {}) {
        user_error(error, "--upload: ", first, "'");
        append(error, text.substr(0, max_quoted_bytes));
        append(error, "'");
        append(error, second);
        return false;
    };
    // Cleared first, so that a second address keeps nothing of an earlier one, such as its port.
    url = ServiceUrl{};
    std::size_t at = 0;
    if (starts_without_case(text, "https://")) {
        url.secure = true;
        at = 8;
    } else if (starts_without_case(text, "http://")) {
        at = 7;
    } else {
        return refuse("expected the service's http:// or https:// address, got ");
    }
    // The whole text is tested before it is taken apart. upload_command depends on this, as it
    // puts the address between double quotes without escaping it.
    if (!std::all_of(text.begin(), text.end(), url_character)) {
        return refuse("not an address (a space, a quote or a character no address holds): ");
    }
    const std::size_t path_at = text.find('/', at);
    const std::string_view authority =
        text.substr(at, path_at == std::string_view::npos ? std::string_view::npos : path_at - at);
    std::string_view path =
        path_at == std::string_view::npos ? std::string_view() : text.substr(path_at);
    if (text.find_first_of("?#") != std::string_view::npos ||
        authority.find('@') != std::string_view::npos) {
        return refuse("expected the service's address alone (no user, query or part), got ");
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        // An IPv6 address has colons of its own, so the host is read up to its closing bracket
        // before a port is looked for: [::1]:8080 gives the host [::1], brackets kept, and the
        // port 8080. A close of 1 is the empty [].
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) {
            return refuse("no host in ",
                          ": give the service's address, such as "
                          "https://results.example.org");
        }
        url.host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return refuse("no host in ",
                          ": give the service's address, such as "
                          "https://results.example.org");
        }
        port = rest.empty() ? rest : rest.substr(1);
        if (rest.size() == 1) {
            port = "x";  // a colon without a port
        }
    } else {
        const std::size_t colon = authority.find(':');
        // Without a colon the position is npos, and substr then takes the whole authority.
        url.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            // An empty port would pass below as none given. The letter fails parse_count instead,
            // so "h:" is refused with the message about ports.
            if (port.empty()) {
                port = "x";
            }
        }
        if (url.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789-._") != std::string_view::npos) {
            return refuse("not a host name in ");
        }
    }
    if (url.host.empty()) {
        return refuse("no host in ",
                      ": give the service's address, such as https://results.example.org");
    }
    // An address without a port leaves url.port at its default.
    if (!port.empty()) {
        std::int32_t number = 0;
        if (!parse_count(port, 1, max_port, number)) {
            return refuse("the port is not a number from 1 to 65535 in ");
        }
        url.port = static_cast<std::uint16_t>(number);
    }
    for (std::size_t k = 0; k < path.size(); ++k) {
        // The bound comes first, so a % among the last two characters is refused before the digits
        // behind it would be read.
        if (path[k] == '%' &&
            (k + 2 >= path.size() || !is_hex(path[k + 1]) || !is_hex(path[k + 2]))) {
            return refuse("a % not followed by two hexadecimal digits in ");
        }
    }
    constexpr std::string_view endpoint = "/api/sessions";
    const auto trim_slashes = [](std::string_view& part) {
        while (!part.empty() && part.back() == '/') {
            part.remove_suffix(1);
        }
    };
    // The address may be given with the endpoint on it: /bench/api/sessions/ loses its slash, then
    // the endpoint, and leaves /bench. The upload commands add the endpoint to the address
    // themselves, so left in place it would appear twice.
    trim_slashes(path);
    if (path.size() >= endpoint.size() && path.substr(path.size() - endpoint.size()) == endpoint) {
        path.remove_suffix(endpoint.size());
        trim_slashes(path);
    }
    url.path = path;
    url.base =
        text.substr(0, (path_at == std::string_view::npos ? text.size() : path_at) + path.size());
    return true;
}

bool read_token(std::string_view bytes, Buffer& token, std::string_view& problem) {
    // `token` needs room for max_token_bytes, as a cut is not tested for here. On success it holds
    // the token without a terminating zero; after false it may hold part of the file, and
    // `problem` says why.
    token.size = 0;
    token.overflow = false;
    if (bytes.size() > max_token_bytes) {
        problem = "is too long to be a token";
        return false;
    }
    constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
    constexpr std::string_view utf16_little = "\xFF\xFE";
    constexpr std::string_view utf16_big = "\xFE\xFF";
    if (bytes.substr(0, utf8_mark.size()) == utf8_mark) {
        append(token, bytes.substr(utf8_mark.size()));
    } else if (bytes.substr(0, 2) == utf16_little || bytes.substr(0, 2) == utf16_big) {
        // A token is ASCII: each of its UTF-16 units has a high byte of 0.
        const std::size_t high = bytes.substr(0, 2) == utf16_little ? 1 : 0;
        // Little-endian text has the high byte second (high is 1), big-endian text has it first
        // (high is 0). at + 1 - high is the other byte of the pair, the ASCII character.
        for (std::size_t at = 2; at + 1 < bytes.size(); at += 2) {
            if (bytes[at + high] != '\0') {
                problem = "holds a character no token has";
                return false;
            }
            append(token, bytes.substr(at + 1 - high, 1));
        }
    } else {
        append(token, bytes);
    }
    std::string_view found = view(token);
    constexpr std::string_view blank = " \t\r\n";
    const std::size_t first = found.find_first_not_of(blank);
    if (first == std::string_view::npos) {
        problem = "is empty";
        return false;
    }
    // Blanks and line ends around the token are dropped, so the file may end in a newline; those
    // inside are refused below.
    found = found.substr(first, found.find_last_not_of(blank) - first + 1);
    for (const char c : found) {
        // Tested first because a line break also fails the next test, where it would get the less
        // exact message.
        if (c == '\r' || c == '\n') {
            problem = "holds more than one line: the token is one";
            return false;
        }
        // char may be signed or not: a byte from 0x80 up is negative in the first case and caught
        // by the left half, and above '~' in the second and caught by the right.
        if (c <= ' ' || c > '~') {
            problem = "holds a character no token has";
            return false;
        }
    }
    // `found` lies in the same storage, so source and target can overlap, which memmove allows and
    // memcpy does not.
    std::memmove(token.data, found.data(), found.size());
    token.size = found.size();
    return true;
}

Answer upload_answer(std::int32_t status, std::string_view body, std::string_view base,
                     Buffer& line) {
    char text_storage[max_reason_bytes];
    Buffer text{text_storage, sizeof text_storage};
    append(line, "upload: ");
    if (status == http_created || status == http_ok) {
        // An empty reason counts as not held. The result is kept because `text` is used again
        // before the answer is returned.
        const bool held = json_string(body, "held", text) && text.size > 0;
        append(line, status == http_created ? "stored" : "there already");
        char number_storage[longest_number];
        Buffer number{number_storage, sizeof number_storage};
        const bool numbered = json_number(body, "session", number);
        if (numbered) {
            append(line, " as session ");
            append(line, view(number));
        }
        if (held) {
            append(line, ", held for review: ");
            append_printable(line, view(text));
        }
        // json_string adds to what is there, so the reason for holding has to go before the buffer
        // takes the page.
        text.size = 0;
        if (json_string(body, "page", text) && text.size > 0) {
            append(line, "\n  ");
            append_printable(line, view(text));
        } else if (numbered) {
            // Without a page in the reply the address is put together from `base`, which should
            // have no slash at its end, as read_service_url leaves it.
            append(line, "\n  ");
            append(line, base);
            append(line, "/session/");
            append(line, view(number));
        }
        append(line, "\n");
        Figure figure;
        // The line about the figure needs all three numbers; if one is absent it is left out and
        // the rest of the answer stands.
        if (json_real(body, "figure_seconds", figure.seconds) &&
            json_real(body, "figure_low_seconds", figure.low) &&
            json_real(body, "figure_high_seconds", figure.high)) {
            // member returns the value as written, so a plain true matches, while a quoted "true"
            // or an absent member leaves the figure unresolved.
            figure.resolved = member(body, "figure_resolved") == "true";
            append(line, "  the service's figure: ");
            append_figure_words(line, figure);
            append(line, "\n");
        }
        // Being held outranks the status, which otherwise tells a newly stored session (201) from
        // one that was there already (200).
        if (held) {
            return Answer::held;
        }
        return status == http_created ? Answer::stored : Answer::there_already;
    }
    append(line, "refused (HTTP ");
    append_number(line, status);
    append(line, ")");
    if (json_string(body, "error", text) && text.size > 0) {
        append(line, ": ");
        append_printable(line, view(text));
    }
    append(line, "\n");
    return Answer::refused;
}

Figure session_figure(double* values, std::int32_t count) {
    Figure figure;
    figure.count = count;
    if (count <= 0) {
        return figure;
    }
    // `values` is sorted here and overwritten below with places in ticks, so the caller cannot use
    // it as a list of times afterwards.
    sort_values(values, count);
    // Each time as its whole ticks, then as its place within them: the runs of a tick
    // at the middles of its equal parts (in ticks, in place of the times).
    const auto tick_of = [](double seconds) {
        // The slack lifts a quotient that rounding left just under a whole number: 12.9999999
        // counts as tick 13, not 12.
        return std::floor(seconds / tick_seconds + tick_slack);
    };
    double home = 0.0;  // the tick that holds the median
    for (std::int32_t first = 0; first < count;) {
        const double tick = tick_of(values[first]);
        std::int32_t last = first;
        // Equal ticks lie side by side after the sort, so this finds the last run of the group.
        while (last + 1 < count && tick_of(values[last + 1]) == tick) {
            ++last;
        }
        const std::int32_t runs = last - first + 1;
        // True for exactly one group, the one with first < count / 2 <= last + 1. When the middle
        // of an even count falls between two ticks, the lower one becomes home.
        if (2 * (last + 1) >= count && 2 * first < count) {
            home = tick;
        }
        for (std::int32_t j = 0; j < runs; ++j) {
            // The order stays ascending, so no second sort is needed. Runs of 12, 12 and 13 ms
            // become 12.25, 12.75 and 13.5, with the middle at 12.75 and home at 12.
            values[first + j] = tick + (j + 0.5) / runs;
        }
        first = last + 1;
    }
    const auto half = static_cast<std::size_t>(count / 2);
    const double middle = count % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2.0;
    const std::int32_t most_below = order_rank(count);
    // Fewer than six runs give no interval from their order, so the full span of their ticks
    // stands in: 12 to 14 for the three runs above.
    double low = std::floor(values[0]);
    double high = std::floor(values[count - 1]) + 1.0;
    if (most_below >= 0) {
        low = values[most_below];
        high = values[count - 1 - most_below];
    }
    std::int32_t beside = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        const double tick = std::floor(values[k]);
        beside += tick == home - 1.0 || tick == home + 1.0 ? 1 : 0;
    }
    const double least_beside = resolving_share * count;
    // Resolved when enough runs lie in the ticks next to home, 2 for up to 20 runs and a tenth
    // beyond that, or when the interval leaves the home tick. The three runs have just one beside
    // home but are resolved, since 14 > 13.
    figure.resolved =
        beside >= (least_beside > resolving_min_runs ? least_beside : resolving_min_runs) ||
        low < home || high > home + 1.0;
    // No n runs place it closer than the mean of n uniform rounding errors allows.
    const double floor = floor_deviations / std::sqrt(12.0 * count);
    // In ticks, one rounding error has a standard deviation of 1 / sqrt(12), so 12 runs give a
    // floor of 1.96 / 12 = 0.16. The interval is widened to at least that on both sides of the
    // middle, and a wider one stays as it is.
    low = low < middle - floor ? low : middle - floor;
    high = high > middle + floor ? high : middle + floor;
    // Unresolved, the place inside the tick means little, so the interval is made to cover the
    // whole home tick.
    if (!figure.resolved) {
        low = low < home ? low : home;
        high = high > home + 1.0 ? high : home + 1.0;
    }
    // Back from ticks to seconds: the three runs give 0.01275 with the interval 0.012 to 0.014.
    figure.seconds = middle * tick_seconds;
    figure.low = low * tick_seconds;
    figure.high = high * tick_seconds;
    return figure;
}

void append_figure(Buffer& out, const Figure& figure, std::int32_t runs) {
    // session_figure returns a count of 0 when it had no values, and the other fields then say
    // nothing.
    if (figure.count == 0) {
        append(out, "no good run, so no figure\n");
        return;
    }
    append(out, "figure ");
    append_figure_words(out, figure);
    append(out, " (");
    append_number(out, figure.count);
    append(out, " good of ");
    append_number(out, runs);
    append(out, " timed runs)\n");
}

// A count of 1 leaves the program alone on its console, with no shell there to keep the window
// open. A count of 0 gives false.
bool pause_at_end(std::uint32_t console_processes) { return console_processes == 1; }

void architecture_fact(Buffer& out, std::string_view windows, std::string_view program) {
    append(out, windows);
    // The program's own architecture is named only when it is known and differs: "ARM64" with
    // "x86" gives "ARM64 (running the x86 program under WOW64)".
    if (!program.empty() && program != windows) {
        append(out, " (running the ");
        append(out, program);
        append(out, " program under WOW64)");
    }
}

bool upload_refusal(std::int32_t copies, std::int64_t runs, std::int64_t bytes, Buffer& line) {
    // True means that the session is refused and `line` holds the reason, a clause without a
    // newline; after false `line` is untouched. The number of copies is judged first, as the
    // limits below grow with it.
    if (copies > upload_copies) {
        append(line, "its windows of ");
        append_number(line, copies);
        append(line, " copies are more than the ");
        append_number(line, upload_copies);
        append(line, " copies at once that a service takes in the objects form");
        return true;
    }
    // One copy gets the base limits. From two copies on each adds upload_runs_per_copy runs, and
    // each of those runs adds upload_bytes_per_run bytes.
    const std::int64_t extra = copies > 1 ? copies * upload_runs_per_copy : 0;
    const std::int64_t most_bytes = upload_bytes + extra * upload_bytes_per_run;
    const std::int64_t most_runs = upload_runs + extra;
    // A session exactly at both limits is still accepted.
    if (runs <= most_runs && bytes <= most_bytes) {
        return false;
    }
    append_number(line, runs);
    append(line, " runs of ");
    append_number(line, bytes);
    append(line, " bytes, more than the ");
    append_number(line, most_runs);
    append(line, " runs of ");
    append_number(line, most_bytes);
    append(line, " bytes that a service takes of ");
    append_number(line, copies);
    append(line, copies == 1 ? " copy at once" : " copies at once");
    return true;
}

void scan_document(DocumentScan& scan, std::string_view piece) {
    constexpr std::string_view run_key = "{\"kind\": \"run\"";
    constexpr std::string_view copies_key = "\"copies\": ";
    constexpr std::int64_t most_number = max_copies * 1000;
    // Each key matched byte by byte, so that a key cut between two pieces is still found;
    // in what the runner writes, no key starts inside a part of one, so a mismatch
    // starts the key afresh.
    const auto step = [](std::size_t matched, std::string_view key, char c) -> std::size_t {
        if (key[matched] == c) {
            return matched + 1;
        }
        return key[0] == c ? 1 : 0;
    };
    for (const char c : piece) {
        // A number can be cut between two pieces as well, so its digits gather in `scan`. It is
        // taken up when a character that is no digit follows: for "copies": 8, that happens at the
        // comma.
        if (scan.in_number) {
            if (is_digit(c)) {
                scan.number = scan.number * 10 + (c - '0');
                // Held down after each digit, so that a long row of digits does not overflow the
                // integer. The bound is well above max_copies, so a number that is too large still
                // reads as too large.
                scan.number = scan.number > most_number ? most_number : scan.number;
                continue;
            }
            scan.in_number = false;
            // The largest number wins, as a document gives it among the options and again in its
            // runs.
            if (scan.number > scan.copies) {
                scan.copies = static_cast<std::int32_t>(scan.number);
            }
        }
        // The character that ended a number comes through here as well, since it may be the start
        // of a key.
        scan.matched_run = step(scan.matched_run, run_key, c);
        if (scan.matched_run == run_key.size()) {
            ++scan.runs;
            scan.matched_run = 0;
        }
        scan.matched_copies = step(scan.matched_copies, copies_key, c);
        if (scan.matched_copies == copies_key.size()) {
            scan.in_number = true;
            scan.number = 0;
            scan.matched_copies = 0;
        }
    }
}

void tally_run(CopyTally& tally, const Run& run) {
    if (!run.has_process) {
        return;  // a run that did not finish has no time to count
    }
    if (!tally.timed) {
        // The first timed run fixes the beginning, so a copy's runs have to come in the order in
        // which they ran. A run of 0.5 s that ended at 1.5 s began at 1.0 s.
        tally.timed = true;
        tally.began = run.ended_seconds - run.process_seconds;
    }
    tally.last_end = run.ended_seconds > tally.last_end ? run.ended_seconds : tally.last_end;
    // A failed run that has a time lengthens the span without adding to the count, which lowers
    // the rate.
    tally.good += run.ok ? 1 : 0;
}

bool window_rate(const CopyTally* tallies, std::int32_t copies, double& rate) {
    bool found = false;
    rate = 0.0;
    // Each copy is measured over its own span and the rates are added up: 10 good runs in 2.0 s
    // and 9 in 1.8 s give 5 + 5 = 10 runs/s.
    for (std::int32_t k = 0; k < copies; ++k) {
        const CopyTally& tally = tallies[k];
        const double busy = tally.last_end - tally.began;
        // Leaves out copies without a good run and avoids a division by 0. If none qualifies, the
        // result is false and the rate 0.
        if (tally.good > 0 && busy > 0.0) {
            rate += tally.good / busy;
            found = true;
        }
    }
    return found;
}

Median median_of(double* values, std::int32_t count) {
    Median median;
    median.count = count;
    if (count <= 0) {
        return median;
    }
    // Sorts the caller's array in place, so callers that need its order pass a copy, as lane_rates
    // does.
    sort_values(values, count);
    const auto half = static_cast<std::size_t>(count / 2);
    median.value = count % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2.0;
    const std::int32_t rank = order_rank(count);
    median.has_interval = rank >= 0;
    // Six values give rank 0, so the interval runs from the smallest to the largest; ten give rank
    // 1, values[1] to values[8]. Below six there is none.
    if (median.has_interval) {
        median.low = values[rank];
        median.high = values[count - 1 - rank];
    }
    return median;
}

void lane_rates(Rates& out, const double* rates, const bool* has, const double* alone,
                const bool* alone_has, std::int32_t rounds, double* scratch) {
    // The rates are copied because median_of sorts: the second loop still needs rates[r] and
    // alone[r] to belong to the same round. `scratch` must have room for `rounds` values and is
    // used twice.
    std::int32_t count = 0;
    for (std::int32_t r = 0; r < rounds; ++r) {
        if (has[r]) {
            scratch[count++] = rates[r];
        }
    }
    out.rate = median_of(scratch, count);
    // Without rates of a copy alone there is nothing to compare with, and out.scaling stays as it
    // was. alone_has is read only when `alone` is given.
    if (alone == nullptr) {
        return;
    }
    count = 0;
    for (std::int32_t r = 0; r < rounds; ++r) {
        // A round counts only if both rates exist. out.copies must be set before the call: 8
        // copies at 72 runs/s against 10 alone give 72 / (8 * 10) = 0.9, where 1 would mean that
        // the copies do not slow each other down.
        if (has[r] && alone_has[r] && alone[r] > 0.0) {
            scratch[count++] = rates[r] / (out.copies * alone[r]);
        }
    }
    out.scaling = median_of(scratch, count);
}

void append_rates(Buffer& out, const Rates& rates) {
    constexpr std::int32_t rate_decimals = 1;
    constexpr std::int32_t scaling_decimals = 3;
    append_number(out, rates.copies);
    append(out, rates.copies == 1 ? " copy: " : " copies: ");
    if (rates.rate.count == 0) {
        append(out, "no good run, so no rate");
    } else {
        append_median(out, rates.rate, rate_decimals);
        append(out, " runs/s");
        // For one copy the rate per copy would repeat the figure before it. The scaling appears
        // only if at least one round had both rates.
        if (rates.copies > 1) {
            append(out, " (");
            append_fixed(out, rates.rate.value / rates.copies, rate_decimals);
            append(out, " per copy)");
            if (rates.scaling.count > 0) {
                append(out, ", scaling ");
                append_median(out, rates.scaling, scaling_decimals);
            }
        }
    }
    append(out, ", ");
    append_number(out, rates.windows);
    append(out, rates.windows == 1 ? " window, " : " windows, ");
    append_number(out, rates.good);
    append(out, " good of ");
    append_number(out, rates.runs);
    append(out, " runs\n");
}

}  // namespace runner
