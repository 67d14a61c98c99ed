// primebench-runner: runs the benchmark program beside it a number of times,
// checks and times each run, and writes an upload of those runs alone, with
// the machine's facts, for the results service to work the figures out from;
// it prints the session's figure and sends the document to the service.
// With --copies it runs windows of copies at once instead, and prints their
// runs a second and the scaling, as bench/compare --copies measures them.
// This header holds the parts that need no operating system (options, the
// check of a run's output, the figure, the rates, the upload document and its
// bounds, the service's address and token, its answer, the upload commands),
// so that they are tested on any host; runner_windows.cpp does the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace runner {

inline constexpr std::int32_t default_runs = 10;
inline constexpr std::int32_t default_warmups = 1;
// The most rounds the results service takes in a session (its document stays far below
// the service's 1 MiB).
inline constexpr std::int32_t max_runs = 500;
inline constexpr std::int32_t max_warmups = 10;
inline constexpr std::int32_t max_records = max_runs + max_warmups;
// Copies at once: a process's affinity mask holds the CPUs of one processor group, 64 at most.
inline constexpr std::int32_t max_copies = 64;
// A window's seconds, as bench/compare's --window.
inline constexpr double default_window_seconds = 3.0;
inline constexpr double min_window_seconds = 0.1;
inline constexpr double max_window_seconds = 60.0;
// What the results service takes of one upload in the form the runner writes (the
// objects form of bench/primebench_compare/model/upload.py): 1 MiB and 20,000 runs, and
// for a session of more than one copy at once, up to 32, room for this many runs more per
// copy of this many bytes each.
inline constexpr std::int64_t upload_bytes = std::int64_t{1} << 20;
inline constexpr std::int64_t upload_runs = 20'000;
inline constexpr std::int32_t upload_copies = 32;
inline constexpr std::int64_t upload_runs_per_copy = 3'000;
inline constexpr std::int64_t upload_bytes_per_run = 320;
// A machine's name, as the service caps it (UTF-8 bytes here, a bound no longer than its own).
inline constexpr std::size_t max_name_bytes = 64;
// A failed run's reason quotes the line it found, shortened to this many bytes.
inline constexpr std::size_t max_quoted_bytes = 120;
inline constexpr std::size_t max_reason_bytes = 2 * max_quoted_bytes + 200;
inline constexpr std::string_view expected_count_line = "Prime Count: 5761455";
inline constexpr std::string_view upload_file_default = "primebench-upload.json";
inline constexpr std::string_view token_variable = "PRIMEBENCH_TOKEN";
// A token is far shorter; a file longer than this is not one.
inline constexpr std::size_t max_token_bytes = 1024;

// Text written into storage the caller owns; what does not fit is dropped and
// `overflow` says so.
struct Buffer {
    char* data;
    std::size_t capacity;
    std::size_t size = 0;
    bool overflow = false;
};

void append(Buffer& buffer, std::string_view text);
void append_number(Buffer& buffer, std::int64_t number);
// A number as JSON and the service read it back: `decimals` digits after the point.
void append_fixed(Buffer& buffer, double number, std::int32_t decimals);
std::string_view view(const Buffer& buffer);

// The results service's address as given to --upload, checked: http or https,
// a host, a port if any, and the path the service is served under, without a
// final "/" or "/api/sessions" (which name the same service).
struct ServiceUrl {
    bool secure = false;
    std::string_view host;  // a name, an IPv4 address or an [IPv6] one
    std::uint16_t port = 0;
    std::string_view path;  // "" or "/prefix"
    std::string_view base;  // scheme, host, port and path, as given
};
// False on a user error, whose one line goes to `error`.
bool read_service_url(std::string_view text, ServiceUrl& url, Buffer& error);

struct Options {
    std::int32_t runs = default_runs;
    std::int32_t warmups = default_warmups;
    std::string_view machine;     // empty: the computer's name
    std::string_view output;      // empty: upload_file_default
    std::string_view upload_url;  // empty: the document is kept, not sent
    ServiceUrl service;           // upload_url read
    std::string_view token_file;  // empty: the token is PRIMEBENCH_TOKEN's
    std::string_view send;        // a kept document to send instead of running
    std::int32_t copies = 0;      // --copies N; 0: one run at a time
    bool all_copies = false;      // --copies all: one per CPU this process may use
    double window_seconds = default_window_seconds;
    bool window_given = false;
    bool help = false;
};

// Reads the arguments (UTF-8, without the program's name). False on a user
// error, whose one line goes to `error`.
bool parse_options(std::int32_t count, const char* const* arguments, Options& options,
                   Buffer& error);

// How a run ended: exit status known, or it did not finish (killed on a stop or
// after the time limit).
struct Ending {
    bool finished;
    std::uint32_t exit_status;
};

struct Checked {
    bool ok = false;
    bool has_printed = false;
    double printed_seconds = 0.0;
    char reason[max_reason_bytes] = {};
};

// One run's output judged as bench/compare judges it: exactly the count line,
// then "Time: N.NNNNNN seconds", each a whole line, exit status 0; otherwise
// the reason, in its words. `whole` is false when the output was longer than
// what was kept of it.
void check_output(std::string_view output, bool whole, Ending ending, Checked& checked);

// The facts the runner finds; an empty text or a count of 0 is not known (null).
struct Facts {
    std::string_view host;
    std::string_view cpu_model;
    std::string_view architecture;
    std::string_view os;
    std::string_view kernel;
    std::int32_t logical_cpus = 0;
    std::int32_t physical_cores = 0;
};

struct Record {
    std::int32_t round = 0;  // 0: a warm-up
    Checked checked;
    bool has_process = false;
    double process_seconds = 0.0;
    double off_cpu_seconds = 0.0;
};

// One run as the document holds it; a run of a window of copies says its copies, its
// copy (from 1) and when it ended, in seconds from the window's start.
struct Run {
    std::int32_t round = 0;
    bool ok = false;
    bool has_printed = false;
    double printed_seconds = 0.0;
    bool has_process = false;  // false: it did not finish
    double process_seconds = 0.0;
    double off_cpu_seconds = 0.0;
    std::string_view reason;
    std::int32_t copies = 0;  // 0: not a run of copies
    std::int32_t copy = 0;
    double ended_seconds = 0.0;
};

struct Session {
    std::string_view uuid;
    std::string_view machine_name;
    std::string_view date;        // ISO 8601, UTC
    std::string_view stopped_by;  // empty: not stopped
    bool complete = false;
    std::int32_t runs = 0;  // the runs asked for
    std::int32_t warmups = 0;
    std::string_view program;  // the program's file name
    std::string_view sha256;   // empty: could not be read
    Facts facts;
    const Record* records = nullptr;
    std::int32_t record_count = 0;
    // The step of the clock that gives the runs' processor time (seconds; 0: not known).
    double cpu_time_resolution = 0.0;
    std::int32_t copies = 0;  // with --copies: the copies of its windows (all resolved)
    bool all_copies = false;
    double window_seconds = 0.0;
};

// The upload document of the runs alone: the summary states no figures, which
// the service works out from the runs. The runs come before the summary, so that
// a session of copies, tens of thousands of runs, is written as it goes: its head,
// each run, then its end (the summary), which the next runs overwrite.
void write_document(Buffer& buffer, const Session& session);
void write_head(Buffer& buffer, const Session& session);
// `first`: the first run of the document (no comma before it).
void write_run(Buffer& buffer, const Run& run, bool first);
void write_end(Buffer& buffer, const Session& session);

// Why no service takes an upload of this many runs and bytes, of at most `copies` at
// once, in one line (as bench/compare's push says it); false within the bounds.
bool upload_refusal(std::int32_t copies, std::int64_t runs, std::int64_t bytes, Buffer& line);

// What --send needs of a kept document, read piece by piece: its runs and the most
// copies of any of them (1 for runs without copies), by the keys the runner writes.
struct DocumentScan {
    std::int64_t runs = 0;
    std::int32_t copies = 1;
    std::size_t matched_run = 0;     // bytes of the run key matched so far
    std::size_t matched_copies = 0;  // of the copies key
    bool in_number = false;
    std::int64_t number = 0;
};
void scan_document(DocumentScan& scan, std::string_view piece);

// The runs a second of a window of copies, as bench/compare works them out: each
// copy's good runs over the time it was busy, from the start of its first finished
// run to the end of its last; a copy with no good run adds nothing.
struct CopyTally {
    std::int32_t good = 0;
    bool timed = false;
    double began = 0.0;
    double last_end = 0.0;
};
void tally_run(CopyTally& tally, const Run& run);
// False when no copy had a good run (no rate for the window).
bool window_rate(const CopyTally* tallies, std::int32_t copies, double& rate);

// A median over rounds with its distribution-free 95 % interval (none: too few values).
struct Median {
    std::int32_t count = 0;
    double value = 0.0;
    bool has_interval = false;
    double low = 0.0;
    double high = 0.0;
};
// `values` is sorted in place.
Median median_of(double* values, std::int32_t count);

// A lane of a session of copies: its copies, the windows taken, the runs that ended in
// them and their good ones, its rate and, beside one copy's rate in the same rounds,
// its scaling (1 is linear).
struct Rates {
    std::int32_t copies = 0;
    std::int32_t windows = 0;
    std::int64_t runs = 0;
    std::int64_t good = 0;
    Median rate;
    Median scaling;
};
// `rates[r]` (has[r]) is the lane's rate in round r + 1, `alone` one copy's in the same
// rounds (null for the lane of one copy); `scratch` holds `rounds` values.
void lane_rates(Rates& out, const double* rates, const bool* has, const double* alone,
                const bool* alone_has, std::int32_t rounds, double* scratch);
// A lane's line as bench/compare's table of rates shows it.
void append_rates(Buffer& buffer, const Rates& rates);

// The one cmd.exe line that sends the document with the curl.exe Windows
// ships; the token is read by the command from the token file or from
// PRIMEBENCH_TOKEN, so it is never printed. `document` and `token_file` are
// whole paths, so that the line works from any folder; `url` is the
// service's base address (service_url's base) or empty.
void upload_command(Buffer& buffer, std::string_view document, std::string_view url,
                    std::string_view token_file);
// The same upload as one PowerShell line.
void powershell_command(Buffer& buffer, std::string_view document, std::string_view url,
                        std::string_view token_file);

// The token as a token file or PRIMEBENCH_TOKEN holds it: a byte-order mark
// (UTF-8 or UTF-16), spaces and line ends around it are no part of it. False
// with the problem in words (empty, more than one line, not a token).
bool read_token(std::string_view bytes, Buffer& token, std::string_view& problem);

// What the service said to an upload, as one line for the console.
enum class Answer { stored, there_already, held, refused };
Answer upload_answer(std::int32_t status, std::string_view body, std::string_view base,
                     Buffer& line);

// The session's figure over its good timed runs' printed times, as the
// companion works it out: the median of the times as a clock with no tick would
// have shown them (each tick's runs spread evenly over it, the rounding down's
// half tick put back), with its distribution-free 95 % interval, never narrower
// than the rounding allows; when the runs do not place it below the tick
// (nearly all in one), not resolved, and its interval the whole tick.
struct Figure {
    std::int32_t count = 0;
    double seconds = 0.0;
    double low = 0.0;
    double high = 0.0;
    bool resolved = false;
};
// `values` (seconds) is sorted in place.
Figure session_figure(double* values, std::int32_t count);
void append_figure(Buffer& buffer, const Figure& figure, std::int32_t runs);

// Whether to wait for a key before the console closes: only when it was opened
// for this program (double-clicked), that is when no other process shares it.
bool pause_at_end(std::uint32_t console_processes);

// The architecture fact: Windows' own architecture, and what runs on it when
// the program's is another (a 32-bit program on 64-bit Windows).
void architecture_fact(Buffer& buffer, std::string_view windows, std::string_view program);

}  // namespace runner
