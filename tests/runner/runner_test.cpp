// The runner's parts that need no Windows: a run's output judged as
// bench/compare judges it (the reasons are its words, checked against its
// check_output), the options, the upload document and the upload command.
#include "runner/runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr runner::Ending exited_zero{true, 0};

// ok and has_printed are separate: a run can be rejected and still have its time read, as
// WrongCount does with 0.05. Where has_printed is false, printed is only a filler that the test
// does not compare.
struct OutputCase {
    const char* name;
    std::string output;
    runner::Ending ending;
    bool ok;
    bool has_printed;
    double printed;
    std::string reason;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class Output : public ::testing::TestWithParam<OutputCase> {};

// Splitting lines and ending them are judged apart: in OtherLineBreaks a vertical tab still
// separates the count from the time, so 0.084 is read, but it does not end a whole line as LF or
// CR LF does, so the run is rejected.
TEST_P(Output, IsJudgedAsTheCompanionJudgesIt) {
    const OutputCase& c = GetParam();
    runner::Checked checked;
    runner::check_output(c.output, true, c.ending, checked);
    EXPECT_EQ(checked.ok, c.ok);
    EXPECT_EQ(checked.has_printed, c.has_printed);
    if (c.has_printed) {
        EXPECT_DOUBLE_EQ(checked.printed_seconds, c.printed);
    }
    EXPECT_EQ(std::string(checked.reason), c.reason);
}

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
    // These two lines would be judged good with true in place of false. The flag alone rejects
    // them, since text past the cut could hold a third line.
    runner::check_output("Prime Count: 5761455\nTime: 0.084000 seconds\n", false, exited_zero,
                         checked);
    EXPECT_FALSE(checked.ok);
    EXPECT_EQ(std::string(checked.reason), "output is not exactly two whole lines");
}

TEST(OutputCut, ALongLineIsQuotedShortened) {
    runner::Checked checked;
    runner::check_output(std::string(100'000, 'x') + "\n", true, exited_zero, checked);
    // The quote keeps the first max_quoted_bytes characters, and the dots stand after the closing
    // quote, so they cannot be mistaken for part of the line.
    EXPECT_EQ(std::string(checked.reason), "count line '" +
                                               std::string(runner::max_quoted_bytes, 'x') +
                                               "'..., expected 'Prime Count: 5761455'");
}

struct OptionsCase {
    const char* name;
    std::vector<const char*> arguments;
    std::string error;  // empty: accepted
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class BadOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(BadOptions, AreOneLine) {
    char storage[512];
    runner::Buffer error{storage, sizeof storage};
    runner::Options options;
    const auto& arguments = GetParam().arguments;
    EXPECT_FALSE(runner::parse_options(static_cast<std::int32_t>(arguments.size()),
                                       arguments.data(), options, error));
    // The whole text is compared, so a line break at the end or a second message would fail the
    // case.
    EXPECT_EQ(std::string(runner::view(error)), "primebench-runner: " + GetParam().error);
}

// The numbers lie just past the limits: 0 and 501 for a range of 1 to 500, 11 for 0 to 10. "+5" is
// in range as a number but fails for its sign, and two spaces fail although their length is
// allowed. A last option with nothing after it has no value, while "--token-file=" has an empty
// one, so their messages differ.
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
                    "--machine: expected a name of 1 to 200 bytes of UTF-8 without control "
                    "characters, got 'a\tb'"},
        OptionsCase{"BlankName",
                    {"--machine", "  "},
                    "--machine: expected a name of 1 to 200 bytes of UTF-8 without control "
                    "characters, got '  '"},
        OptionsCase{"NotAUrl",
                    {"--upload", "results:8350"},
                    "--upload: expected the service's http:// or https:// URL, got "
                    "'results:8350'"},
        OptionsCase{"EmptyTokenFile", {"--token-file="}, "--token-file: expected a file name"}),
    [](const ::testing::TestParamInfo<OptionsCase>& param) { return param.param.name; });

TEST(GoodOptions, AreRead) {
    char storage[512];
    runner::Buffer error{storage, sizeof storage};
    runner::Options options;
    // Mixes both forms, a value after "=" and a value as the next argument. 0 warm-ups is the
    // lowest number accepted, and the name holds a letter that takes two bytes in UTF-8.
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
    // The count of 0 must win over the nine strings still in the array: reading them would set the
    // options given above in place of the defaults.
    ASSERT_TRUE(runner::parse_options(0, arguments.data(), defaults, error));
    EXPECT_EQ(defaults.runs, runner::default_runs);
    EXPECT_EQ(defaults.warmups, runner::default_warmups);
}

TEST(Document, HoldsTheRunsAndFactsAndNoFigure) {
    // A round that passed and one with a wrong count, out of 3 planned: the document must list the
    // failed run too and give the planned number under options.
    runner::Record records[2];
    records[0].round = 0;
    runner::check_output("Prime Count: 5761455\r\nTime: 0.084000 seconds\r\n", true, exited_zero,
                         records[0].checked);
    records[0].has_process = true;
    records[0].process_seconds = 0.0912;
    records[0].off_cpu_seconds = 0.0011;
    records[1].round = 1;
    runner::check_output("Prime Count: 5761454\r\nTime: 0.050000 seconds\r\n", true, exited_zero,
                         records[1].checked);
    records[1].has_process = true;
    // off_cpu_seconds is left at its default here and is written as 0.000000000, not null.
    records[1].process_seconds = 0.06;
    runner::Session session;
    session.uuid = "6f951548-d16e-4073-88f0-805ed5cc6aae";
    session.machine_name = "lab \"PC\"";
    session.date = "2026-12-15T00:18:31+00:00";
    session.stopped_by = "Ctrl-C";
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
    // The session points at the array above, which must stay alive until the document is written.
    session.records = records;
    session.record_count = 2;
    static char storage[4096];
    runner::Buffer out{storage, sizeof storage};
    runner::write_document(out, session);
    EXPECT_FALSE(out.overflow);
    // Compared byte for byte, with its line breaks and leading spaces. The delimiter json is
    // needed because the text itself holds )" after WOW64, which would end a plain raw string
    // early. Printed times have six decimals, process and off-CPU times nine.
    const std::string expected_document =
        R"json({"id": "6f951548-d16e-4073-88f0-805ed5cc6aae", "machine_name": "lab \"PC\"",
 "summary": {"schema": 2, "status": "interrupted", "stopped_by": "Ctrl-C", "date": "2026-12-15T00:18:31+00:00", "name": "lab \"PC\"",
  "machine": {"host": "LAB", "cpu_model": "Intel(R) Core(TM) i5", "architecture": "x86_64 (running the x86 program under WOW64)", "logical_cpus": 8, "physical_cores": null, "kernel": "Windows NT 10.0.19045.3803", "os": "Windows 10 Pro 22H2"},
  "options": {"runs": 3, "warmup": 1}, "process_timer": "primebench-runner", "expected_count_line": "Prime Count: 5761455", "baseline": "release",
  "builds": [{"name": "release", "program": "primebench.exe", "sha256": "514f9aa6"}]},
 "runs": [
  {"kind": "run", "build": "release", "round": 0, "ok": true, "printed_seconds": 0.084000, "process_seconds": 0.091200000, "involuntary_switches": null, "off_cpu_seconds": 0.001100000, "disturbed": false, "reason": ""},
  {"kind": "run", "build": "release", "round": 1, "ok": false, "printed_seconds": 0.050000, "process_seconds": 0.060000000, "involuntary_switches": null, "off_cpu_seconds": 0.000000000, "disturbed": false, "reason": "count line 'Prime Count: 5761454', expected 'Prime Count: 5761455'"}]}
)json";
    EXPECT_EQ(std::string(runner::view(out)), expected_document);
}

TEST(Document, ThatDoesNotFitSaysSo) {
    runner::Session session;
    char storage[64];
    runner::Buffer out{storage, sizeof storage};
    runner::write_document(out, session);
    // Writing stops at the 64 bytes of storage and size stays there, so size alone cannot tell a
    // full buffer from a cut document; a caller has to look at overflow.
    EXPECT_TRUE(out.overflow);
    EXPECT_EQ(out.size, sizeof storage);
}

TEST(UploadCommand, ReadsTheTokenWithoutPrintingIt) {
    char storage[512];
    runner::Buffer out{storage, sizeof storage};
    // With no token file the command names an environment variable that cmd.exe expands when the
    // command is run, so the token itself is not in the printed text. The slash that ends the URL
    // is dropped, which avoids a double one before api.
    runner::upload_command(out, "run 1.json", "https://results.example.org/", "");
    EXPECT_EQ(std::string(runner::view(out)),
              "curl.exe -sS -H \"Content-Type: application/json\" -H \"Authorization: Bearer "
              "%PRIMEBENCH_TOKEN%\" --data-binary \"@run 1.json\" "
              "https://results.example.org/api/sessions");
    out.size = 0;
    // Here for /f reads the token from the file into %t. usebackq makes the quoted text a file
    // name, the empty delims keeps a line with spaces whole, and @ stops cmd.exe from echoing the
    // command with the token in it. A single % works at the prompt; a batch file would need %%t.
    // Without a URL the word URL stands in its place.
    runner::upload_command(out, "up.json", "", "C:\\tokens\\ci.token");
    EXPECT_EQ(std::string(runner::view(out)),
              "for /f \"usebackq delims=\" %t in (\"C:\\tokens\\ci.token\") do @curl.exe -sS -H "
              "\"Content-Type: application/json\" -H \"Authorization: Bearer %t\" --data-binary "
              "\"@up.json\" URL/api/sessions");
}

TEST(Architecture, NamesAProgramOfAnotherArchitecture) {
    char storage[128];
    runner::Buffer out{storage, sizeof storage};
    // An empty program architecture adds nothing to the machine's own.
    runner::architecture_fact(out, "x86_64", "");
    EXPECT_EQ(std::string(runner::view(out)), "x86_64");
    out.size = 0;
    runner::architecture_fact(out, "x86_64", "x86 (32-bit)");
    EXPECT_EQ(std::string(runner::view(out)),
              "x86_64 (running the x86 (32-bit) program under WOW64)");
}

}  // namespace
