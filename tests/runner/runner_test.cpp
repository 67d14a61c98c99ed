// The runner's parts that need no Windows: a run's output judged as
// bench/compare judges it (the reasons are its words, checked against its
// check_output), the options, the upload document and its bounds, the
// service's address and token, its answers, the session's figure, the rates
// of copies and the upload commands.
#include "runner/runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A run that finished with exit status 0. A false first member, as in the Unfinished row, stands
// for a run that was killed or timed out. The second member must hold statuses above the signed
// 32-bit range, such as the 3221225477 of the ExitStatus row.
constexpr runner::Ending exited_zero{true, 0};

struct OutputCase {
    const char* name;
    std::string output;
    runner::Ending ending;
    bool ok;
    // Separate from ok, since a run can be refused and still have a readable time: the WrongCount
    // row expects ok false and has_printed true with 0.05.
    bool has_printed;
    // Seconds from the time line, compared only when has_printed is true; the rows without a time
    // put 0 here.
    double printed;
    std::string reason;
};

// GoogleTest finds this overload through the namespace of its argument and uses it to show the
// parameter in messages. Without it a failing case would be shown as the raw bytes of the struct.
// The other tables below have one for the same reason.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class Output : public ::testing::TestWithParam<OutputCase> {};

TEST_P(Output, IsJudgedAsTheCompanionJudgesIt) {
    const OutputCase& c = GetParam();
    runner::Checked checked;
    // The true says that the output was kept whole. The OutputCut test passes false with the text
    // of a good run and expects a refusal.
    runner::check_output(c.output, true, c.ending, checked);
    EXPECT_EQ(checked.ok, c.ok);
    EXPECT_EQ(checked.has_printed, c.has_printed);
    if (c.has_printed) {
        EXPECT_DOUBLE_EQ(checked.printed_seconds, c.printed);
    }
    EXPECT_EQ(std::string(checked.reason), c.reason);
}

// The reason for the WrongCount row. The quoted line ends at its last digit although the output
// has CR LF there, so the line break is stripped before the line is quoted.
const std::string expected = "count line 'Prime Count: 5761454', expected 'Prime Count: 5761455'";

INSTANTIATE_TEST_SUITE_P(
    Runs, Output,
    ::testing::Values(
        OutputCase{"WindowsLines", "Prime Count: 5761455\r\nTime: 0.084000 seconds\r\n",
                   exited_zero, true, true, 0.084, ""},
        OutputCase{"PosixLines", "Prime Count: 5761455\nTime: 12.034000 seconds\n", exited_zero,
                   true, true, 12.034, ""},
        OutputCase{"OtherLineBreaks", "Prime Count: 5761455\vTime: 0.084000 seconds\xe2\x80\xa8",
                   exited_zero, false, true, 0.084, "output is not exactly two whole lines"},
        OutputCase{"Nothing", "", exited_zero, false, false, 0, "no output"},
        OutputCase{"EmptyLine", "\n", exited_zero, false, false, 0,
                   "count line '', expected 'Prime Count: 5761455'"},
        OutputCase{"WrongCount", "Prime Count: 5761454\r\nTime: 0.050000 seconds\r\n", exited_zero,
                   false, true, 0.05, expected},
        OutputCase{"QuotesAndControls", "it's \"x\"\t\x01\n", exited_zero, false, false, 0,
                   "count line 'it\\'s \"x\"\\t\\x01', expected 'Prime Count: 5761455'"},
        OutputCase{"SingleQuote", "it's\n", exited_zero, false, false, 0,
                   "count line \"it's\", expected 'Prime Count: 5761455'"},
        OutputCase{"NotAscii", "Prime Count: \xd9\xa3\xff\n", exited_zero, false, false, 0,
                   "count line 'Prime Count: \\u0663\\ufffd', expected 'Prime Count: 5761455'"},
        OutputCase{"NoTimeLine", "Prime Count: 5761455\n", exited_zero, false, false, 0,
                   "time line missing"},
        OutputCase{"FiveDecimals", "Prime Count: 5761455\nTime: 0.08400 seconds\n", exited_zero,
                   false, false, 0, "time line 'Time: 0.08400 seconds'"},
        OutputCase{"NoPoint", "Prime Count: 5761455\nTime: 84000000 seconds\n", exited_zero, false,
                   false, 0, "time line 'Time: 84000000 seconds'"},
        OutputCase{"LastLineOpen", "Prime Count: 5761455\nTime: 0.084000 seconds", exited_zero,
                   false, true, 0.084, "output is not exactly two whole lines"},
        OutputCase{"LoneCarriageReturn", "Prime Count: 5761455\rTime: 0.084000 seconds\r",
                   exited_zero, false, true, 0.084, "output is not exactly two whole lines"},
        OutputCase{"ThirdLine", "Prime Count: 5761455\nTime: 0.084000 seconds\nmore\n", exited_zero,
                   false, true, 0.084, "output is not exactly two whole lines"},
        OutputCase{"ExitStatus", "Prime Count: 5761455\nTime: 0.084000 seconds\n",
                   runner::Ending{true, 3221225477u}, false, true, 0.084, "exit status 3221225477"},
        OutputCase{"Unfinished", "Prime Count: 5761455\n", runner::Ending{false, 0}, false, false,
                   0, "did not finish (killed or timed out)"}),
    [](const ::testing::TestParamInfo<OutputCase>& param) { return param.param.name; });

TEST(OutputCut, AnOutputLongerThanWhatWasKeptIsNeverGood) {
    runner::Checked checked;
    // The text is that of an accepted run, so the false alone causes the refusal: what follows the
    // kept part is unknown and could be a third line.
    runner::check_output("Prime Count: 5761455\nTime: 0.084000 seconds\n", false, exited_zero,
                         checked);
    EXPECT_FALSE(checked.ok);
    EXPECT_EQ(std::string(checked.reason), "output is not exactly two whole lines");
}

TEST(OutputCut, ALongLineIsQuotedShortened) {
    runner::Checked checked;
    // The quote stops after max_quoted_bytes characters and the dots come after the closing quote
    // mark, which sets them apart from dots in the line itself. The limit keeps the reason short
    // however long a line the program writes.
    runner::check_output(std::string(100'000, 'x') + "\n", true, exited_zero, checked);
    EXPECT_EQ(std::string(checked.reason), "count line '" +
                                               std::string(runner::max_quoted_bytes, 'x') +
                                               "'..., expected 'Prime Count: 5761455'");
}

struct OptionsCase {
    const char* name;
    // The arguments without the program's name: the first element is already an option.
    std::vector<const char*> arguments;
    // The message without the "primebench-runner: " that the test puts in front.
    std::string error;  // empty: accepted
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class BadOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(BadOptions, AreOneLine) {
    char storage[512];
    // A Buffer writes into storage that the caller owns, so the array must outlive it. It takes
    // the capacity along, and view gives the part written so far.
    runner::Buffer error{storage, sizeof storage};
    runner::Options options;
    const auto& arguments = GetParam().arguments;
    // The count is passed separately from the array, as main receives them, but here neither
    // includes the program's name.
    EXPECT_FALSE(runner::parse_options(static_cast<std::int32_t>(arguments.size()),
                                       arguments.data(), options, error));
    EXPECT_EQ(std::string(runner::view(error)), "primebench-runner: " + GetParam().error);
}

// Values are tried in both forms, "--runs 0" and "--runs=501". The numeric rows lie just outside
// their ranges or are written in a form that is not taken: "+5" and "1e1" would be in range by
// value, but a sign or an exponent is refused. "all" must be in lower case. Unlike a quoted output
// line, a refused value is shown as it came, so the tab in "a\tb" stands in the message unescaped.
// The last kind of row is an option that needs another one: --send needs --upload, and --window
// needs --copies.
INSTANTIATE_TEST_SUITE_P(
    Options, BadOptions,
    ::testing::Values(
        OptionsCase{"Unknown", {"--run", "3"}, "unknown option '--run' (see --help)"},
        OptionsCase{"Argument", {"box"}, "unexpected argument 'box' (see --help)"},
        OptionsCase{"NoValue", {"--runs"}, "--runs needs a value (see --help)"},
        OptionsCase{
            "ZeroRuns", {"--runs", "0"}, "--runs: expected a whole number from 1 to 500, got '0'"},
        OptionsCase{"TooManyRuns",
                    {"--runs=501"},
                    "--runs: expected a whole number from 1 to 500, got '501'"},
        OptionsCase{"SignedRuns",
                    {"--runs", "+5"},
                    "--runs: expected a whole number from 1 to 500, got '+5'"},
        OptionsCase{"WarmupsPastTen",
                    {"--warmup", "11"},
                    "--warmup: expected a whole number from 0 to 10, got '11'"},
        OptionsCase{"ControlInName",
                    {"--machine", "a\tb"},
                    "--machine: expected a name of 1 to 64 bytes of UTF-8 without control "
                    "characters, got 'a\tb'"},
        OptionsCase{"BlankName",
                    {"--machine", "  "},
                    "--machine: expected a name of 1 to 64 bytes of UTF-8 without control "
                    "characters, got '  '"},
        OptionsCase{"NotAUrl",
                    {"--upload", "results:8350"},
                    "--upload: expected the service's http:// or https:// address, got "
                    "'results:8350'"},
        OptionsCase{"SendWithoutService",
                    {"--send", "up.json"},
                    "--send needs --upload URL, the service to send it to"},
        OptionsCase{"EmptyTokenFile", {"--token-file="}, "--token-file: expected a file name"},
        OptionsCase{"NoCopies",
                    {"--copies", "0"},
                    "--copies: expected all or a whole number from 1 to 64, got '0'"},
        OptionsCase{"MoreCopiesThanAGroupOfCpus",
                    {"--copies=65"},
                    "--copies: expected all or a whole number from 1 to 64, got '65'"},
        OptionsCase{"CopiesInOtherWords",
                    {"--copies", "ALL"},
                    "--copies: expected all or a whole number from 1 to 64, got 'ALL'"},
        OptionsCase{"ShortWindow",
                    {"--copies", "2", "--window", "0.05"},
                    "--window: expected seconds from 0.1 to 60, got '0.05'"},
        OptionsCase{"LongWindow",
                    {"--copies", "2", "--window=60.5"},
                    "--window: expected seconds from 0.1 to 60, got '60.5'"},
        OptionsCase{"WindowInExponent",
                    {"--copies", "2", "--window", "1e1"},
                    "--window: expected seconds from 0.1 to 60, got '1e1'"},
        OptionsCase{"WindowWithoutCopies",
                    {"--window", "2"},
                    "--window needs --copies N|all: it is the seconds of each round's window "
                    "of copies"}),
    [](const ::testing::TestParamInfo<OptionsCase>& param) { return param.param.name; });

TEST(GoodOptions, AreRead) {
    char storage[512];
    runner::Buffer error{storage, sizeof storage};
    runner::Options options;
    // Mixes "--option value" with "--option=value", so the parser has to step over two elements
    // for some options and one for others. The machine name holds a letter outside ASCII and a
    // space, both of which a name may have.
    const std::vector<const char*> arguments{
        "--runs",   "5",        "--warmup=0",          "--machine",
        "lab PC ü", "--upload", "https://r.example/x", "--token-file",
        "ci.token"};
    ASSERT_TRUE(runner::parse_options(static_cast<std::int32_t>(arguments.size()), arguments.data(),
                                      options, error));
    EXPECT_EQ(options.runs, 5);
    EXPECT_EQ(options.warmups, 0);
    EXPECT_EQ(options.machine, "lab PC ü");
    EXPECT_EQ(options.upload_url, "https://r.example/x");
    EXPECT_EQ(options.token_file, "ci.token");
    runner::Options defaults;
    // The array still begins with "--runs", "5", but a count of 0 means that none of it is read,
    // and each option keeps its default.
    ASSERT_TRUE(runner::parse_options(0, arguments.data(), defaults, error));
    EXPECT_EQ(defaults.runs, runner::default_runs);
    EXPECT_EQ(defaults.warmups, runner::default_warmups);
    // Zero copies with all_copies false is the state in which no windows of copies were asked for.
    EXPECT_EQ((std::pair{defaults.copies, defaults.all_copies}), (std::pair{0, false}));
    // 0.1 is the lower end of the window's range and must be accepted, where 0.05 is refused
    // above. "all" is kept as a flag of its own and not as a number of copies.
    const std::vector<const char*> copies{"--copies", "all", "--window=0.1"};
    runner::Options all;
    ASSERT_TRUE(runner::parse_options(3, copies.data(), all, error));
    EXPECT_TRUE(all.all_copies);
    // An exact comparison: the parsed text must give the same double as the literal 0.1, not
    // merely one close to it.
    EXPECT_EQ(all.window_seconds, 0.1);
    // The upper ends, 64 copies and 60 seconds, belong to the ranges; 65 and 60.5 are among the
    // refused values above.
    const std::vector<const char*> sixty_four{"--copies", "64", "--window", "60"};
    runner::Options most;
    ASSERT_TRUE(runner::parse_options(4, sixty_four.data(), most, error));
    EXPECT_EQ((std::pair{most.copies, most.window_seconds}), (std::pair{64, 60.0}));
}

TEST(Document, HoldsTheRunsAndFactsAndNoFigure) {
    runner::Record records[2];
    records[0].round = 0;
    // The record's result comes from check_output itself, so the document is tested with the
    // reasons and times that judging an output really gives.
    runner::check_output("Prime Count: 5761455\r\nTime: 0.084000 seconds\r\n", true, exited_zero,
                         records[0].checked);
    // Decides whether the process times are written as numbers or as null. The second record sets
    // it but leaves off_cpu_seconds alone, which is why the document shows 0.000000000 there and
    // not null.
    records[0].has_process = true;
    records[0].process_seconds = 0.0912;
    records[0].off_cpu_seconds = 0.0011;
    records[1].round = 1;
    runner::check_output("Prime Count: 5761454\r\nTime: 0.050000 seconds\r\n", true, exited_zero,
                         records[1].checked);
    records[1].has_process = true;
    records[1].process_seconds = 0.06;
    runner::Session session;
    session.uuid = "6f951548-d16e-4073-88f0-805ed5cc6aae";
    // Holds quote marks so that the JSON escaping shows. The name is written twice, as
    // machine_name and as the summary's name, and must be escaped in both places.
    session.machine_name = "lab \"PC\"";
    session.date = "2026-12-15T00:18:31+00:00";
    // With complete left unset, this gives the status "interrupted" and is written as the reason
    // for stopping.
    session.stopped_by = "Ctrl-C";
    // The number of runs asked for, which goes under options. It may be larger than record_count,
    // the number of runs there are to write: here the session was stopped after two of three.
    session.runs = 3;
    session.warmups = 1;
    session.program = "primebench.exe";
    session.sha256 = "514f9aa6";
    session.facts.host = "LAB";
    session.facts.cpu_model = "Intel(R) Core(TM) i5";
    session.facts.architecture = "x86_64 (running the x86 program under WOW64)";
    session.facts.kernel = "Windows NT 10.0.19045.3803";
    session.facts.os = "Windows 10 Pro 22H2";
    session.facts.logical_cpus = 8;
    // The session takes the array and its length separately, so record_count has to be set to
    // match, and the records must still exist when the document is written.
    session.records = records;
    session.record_count = 2;
    session.cpu_time_resolution = 0.015625;
    static char storage[4096];
    runner::Buffer out{storage, sizeof storage};
    runner::write_document(out, session);
    EXPECT_FALSE(out.overflow);
    // The whole text is compared, including key order, spaces and line breaks. Printed times have
    // six decimals, process times nine. physical_cores is null because no fact was given for it,
    // and as this session has no copies, the keys copies, copy, ended_seconds and window_seconds
    // are absent. The raw string needs its json delimiter: the text holds a closing parenthesis
    // followed by a quote mark, after WOW64, which would end a plain raw string.
    const std::string expected_document =
        R"json({"id": "6f951548-d16e-4073-88f0-805ed5cc6aae", "machine_name": "lab \"PC\"",
 "runs": [
  {"kind": "run", "build": "release", "round": 0, "ok": true, "printed_seconds": 0.084000, "process_seconds": 0.091200000, "involuntary_switches": null, "off_cpu_seconds": 0.001100000, "disturbed": false, "reason": ""},
  {"kind": "run", "build": "release", "round": 1, "ok": false, "printed_seconds": 0.050000, "process_seconds": 0.060000000, "involuntary_switches": null, "off_cpu_seconds": 0.000000000, "disturbed": false, "reason": "count line 'Prime Count: 5761454', expected 'Prime Count: 5761455'"}],
 "summary": {"schema": 2, "status": "interrupted", "stopped_by": "Ctrl-C", "date": "2026-12-15T00:18:31+00:00", "name": "lab \"PC\"",
  "machine": {"host": "LAB", "cpu_model": "Intel(R) Core(TM) i5", "architecture": "x86_64 (running the x86 program under WOW64)", "logical_cpus": 8, "physical_cores": null, "kernel": "Windows NT 10.0.19045.3803", "os": "Windows 10 Pro 22H2"},
  "options": {"runs": 3, "warmup": 1}, "process_timer": "primebench-runner", "cpu_time_resolution_seconds": 0.015625000,
  "expected_count_line": "Prime Count: 5761455", "baseline": "release",
  "builds": [{"name": "release", "program": "primebench.exe", "sha256": "514f9aa6"}]}}
)json";
    EXPECT_EQ(std::string(runner::view(out)), expected_document);
}

TEST(Document, ThatDoesNotFitSaysSo) {
    runner::Session session;
    char storage[64];
    runner::Buffer out{storage, sizeof storage};
    runner::write_document(out, session);
    // Writing past the capacity fills the storage to its last byte, sets this flag and goes no
    // further. The 64 bytes that remain are a cut document, so a caller has to look at the flag
    // before using them.
    EXPECT_TRUE(out.overflow);
    EXPECT_EQ(out.size, sizeof storage);
}

// A session of copies as it is written: its head, then each run, then its end, which
// the companion's model reads as a run of copies (the keys of RUN_FIELDS, in that order).
TEST(Document, OfCopiesHoldsEachRunsCopyAndEnd) {
    runner::Session session;
    session.uuid = "6f951548-d16e-4073-88f0-805ed5cc6aae";
    session.machine_name = "lab";
    session.date = "2026-12-15T00:18:31+00:00";
    // Gives the status "complete", with stopped_by written as null.
    session.complete = true;
    session.runs = 10;
    session.warmups = 0;
    session.copies = 8;
    // Takes precedence over the 8 in the options, where "copies": "all" is written. The number of
    // copies in each window still shows in the runs themselves.
    session.all_copies = true;
    session.window_seconds = 0.25;
    runner::Run good;
    good.round = 3;
    good.ok = good.has_printed = good.has_process = true;
    good.printed_seconds = 0.084;
    good.process_seconds = 0.0912;
    good.off_cpu_seconds = 0.0011;
    good.copies = 1;  // of the copy alone
    good.copy = 1;
    // Nine digits after the point, so that a loss of precision in the written text would show.
    good.ended_seconds = 2.999999999;
    runner::Run unfinished;  // killed: no time, and the reason
    // has_printed and has_process stay false, so the printed, process and off-CPU times all become
    // null. The end time is written all the same, as it is known even for a run that was killed.
    unfinished.round = 3;
    unfinished.reason = "did not finish (killed or timed out)";
    unfinished.copies = 8;
    unfinished.copy = 8;
    unfinished.ended_seconds = 303.25;
    static char storage[4096];
    runner::Buffer out{storage, sizeof storage};
    // The three writers must be called in this order, as each leaves the JSON open for the next:
    // the head ends inside the list of runs and the end closes it. The last argument of write_run
    // is true for the first run alone; the others are preceded by a comma.
    runner::write_head(out, session);
    runner::write_run(out, good, true);
    runner::write_run(out, unfinished, false);
    runner::write_end(out, session);
    EXPECT_FALSE(out.overflow);
    const std::string document =
        R"json({"id": "6f951548-d16e-4073-88f0-805ed5cc6aae", "machine_name": "lab",
 "runs": [
  {"kind": "run", "build": "release", "round": 3, "ok": true, "printed_seconds": 0.084000, "process_seconds": 0.091200000, "involuntary_switches": null, "off_cpu_seconds": 0.001100000, "disturbed": false, "reason": "", "copies": 1, "copy": 1, "ended_seconds": 2.999999999},
  {"kind": "run", "build": "release", "round": 3, "ok": false, "printed_seconds": null, "process_seconds": null, "involuntary_switches": null, "off_cpu_seconds": null, "disturbed": false, "reason": "did not finish (killed or timed out)", "copies": 8, "copy": 8, "ended_seconds": 303.250000000}],
 "summary": {"schema": 2, "status": "complete", "stopped_by": null, "date": "2026-12-15T00:18:31+00:00", "name": "lab",
  "machine": {"host": null, "cpu_model": null, "architecture": null, "logical_cpus": null, "physical_cores": null, "kernel": null, "os": null},
  "options": {"runs": 10, "warmup": 0, "copies": "all", "window_seconds": 0.250}, "process_timer": "primebench-runner", "cpu_time_resolution_seconds": null,
  "expected_count_line": "Prime Count: 5761455", "baseline": "release",
  "builds": [{"name": "release", "program": null, "sha256": null}]}}
)json";
    EXPECT_EQ(std::string(runner::view(out)), document);
    // What --send reads of it, in pieces cut anywhere, keys cut too: the most copies are
    // those of the last run alone.
    for (std::size_t cut = 0; cut <= document.size(); ++cut) {
        // The scan carries its state from one piece to the next, so each cut starts with a new
        // one. At the first and last cut one of the pieces is empty, which must change nothing.
        runner::DocumentScan scan;
        runner::scan_document(scan, std::string_view(document).substr(0, cut));
        runner::scan_document(scan, std::string_view(document).substr(cut));
        // The document also has "runs": 10 and "copies": "all" under options, and neither may
        // disturb the result: two entries in the list of runs, and the 8 of the last one. The
        // first run says 1.
        ASSERT_EQ((std::pair{scan.runs, scan.copies}), (std::pair{std::int64_t{2}, 8})) << cut;
    }
    // A run without a copies key, as in a session that used no copies, counts as a single copy.
    runner::DocumentScan alone;
    runner::scan_document(alone, R"({"runs": [{"kind": "run", "round": 1}]})");
    EXPECT_EQ((std::pair{alone.runs, alone.copies}), (std::pair{std::int64_t{1}, 1}));
}

// The bounds' lines as bench/compare's upload_refusal says them.
TEST(UploadBounds, AreSaidInTheCompanionsWords) {
    struct Case {
        std::int32_t copies;
        std::int64_t runs;
        std::int64_t bytes;
        std::string line;  // empty: taken
    };
    // The bounds grow with the copies. For two or more, the rows fit 20000 + 3000 runs and 1048576
    // + 960000 bytes for each copy: 2 copies give 26000 and 2968576, 32 give 116000 and 31768576.
    // One copy gets the bare 20000 and 1048576. The limits themselves are accepted, as the last
    // two rows show, and passing either one is enough for a refusal. Above 32 copies the session
    // is refused even with 10 runs of 10 bytes.
    const std::vector<Case> cases{
        {33, 10, 10,
         "its windows of 33 copies are more than the 32 copies at once that a service takes "
         "in the objects form"},
        {2, 26001, 100,
         "26001 runs of 100 bytes, more than the 26000 runs of 2968576 bytes that a service "
         "takes of 2 copies at once"},
        {2, 100, 2968577,
         "100 runs of 2968577 bytes, more than the 26000 runs of 2968576 bytes that a service "
         "takes of 2 copies at once"},
        {1, 20001, 5,
         "20001 runs of 5 bytes, more than the 20000 runs of 1048576 bytes that a service "
         "takes of 1 copy at once"},
        {1, 20000, 1048576, ""},
        {32, 116000, 31768576, ""},
    };
    for (const Case& c : cases) {
        char storage[256];
        runner::Buffer line{storage, sizeof storage};
        // True means refused, and then the line holds the reason. For a session that is taken the
        // result is false and the line stays empty.
        EXPECT_EQ(runner::upload_refusal(c.copies, c.runs, c.bytes, line), !c.line.empty());
        EXPECT_EQ(std::string(runner::view(line)), c.line);
    }
}

// A recorded log of six rounds of a window of one copy and one of two, with the rates
// and scaling bench/compare's rate_summaries works out of it: round 2's second copy
// has no good run (it adds nothing), round 4's first copy's last run did not finish
// (its time is not the copy's), round 5's two copies have no good run (no rate, and
// no scaling that round).
TEST(Rates, AreTheCompanionsFromACopyLog) {
    struct Logged {
        std::int32_t round, copies, copy;
        bool ok, finished;
        // Seconds: the run's own process time, and the moment it ended counted from the start of
        // its window. In this log a copy's second run ends one process time after its first:
        // 0.078860 + 0.073856 = 0.152716 in the first two entries.
        double process, ended;
    };
    const std::vector<Logged> log{
        {1, 1, 1, true, true, 0.072254, 0.078860},  {1, 1, 1, true, true, 0.073856, 0.152716},
        {1, 2, 1, true, true, 0.072197, 0.081679},  {1, 2, 1, true, true, 0.077670, 0.159349},
        {1, 2, 2, true, true, 0.063969, 0.065230},  {1, 2, 2, true, true, 0.078301, 0.143531},
        {2, 1, 1, true, true, 0.077027, 0.083868},  {2, 1, 1, true, true, 0.053396, 0.137264},
        {2, 2, 1, true, true, 0.057397, 0.062619},  {2, 2, 1, true, true, 0.066313, 0.128932},
        {2, 2, 2, false, true, 0.050393, 0.056558}, {2, 2, 2, false, true, 0.056502, 0.113060},
        {3, 1, 1, true, true, 0.077490, 0.081005},  {3, 1, 1, true, true, 0.072972, 0.153977},
        {3, 2, 1, true, true, 0.073914, 0.076350},  {3, 2, 1, true, true, 0.054163, 0.130513},
        {3, 2, 2, true, true, 0.053801, 0.060358},  {3, 2, 2, true, true, 0.050053, 0.110411},
        {4, 1, 1, true, true, 0.056284, 0.065127},  {4, 1, 1, true, true, 0.056464, 0.121591},
        {4, 2, 1, true, true, 0.076172, 0.086014},  {4, 2, 1, false, false, 0.058679, 0.144693},
        {4, 2, 2, true, true, 0.066177, 0.075830},  {4, 2, 2, true, true, 0.070335, 0.146165},
        {5, 1, 1, true, true, 0.078229, 0.081072},  {5, 1, 1, true, true, 0.070719, 0.151791},
        {5, 2, 1, false, true, 0.076812, 0.086511}, {5, 2, 1, false, true, 0.058964, 0.145475},
        {5, 2, 2, false, true, 0.054979, 0.059230}, {5, 2, 2, false, true, 0.054371, 0.113601},
        {6, 1, 1, true, true, 0.059041, 0.060627},  {6, 1, 1, true, true, 0.068093, 0.128720},
        {6, 2, 1, true, true, 0.070338, 0.071368},  {6, 2, 1, true, true, 0.060137, 0.131505},
        {6, 2, 2, true, true, 0.074556, 0.078346},  {6, 2, 2, true, true, 0.064422, 0.142768},
    };
    constexpr std::int32_t rounds = 6;
    // Indexed by window size and round, both counted from 0: rates[1][4] belongs to the window of
    // two copies in round 5.
    double rates[2][rounds] = {};
    // Tells a window without a rate from a rate of 0. Where it is false, the number in rates must
    // not be used.
    bool has[2][rounds] = {};
    for (std::int32_t round = 1; round <= rounds; ++round) {
        for (const std::int32_t copies : {1, 2}) {
            // One tally per copy, new for each window so that nothing carries over from another
            // round. A window of one copy uses the first alone.
            runner::CopyTally tallies[2];
            for (const Logged& logged : log) {
                if (logged.round == round && logged.copies == copies) {
                    runner::Run run;
                    run.ok = logged.ok;
                    // An unfinished run has no process time, so the time that the log gives for it
                    // must not count. In round 4 this leaves the first copy with one run in
                    // 0.076172 s.
                    run.has_process = logged.finished;
                    run.process_seconds = logged.process;
                    run.ended_seconds = logged.ended;
                    // Copies are numbered from 1, tallies from 0.
                    runner::tally_run(tallies[logged.copy - 1], run);
                }
            }
            // A window's rate is the sum of its copies' rates. In round 4 the first copy gives 1 /
            // 0.076172 = 13.13 and the second 2 / (0.066177 + 0.070335) = 14.65, together 27.78
            // runs per second. In round 2 the second copy has no good run, and the rate is the
            // first copy's 16.17.
            has[copies - 1][round - 1] =
                runner::window_rate(tallies, copies, rates[copies - 1][round - 1]);
        }
    }
    // Round 5 of the window of two. The lone copy does have a rate in that round, but there is
    // nothing to compare it with.
    EXPECT_FALSE(has[1][4]);
    // Working space for lane_rates, with room for one value per round.
    double scratch[rounds];
    runner::Rates alone;
    alone.copies = 1;
    // The lone copy is what the others are measured against, so it gets null pointers in place of
    // a baseline and no scaling is checked.
    runner::lane_rates(alone, rates[0], has[0], nullptr, nullptr, rounds, scratch);
    // The median of six rates, so the mean of the middle two: round 1 has 2 / 0.146110 = 13.69 and
    // round 2 has 2 / 0.130423 = 15.33, which gives 14.51.
    EXPECT_NEAR(alone.rate.value, 14.511517795499834, 1e-9);
    ASSERT_TRUE(alone.rate.has_interval);
    // With six values the interval runs from the smallest to the largest: 2 / 0.150462 = 13.29 in
    // round 3 and 2 / 0.112748 = 17.74 in round 4.
    EXPECT_NEAR(alone.rate.low, 13.292392763621379, 1e-9);
    EXPECT_NEAR(alone.rate.high, 17.73867385674247, 1e-9);
    runner::Rates two;
    two.copies = 2;
    // The baseline is the lone copy's rate of the same round, so rounds are compared in pairs, and
    // a round counts for the scaling when both windows have a rate.
    runner::lane_rates(two, rates[1], has[1], rates[0], has[0], rounds, scratch);
    // Round 5 drops out, and the five values that remain are too few for an interval.
    EXPECT_EQ((std::pair{two.rate.count, two.rate.has_interval}), (std::pair{5, false}));
    EXPECT_NEAR(two.rate.value, 27.778910260562377, 1e-9);
    EXPECT_EQ((std::pair{two.scaling.count, two.scaling.has_interval}), (std::pair{5, false}));
    // Scaling is a window's rate divided by its number of copies times the lone copy's rate. The
    // median is round 6: 29.72 / (2 x 15.73) = 0.945. A value of 1 would mean that two copies
    // together do twice the work of one.
    EXPECT_NEAR(two.scaling.value, 0.9445857202491003, 1e-9);
}

TEST(Rates, ArePrintedAsTheCompanionsTableShowsThem) {
    char storage[512];
    runner::Buffer out{storage, sizeof storage};
    runner::Rates rates;
    rates.copies = 4;
    rates.windows = 10;
    rates.runs = 1201;
    rates.good = 1200;
    // The members are the count of values, the median, whether there is an interval, and its two
    // ends. Rates are printed with one decimal, and the share per copy is 230.14 / 4 = 57.5.
    rates.rate = runner::Median{10, 230.14, true, 228.04, 232.36};
    rates.scaling = runner::Median{10, 0.94049, true, 0.9312, 0.9476};
    runner::append_rates(out, rates);
    // The scaling from above is still set, but for one copy neither it nor the rate per copy is
    // printed.
    rates.copies = 1;
    rates.rate = runner::Median{5, 61.26, false, 0.0, 0.0};
    runner::append_rates(out, rates);
    // A median over no values decides for the text without a rate, whatever the other members say:
    // the counts of good runs are left at 1200 and are printed unchanged.
    rates.rate = runner::Median{};
    runner::append_rates(out, rates);
    EXPECT_EQ(std::string(runner::view(out)),
              "4 copies: 230.1 [228.0, 232.4] runs/s (57.5 per copy), scaling 0.940 [0.931, "
              "0.948], 10 windows, 1200 good of 1201 runs\n"
              "1 copy: 61.3 (no interval) runs/s, 10 windows, 1200 good of 1201 runs\n"
              "1 copy: no good run, so no rate, 10 windows, 1200 good of 1201 runs\n");
}

TEST(UploadCommand, ReadsTheTokenWithoutPrintingIt) {
    char storage[1024];
    runner::Buffer out{storage, sizeof storage};
    // An empty token file name selects the environment variable, so the command names the variable
    // and not its value. The double quotes keep the space in the file name and the & in the
    // address from being taken as separators by cmd.
    runner::upload_command(out, "C:\\runs\\run 1.json", "https://r.example/a&b", "");
    EXPECT_EQ(std::string(runner::view(out)),
              "curl.exe -H \"Content-Type: application/json\" -H \"Authorization: Bearer "
              "%PRIMEBENCH_TOKEN%\" --data-binary \"@C:\\runs\\run 1.json\" "
              "\"https://r.example/a&b/api/sessions\"");
    // The command functions append to what is there, so the buffer is emptied before it is used
    // again.
    out.size = 0;
    // Without an address the word URL stands in its place. For a token file, usebackq lets the
    // quoted text be read as a file name, which the space in it requires, and "delims=" takes the
    // line whole. The @ keeps cmd from echoing the command with the token filled in. A single % is
    // the form for typing at the prompt; a batch file would need two.
    runner::upload_command(out, "C:\\up.json", "", "C:\\tokens (old)\\ci.token");
    EXPECT_EQ(std::string(runner::view(out)),
              "for /f \"usebackq delims=\" %t in (\"C:\\tokens (old)\\ci.token\") do @curl.exe "
              "-H \"Content-Type: application/json\" -H \"Authorization: Bearer %t\" "
              "--data-binary \"@C:\\up.json\" \"URL/api/sessions\"");
}

TEST(UploadCommand, InPowerShellDoublesEachSingleQuote) {
    char storage[1024];
    runner::Buffer out{storage, sizeof storage};
    // PowerShell takes the typographic single quotes for quotes too.
    runner::powershell_command(out, "C:\\Bob's \xe2\x80\x99runs\\up.json", "http://h:8350/x'y", "");
    EXPECT_EQ(std::string(runner::view(out)),
              "Invoke-RestMethod -Method Post -ContentType 'application/json' -InFile "
              "'C:\\Bob''s \xe2\x80\x99\xe2\x80\x99runs\\up.json' -Uri "
              "'http://h:8350/x''y/api/sessions' -Headers @{Authorization = 'Bearer ' + "
              "$env:PRIMEBENCH_TOKEN}");
    out.size = 0;
    // Get-Content -Raw reads the file as one string with its line end, and Trim removes that, as a
    // header's value cannot hold a line break.
    runner::powershell_command(out, "C:\\up.json", "", "C:\\ci.token");
    EXPECT_EQ(std::string(runner::view(out)),
              "Invoke-RestMethod -Method Post -ContentType 'application/json' -InFile "
              "'C:\\up.json' -Uri 'URL/api/sessions' -Headers @{Authorization = 'Bearer ' + "
              "(Get-Content -Raw 'C:\\ci.token').Trim()}");
}

struct UrlCase {
    const char* name;
    const char* given;
    bool secure;
    const char* host;
    // 0 when the address names no port, as in the https rows.
    std::uint16_t port;
    // What follows the host, without final slashes and without the endpoint /api/sessions; empty
    // when nothing else is left.
    const char* path;
    const char* base;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class GoodUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(GoodUrls, NameTheService) {
    const UrlCase& c = GetParam();
    char storage[512];
    runner::Buffer error{storage, sizeof storage};
    runner::ServiceUrl url;
    ASSERT_TRUE(runner::read_service_url(c.given, url, error)) << runner::view(error);
    EXPECT_EQ(url.secure, c.secure);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.base, c.base);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, GoodUrls,
    ::testing::Values(
        UrlCase{"Plain", "http://127.0.0.1:8350", false, "127.0.0.1", 8350, "",
                "http://127.0.0.1:8350"},
        UrlCase{"FinalSlashes", "https://r.example.org//", true, "r.example.org", 0, "",
                "https://r.example.org"},
        UrlCase{"Endpoint", "http://h:8350/api/sessions", false, "h", 8350, "", "http://h:8350"},
        UrlCase{"EndpointSlash", "HTTPS://h/results/api/sessions/", true, "h", 0, "/results",
                "HTTPS://h/results"},
        UrlCase{"Ipv6", "http://[::1]:8080/", false, "[::1]", 8080, "", "http://[::1]:8080"},
        UrlCase{"Escapes", "http://h/r%C3%A9sultats", false, "h", 0, "/r%C3%A9sultats",
                "http://h/r%C3%A9sultats"}),
    [](const ::testing::TestParamInfo<UrlCase>& param) { return param.param.name; });

TEST(BadUrls, AreOneLineEach) {
    // One row or more for each message. A port without a host is no address, a colon must be
    // followed by a port, and 0 and 99999 lie outside its range. Query strings and user names are
    // refused and not dropped, since the endpoint's path is added to the end of the address.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://",
         "no host in 'http://': give the service's address, such as "
         "https://results.example.org"},
        {"https://:8350/",
         "no host in 'https://:8350/': give the service's address, such as "
         "https://results.example.org"},
        {"ftp://h", "expected the service's http:// or https:// address, got 'ftp://h'"},
        {"http://h:0", "the port is not a number from 1 to 65535 in 'http://h:0'"},
        {"http://h:", "the port is not a number from 1 to 65535 in 'http://h:'"},
        {"http://h:99999", "the port is not a number from 1 to 65535 in 'http://h:99999'"},
        {"http://h/a b",
         "not an address (a space, a quote or a character no address holds): "
         "'http://h/a b'"},
        {"http://h/\"x",
         "not an address (a space, a quote or a character no address holds): "
         "'http://h/\"x'"},
        {"http://h/?token=1",
         "expected the service's address alone (no user, query or part), "
         "got 'http://h/?token=1'"},
        {"http://me@h/",
         "expected the service's address alone (no user, query or part), got "
         "'http://me@h/'"},
        {"http://h/100%", "a % not followed by two hexadecimal digits in 'http://h/100%'"},
        {"http://h/%tx", "a % not followed by two hexadecimal digits in 'http://h/%tx'"},
        {"http://h!/", "not a host name in 'http://h!/'"},
    };
    for (const auto& [given, message] : cases) {
        char storage[512];
        runner::Buffer error{storage, sizeof storage};
        runner::ServiceUrl url;
        EXPECT_FALSE(runner::read_service_url(given, url, error)) << given;
        EXPECT_EQ(std::string(runner::view(error)), "primebench-runner: --upload: " + message);
    }
}

TEST(Token, IsReadWithoutItsMarksAndLineEnds) {
    using namespace std::string_literals;
    // The token may come from a file saved by an editor, so white space around it, a UTF-8 mark
    // and UTF-16 in either byte order are accepted. The last two rows need the s suffix: without
    // it a string would end at its first zero byte, and "p" would be all that is left after the
    // mark.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"pbt_abc123", "pbt_abc123"},
        {"pbt_abc123\n", "pbt_abc123"},
        {" pbt_abc123\r\n\r\n", "pbt_abc123"},
        {"\xEF\xBB\xBFpbt_abc123\r\n", "pbt_abc123"},
        {"\xFF\xFEp\0b\0t\0_\0x\0\r\0\n\0"s, "pbt_x"},
        {"\xFE\xFF\0p\0b\0t\0_\0x"s, "pbt_x"},
    };
    for (const auto& [bytes, token] : cases) {
        // Room for the longest token and no more; the test below shows that one byte beyond it is
        // refused.
        char storage[runner::max_token_bytes];
        runner::Buffer out{storage, sizeof storage};
        std::string_view problem;
        EXPECT_TRUE(runner::read_token(bytes, out, problem)) << problem;
        EXPECT_EQ(runner::view(out), token);
    }
}

TEST(Token, ThatIsNoneSaysWhy) {
    using namespace std::string_literals;
    // A file with nothing but a mark or line ends counts as empty. A line break is accepted after
    // the token but not within it. The row that ends in \0\x01 is the UTF-16 character U+0100,
    // whose low byte is 0: both bytes must be looked at, or it would pass for a zero or get lost.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "is empty"},
        {"\xEF\xBB\xBF\r\n", "is empty"},
        {"\xFF\xFE"s, "is empty"},
        {"pbt_a\npbt_b\n", "holds more than one line: the token is one"},
        {"pbt a", "holds a character no token has"},
        {"pbt_\xc3\xa9", "holds a character no token has"},
        {"\xFF\xFEp\0\xe9\0"s, "holds a character no token has"},
        {"\xFF\xFEp\0\0\x01"s, "holds a character no token has"},
        {std::string(runner::max_token_bytes + 1, 'x'), "is too long to be a token"},
    };
    for (const auto& [bytes, problem] : cases) {
        char storage[runner::max_token_bytes];
        runner::Buffer out{storage, sizeof storage};
        std::string_view found;
        EXPECT_FALSE(runner::read_token(bytes, out, found)) << bytes;
        EXPECT_EQ(found, problem);
    }
}

struct AnswerCase {
    const char* name;
    std::int32_t status;
    std::string body;
    runner::Answer answer;
    std::string line;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, AreOneLineWithThePage) {
    const AnswerCase& c = GetParam();
    char storage[1024];
    runner::Buffer line{storage, sizeof storage};
    EXPECT_EQ(runner::upload_answer(c.status, c.body, "http://h:8350/r", line), c.answer);
    EXPECT_EQ(std::string(runner::view(line)), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Upload, Answers,
    ::testing::Values(
        AnswerCase{
            "Stored", 201,
            R"({"id": "6f95", "stored": true, "session": 12, "page": "http://h:8350/r/session/12", "held": null, "figure_seconds": 0.08502083333333335, "figure_low_seconds": 0.084125, "figure_high_seconds": 0.08650000000000001, "figure_resolved": true})",
            runner::Answer::stored,
            "upload: stored as session 12\n  http://h:8350/r/session/12\n"
            "  the service's figure: 85 ms, 95 % interval [84, 87] ms\n"},
        AnswerCase{
            "ThereAlreadyInOneTick", 200,
            R"({"stored": false, "session": 4, "page": "http://h/session/4", "held": null, "figure_seconds": 0.0165, "figure_low_seconds": 0.016, "figure_high_seconds": 0.017, "figure_resolved": false})",
            runner::Answer::there_already,
            "upload: there already as session 4\n  http://h/session/4\n"
            "  the service's figure: 16\xe2\x80\x93"
            "17 ms, every run within one tick\n"},
        AnswerCase{"ThereAlready", 200, R"({"id":"6f95","stored":false,"session":12})",
                   runner::Answer::there_already,
                   "upload: there already as session 12\n  http://h:8350/r/session/12\n"},
        AnswerCase{
            "Held", 201,
            R"({"stored": true, "held": "no other ranked machine has the processor \"X\"\nyet", "session": 3, "page": "http://h/session/3"})",
            runner::Answer::held,
            "upload: stored as session 3, held for review: no other ranked machine has "
            "the processor \"X\" yet\n"
            "  http://h/session/3\n"},
        AnswerCase{"OlderService", 201, R"({"id": "6f95", "stored": true})", runner::Answer::stored,
                   "upload: stored\n"},
        AnswerCase{"Unauthorised", 401, R"({"error": "the token is not known \u00e9\ud83d\ude00"})",
                   runner::Answer::refused,
                   "upload: refused (HTTP 401): the token is not known \xc3\xa9\xf0\x9f\x98\x80\n"},
        AnswerCase{
            "Conflict", 409,
            R"({"detail": {"x": "}"}, "error": "session 6f95 is stored already with other content"})",
            runner::Answer::refused,
            "upload: refused (HTTP 409): session 6f95 is stored already with other "
            "content\n"},
        AnswerCase{"Invalid", 422, R"({"error": "summary.date: not a date"})",
                   runner::Answer::refused,
                   "upload: refused (HTTP 422): summary.date: not a date\n"},
        AnswerCase{"NotJson", 502, "<html>Bad Gateway</html>", runner::Answer::refused,
                   "upload: refused (HTTP 502)\n"}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return param.param.name; });

struct FigureCase {
    const char* name;
    std::vector<double> printed;
    double seconds, low, high;  // as the companion's tick_figure gives them
    // False when all the runs fall within one tick, so that the interval is that tick itself and
    // says nothing finer.
    bool resolved;
};

void PrintTo(const FigureCase& c, std::ostream* os) { *os << c.name; }

class Figures : public ::testing::TestWithParam<FigureCase> {};

TEST_P(Figures, AreTheCompanions) {
    const FigureCase& c = GetParam();
    // session_figure takes a pointer to doubles that it may change, and the parameter is const, so
    // it works on a copy.
    std::vector<double> values = c.printed;
    const runner::Figure figure =
        runner::session_figure(values.data(), static_cast<std::int32_t>(values.size()));
    EXPECT_EQ(figure.count, static_cast<std::int32_t>(c.printed.size()));
    EXPECT_NEAR(figure.seconds, c.seconds, 1e-12);
    EXPECT_NEAR(figure.low, c.low, 1e-12);
    EXPECT_NEAR(figure.high, c.high, 1e-12);
    EXPECT_EQ(figure.resolved, c.resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Figures,
    ::testing::Values(
        FigureCase{"AllInOneTick", std::vector<double>(10, 0.016), 0.0165, 0.016, 0.017, false},
        FigureCase{"TwoTicks",
                   {0.017, 0.016, 0.017, 0.016, 0.017, 0.016, 0.017, 0.016, 0.017, 0.017},
                   0.017166666666666663,
                   0.016375,
                   0.017750000000000002,
                   true},
        FigureCase{"Spread",
                   {0.084, 0.085, 0.084, 0.086, 0.083, 0.085, 0.084, 0.090, 0.085, 0.084},
                   0.08502083333333335,
                   0.084125,
                   0.08650000000000001,
                   true},
        FigureCase{"TooFewForOrderRanks",
                   {0.017, 0.016, 0.017},
                   0.01725,
                   0.016,
                   0.018000000000000002,
                   true},
        FigureCase{"Seconds",
                   {12.034, 12.101, 11.998, 12.050, 12.040, 12.077, 12.033},
                   12.0405,
                   11.9985,
                   12.1015,
                   true}),
    [](const ::testing::TestParamInfo<FigureCase>& param) { return param.param.name; });

TEST(Figures, TakeTheCompanionsOrderRanks) {
    // Ranks from the companion's median_interval, for n spread-out ticks: the interval's
    // ends are the m-th and the (n - 1 - m)-th places.
    const std::vector<std::pair<std::int32_t, std::int32_t>> low_ranks{
        {6, 0}, {8, 0}, {9, 1}, {10, 1}, {17, 4}, {20, 5}, {100, 39}, {500, 227}};
    for (const auto& [count, low] : low_ranks) {
        std::vector<double> values(static_cast<std::size_t>(count));
        for (std::int32_t k = 0; k < count; ++k) {
            // As 7 shares no factor with any of the counts, k * 7 % count takes each value from 0
            // to count - 1 once, out of order. So each tick holds one run, and the function has to
            // sort. A count divisible by 7 would give repeated ticks and other ranks.
            values[static_cast<std::size_t>(k)] = ((k * 7) % count) * 0.001;  // 7 is coprime
        }
        const runner::Figure figure = runner::session_figure(values.data(), count);
        // Each run alone in its tick: its place is the tick's middle.
        EXPECT_NEAR(figure.low, (low + 0.5) * 0.001, 1e-12) << count;
        // The upper rank mirrors the lower one. For 10 runs the lower rank is 1, so the ends are
        // 1.5 ms and 8.5 ms.
        EXPECT_NEAR(figure.high, (count - 1 - low + 0.5) * 0.001, 1e-12) << count;
    }
}

TEST(Figures, ArePrintedWithTheDigitsTheirIntervalBearsOut) {
    char storage[256];
    runner::Buffer out{storage, sizeof storage};
    double ten[] = {0.084, 0.085, 0.084, 0.086, 0.083, 0.085, 0.084, 0.090, 0.085, 0.084};
    // The last argument is the number of timed runs, good or not; the figure itself knows just the
    // ten good ones. Times are shown in whole milliseconds: 85.02 becomes 85, and the ends 84.125
    // and 86.5 become 84 and 87.
    runner::append_figure(out, runner::session_figure(ten, 10), 11);
    EXPECT_EQ(std::string(runner::view(out)),
              "figure 85 ms, 95 % interval [84, 87] ms (10 good of 11 timed runs)\n");
    out.size = 0;
    double one_tick[] = {0.016, 0.016, 0.016, 0.016, 0.016, 0.016};
    runner::append_figure(out, runner::session_figure(one_tick, 6), 6);
    // The literal is split after the dash because a hexadecimal escape takes in all the hex digits
    // that follow: \x93 directly before 17 would be read as one escape.
    EXPECT_EQ(std::string(runner::view(out)),
              "figure 16\xe2\x80\x93"
              "17 ms, every run within one tick (6 good of 6 timed runs)\n");
    out.size = 0;
    // With a count of 0 none of the values is used, and the line says that there is no figure in
    // place of printing a zero.
    runner::append_figure(out, runner::session_figure(one_tick, 0), 3);
    EXPECT_EQ(std::string(runner::view(out)), "no good run, so no figure\n");
}

TEST(Pause, OnlyWhenTheConsoleIsThisProgramsAlone) {
    // The argument is the number of processes attached to the console. With 1 the window closes as
    // soon as this program ends, so it has to wait for the output to be read; with 2 or more a
    // shell keeps the window open.
    EXPECT_TRUE(runner::pause_at_end(1));
    EXPECT_FALSE(runner::pause_at_end(0));  // no console
    EXPECT_FALSE(runner::pause_at_end(2));  // opened by cmd or PowerShell
}

TEST(Architecture, NamesAProgramOfAnotherArchitecture) {
    char storage[128];
    runner::Buffer out{storage, sizeof storage};
    // An empty second argument means that the program has the machine's own architecture, and then
    // nothing is added.
    runner::architecture_fact(out, "x86_64", "");
    EXPECT_EQ(std::string(runner::view(out)), "x86_64");
    out.size = 0;
    // The program's architecture is put in as given, so parentheses in it end up inside those of
    // the added text.
    runner::architecture_fact(out, "x86_64", "x86 (32-bit)");
    EXPECT_EQ(std::string(runner::view(out)),
              "x86_64 (running the x86 (32-bit) program under WOW64)");
}

}  // namespace
