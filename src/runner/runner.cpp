/*
 * Does the text work of a benchmark runner: it parses the command line, judges the captured output
 * of a run, writes a session as JSON and composes the command that uploads it. Text is built in
 * Buffers of fixed capacity, where an append that does not fit is cut and leaves a lasting
 * overflow flag, so a caller can write a whole text and look at the flag once at the end.
 * check_output fills a Checked, and write_document later reads one from each record of the
 * session. Line splitting, quoting and name checks share decode, so they agree on what a code
 * point is and on how a bad byte is treated.
 */
#include "runner/runner.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

namespace runner {

namespace {

constexpr std::string_view error_prefix = "primebench-runner: ";
constexpr std::string_view time_head = "Time: ";
constexpr std::string_view time_tail = " seconds";
constexpr std::size_t time_decimals = 6;
constexpr std::int32_t printed_decimals = 6;
constexpr std::int32_t process_decimals = 9;
constexpr std::uint32_t replacement_character = 0xFFFD;
// Has to hold at least 20 characters, the length of the lowest 64-bit number with its sign,
// because append_number does not look at the error that to_chars returns.
constexpr std::size_t longest_number = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One code point of UTF-8 text at `at`: its value and length; a byte that
// starts no valid sequence is U+FFFD of length 1, as a lenient decoder reads it.
struct CodePoint {
    std::uint32_t value;
    std::size_t length;
};

// Requires at < text.size(), since the first byte is read without a check. A result always has a
// length of at least 1, so loops that advance by it come to an end.
CodePoint decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
    const std::uint8_t first = byte(0);
    if (first < 0x80) {
        return {first, 1};
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    // The smallest value that needs this many bytes. It exposes overlong forms: the bytes C0 AF
    // decode to 0x2F, which is below 0x80, so they are refused.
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
    // Has to come before the loop, which reads the continuation bytes without a bounds check of
    // its own.
    if (at + length > text.size()) {
        return {replacement_character, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return {replacement_character, 1};
        }
        value = (value << 6) | (byte(k) & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {replacement_character, 1};
    }
    return {value, length};
}

// The length of the line break at `at` (0 if none): every break Python's
// str.splitlines knows, as bench/compare splits a run's output with it.
std::size_t line_break_at(std::string_view text, std::size_t at) {
    const char c = text[at];
    // A CR followed by LF is one break of length 2; counted separately, the two would add an empty
    // line between every pair of lines in CRLF output.
    if (c == '\r') {
        return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    }
    if (c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
        return 1;
    }
    const CodePoint point = decode(text, at);
    // These breaks are recognised only as full UTF-8 sequences. NEL is the two bytes C2 85, while
    // a lone byte 85 decodes to U+FFFD and is ordinary text.
    return point.value == 0x85 || point.value == 0x2028 || point.value == 0x2029 ? point.length : 0;
}

// The first lines of the output (up to `wanted`) and how many there are in all.
struct Lines {
    static constexpr std::size_t wanted = 2;
    // Views into the text that was split, so they are valid only as long as that text is.
    std::string_view line[wanted];
    std::size_t count = 0;
};

Lines split_lines(std::string_view text) {
    Lines lines;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = line_break_at(text, at);
        if (length == 0) {
            // Moving by one byte may land inside a multi-byte character, but a continuation byte
            // decodes to U+FFFD and so is never mistaken for a break.
            ++at;
            continue;
        }
        if (lines.count < Lines::wanted) {
            lines.line[lines.count] = text.substr(start, at - start);
        }
        // Counts lines beyond the stored ones too; check_output relies on this to notice a third
        // line.
        ++lines.count;
        at += length;
        start = at;
    }
    // Text after the last break is a line of its own, but a final break opens no empty one: "a\nb"
    // and "a\nb\n" both count 2, and empty text counts 0.
    if (start < text.size()) {
        if (lines.count < Lines::wanted) {
            lines.line[lines.count] = text.substr(start);
        }
        ++lines.count;
    }
    return lines;
}

// Writes exactly `digits` lowercase hex digits, highest first, padded with zeros; higher bits of
// the value are dropped. The value 0x1B with 2 digits takes shifts 4 and 0 and gives "1b".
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
    // Double quotes are used only when the text has a single quote and no double one, so it's
    // becomes "it's", while a text with both kinds keeps single quotes and escapes those inside.
    const char quote = has_single && !has_double ? '"' : '\'';
    append(buffer, std::string_view(&quote, 1));
    std::size_t at = 0;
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
    // The size test keeps head and tail from sharing characters: "Time: seconds" has both,
    // overlapping in the one space, and the length computed for the number would wrap below zero.
    if (line.size() < time_head.size() + time_tail.size() ||
        line.substr(0, time_head.size()) != time_head ||
        line.substr(line.size() - time_tail.size()) != time_tail) {
        return false;
    }
    const std::string_view number =
        line.substr(time_head.size(), line.size() - time_head.size() - time_tail.size());
    const std::size_t point = number.find('.');
    if (point == 0 || point == std::string_view::npos ||
        number.size() - point - 1 != time_decimals) {
        return false;
    }
    // from_chars alone would accept more than plain digits: "1.5e-003" has six characters after
    // its point and is refused only here, as are a minus sign and a second point.
    for (std::size_t k = 0; k < number.size(); ++k) {
        if (k != point && !is_digit(number[k])) {
            return false;
        }
    }
    const auto read = std::from_chars(number.data(), number.data() + number.size(), seconds);
    return read.ec == std::errc{} && read.ptr == number.data() + number.size();
}

// The run failed, for `reason`, then the quoted line when there is one, then `tail`.
void fail(Checked& checked, std::string_view reason, const std::string_view* quoted = nullptr,
          std::string_view tail = {}) {
    // One byte is held back for the terminating NUL, so out.size is a valid index even when the
    // reason is cut to fit. A cut cannot split a character, because append_quoted writes nothing
    // but ASCII.
    Buffer out{checked.reason, sizeof checked.reason - 1};
    append(out, reason);
    if (quoted != nullptr) {
        append_quoted(out, *quoted);
    }
    append(out, tail);
    checked.reason[out.size] = '\0';
    checked.ok = false;
}

// Bytes of 0x80 and above are copied unchanged, so the result is valid JSON only if the text is
// valid UTF-8. Going byte by byte is enough because no byte of a multi-byte sequence equals a
// quote, a backslash or a control character.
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

void append_text_or_null(Buffer& buffer, std::string_view text) {
    if (text.empty()) {
        append(buffer, "null");
    } else {
        append_json_string(buffer, text);
    }
}

// Zero and negative counts stand for an unknown value, as empty text does in append_text_or_null.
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

// On failure count may already have changed: "501" against a maximum of 500 is stored before the
// range test refuses it. Callers should not use the value after false.
bool parse_count(std::string_view text, std::int32_t least, std::int32_t most,
                 std::int32_t& count) {
    // from_chars accepts a leading minus, so without the digit test "-0" would pass as 0 where the
    // least value is 0.
    if (text.empty() || !is_digit(text[0])) {
        return false;
    }
    const auto read = std::from_chars(text.data(), text.data() + text.size(), count);
    return read.ec == std::errc{} && read.ptr == text.data() + text.size() && count >= least &&
           count <= most;
}

bool usable_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_bytes) {
        return false;
    }
    for (std::size_t at = 0; at < name.size();) {
        const CodePoint point = decode(name, at);
        // The length tells an invalid byte from a real U+FFFD in the name, which takes three bytes
        // and is allowed. The range 0x7F to 0x9F covers DEL and the C1 controls.
        if (point.value < 0x20 || (point.value >= 0x7F && point.value < 0xA0) ||
            (point.value == replacement_character && point.length == 1)) {
            return false;
        }
        at += point.length;
    }
    return name.find_first_not_of(' ') != std::string_view::npos;
}

void user_error(Buffer& error, std::string_view first, std::string_view second = {},
                std::string_view third = {}) {
    append(error, error_prefix);
    append(error, first);
    append(error, second);
    append(error, third);
}

}  // namespace

// Relies on size <= capacity, or room would wrap to a huge value; it keeps that true itself. With
// capacity 8 and size 6, appending "abcd" stores "ab", sets size to 8 and raises overflow, which
// is never lowered here.
void append(Buffer& buffer, std::string_view text) {
    const std::size_t room = buffer.capacity - buffer.size;
    const std::size_t taken = text.size() < room ? text.size() : room;
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (taken > 0) {
        std::memcpy(buffer.data + buffer.size, text.data(), taken);
    }
    buffer.size += taken;
    buffer.overflow = buffer.overflow || taken < text.size();
}

void append_number(Buffer& buffer, std::int64_t number) {
    char digits[longest_number];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    append(buffer, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

void append_fixed(Buffer& buffer, double number, std::int32_t decimals) {
    char digits[longest_number];
    const auto written =
        std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed, decimals);
    // A number too long for the array adds nothing but marks the buffer, so the gap shows up as an
    // overflow. With 9 decimals, 22 characters remain for the sign and whole part.
    if (written.ec != std::errc{}) {
        buffer.overflow = true;
        return;
    }
    append(buffer, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

std::string_view view(const Buffer& buffer) { return {buffer.data, buffer.size}; }

// Expects the arguments without the program's name, since index 0 is parsed like the rest. Options
// are stored as they are read, so a repeated option keeps its last value, and a false return can
// leave some already set. Help does not end the loop: a later bad argument still fails.
bool parse_options(std::int32_t count, const char* const* arguments, Options& options,
                   Buffer& error) {
    for (std::int32_t k = 0; k < count; ++k) {
        std::string_view argument = arguments[k];
        if (argument == "--help" || argument == "-h" || argument == "/?") {
            options.help = true;
            continue;
        }
        std::string_view value;
        bool has_value = false;
        const std::size_t equals = argument.find('=');
        // Splitting at the first equals sign leaves later ones in the value: "--output=a=b.json"
        // names the file "a=b.json".
        if (argument.substr(0, 2) == "--" && equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
            has_value = true;
        }
        // A new option has to be added here and given its own branch below, because the final else
        // takes whatever known name is left as --token-file.
        const bool known = argument == "--runs" || argument == "--warmup" ||
                           argument == "--machine" || argument == "--output" ||
                           argument == "--upload" || argument == "--token-file";
        if (!known) {
            user_error(error,
                       argument.substr(0, 1) == "-" ? "unknown option '" : "unexpected argument '",
                       argument, "' (see --help)");
            return false;
        }
        // "--output=" counts as having an empty value, so it reaches that option's own check
        // instead of taking the next argument.
        if (!has_value) {
            if (k + 1 >= count) {
                user_error(error, argument, " needs a value (see --help)");
                return false;
            }
            // The next argument is taken whatever it looks like, so "--output --runs" names a file
            // "--runs".
            value = arguments[++k];
        }
        if (argument == "--runs") {
            // The message spells out the range, so a change to max_runs has to be made there too;
            // the same holds for the limits of --warmup and --machine.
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
                           "--machine: expected a name of 1 to 200 bytes of UTF-8 without "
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
            if (value.substr(0, 7) != "http://" && value.substr(0, 8) != "https://") {
                user_error(error, "--upload: expected the service's http:// or https:// URL, got '",
                           value.substr(0, max_quoted_bytes), "'");
                return false;
            }
            options.upload_url = value;
        } else {
            if (value.empty()) {
                user_error(error, "--token-file: expected a file name");
                return false;
            }
            options.token_file = value;
        }
    }
    return true;
}

// The checks run from the most basic failure to the finest, and the first that applies sets the
// reason: a killed run is reported as unfinished rather than as having a missing line.
void check_output(std::string_view output, bool whole, Ending ending, Checked& checked) {
    const Lines lines = split_lines(output);
    checked = Checked{};
    // Read before any check can return, so a run that fails for another reason, such as its exit
    // status, still keeps the time it printed. The count test comes first because line[1] is
    // filled only when there are two lines.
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
    // split_lines gives the same count with or without a final newline, so the last byte is
    // examined here. Testing for empty output first keeps back() valid.
    if (lines.count > 2 || !whole || output.empty() || output.back() != '\n') {
        fail(checked, "output is not exactly two whole lines");
        return;
    }
    checked.ok = true;
}

// The layout is written by hand, so each literal that opens a brace or bracket needs its match in
// a later one. Nothing here reports a document that did not fit; that shows only in out.overflow.
void write_document(Buffer& out, const Session& session) {
    append(out, "{");
    append_key(out, "id");
    append_json_string(out, session.uuid);
    append(out, ", ");
    append_key(out, "machine_name");
    append_json_string(out, session.machine_name);
    append(out, ",\n ");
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
    append(out, "}, \"process_timer\": \"primebench-runner\", ");
    // Repeats the count line quoted in check_output's failure reason; the two have to change
    // together.
    append(out,
           "\"expected_count_line\": \"Prime Count: 5761455\", \"baseline\": \"release\",\n  ");
    append(out, "\"builds\": [{\"name\": \"release\", ");
    append_key(out, "program");
    append_text_or_null(out, session.program);
    append(out, ", ");
    append_key(out, "sha256");
    append_text_or_null(out, session.sha256);
    // Closes the build entry, the builds array and the summary object, so "runs" becomes a key of
    // the outermost object.
    append(out, "}]},\n ");
    append_key(out, "runs");
    append(out, "[");
    for (std::int32_t k = 0; k < session.record_count; ++k) {
        const Record& record = session.records[k];
        // The separator goes before each record, so no comma trails the last one, and a session
        // without records gives an empty array.
        append(out, k == 0 ? "\n  " : ",\n  ");
        append(out, "{\"kind\": \"run\", \"build\": \"release\", \"round\": ");
        append_number(out, record.round);
        append(out, record.checked.ok ? ", \"ok\": true" : ", \"ok\": false");
        append(out, ", \"printed_seconds\": ");
        // Depends on has_printed rather than ok, so a failed run can still carry a time.
        if (record.checked.has_printed) {
            append_fixed(out, record.checked.printed_seconds, printed_decimals);
        } else {
            append(out, "null");
        }
        append(out, ", \"process_seconds\": ");
        if (record.has_process) {
            append_fixed(out, record.process_seconds, process_decimals);
        } else {
            append(out, "null");
        }
        // Windows counts no involuntary context switches of a process.
        append(out, ", \"involuntary_switches\": null, \"off_cpu_seconds\": ");
        if (record.has_process) {
            append_fixed(out, record.off_cpu_seconds, process_decimals);
        } else {
            append(out, "null");
        }
        append(out, ", \"disturbed\": false, ");
        append_key(out, "reason");
        // The text ends at the NUL that fail puts after the reason.
        append_json_string(out, record.checked.reason);
        append(out, "}");
    }
    append(out, "]}\n");
}

void upload_command(Buffer& out, std::string_view document, std::string_view url,
                    std::string_view token_file) {
    // Trailing slashes are dropped because the path appended at the end starts with one.
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    if (!token_file.empty()) {
        // Makes cmd read the token from the file into %t when the command is run, so the text
        // holds the file's name and not the token. usebackq lets the quoted text be a file name,
        // and empty delims keep the line whole. The single percent sign suits a prompt; a batch
        // file would need %%t.
        append(out, "for /f \"usebackq delims=\" %t in (\"");
        append(out, token_file);
        append(out, "\") do @");
    }
    append(out, "curl.exe -sS -H \"Content-Type: application/json\" -H \"Authorization: Bearer ");
    append(out, token_file.empty() ? "%PRIMEBENCH_TOKEN%" : "%t");
    append(out, "\" --data-binary \"@");
    append(out, document);
    append(out, "\" ");
    // Without a URL the command carries the word URL for the user to replace.
    append(out, url.empty() ? std::string_view("URL") : url);
    append(out, "/api/sessions");
}

// The note is added only when the two names differ: "ARM64" and "x86" give "ARM64 (running the x86
// program under WOW64)", while an empty or equal program name leaves the first name alone.
void architecture_fact(Buffer& out, std::string_view windows, std::string_view program) {
    append(out, windows);
    if (!program.empty() && program != windows) {
        append(out, " (running the ");
        append(out, program);
        append(out, " program under WOW64)");
    }
}

}  // namespace runner
