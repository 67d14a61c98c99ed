"""Text renderings of the model: the session's table with its failures,
warnings and machine block, the gate's verdicts, the history's listings of
sessions and fleets, and the merged table. The session's table is made once
as cells that each know their kind (a median, an interval, a verdict, a
missed target): the text table prints their text, the page (html_page)
marks them by kind. The wording of a verdict, of a shift, of a machine's
facts and of a date is here and nowhere else; the page and the service's
pages use it too."""

from __future__ import annotations

import datetime
import math
from dataclasses import dataclass
from pathlib import Path

from ..model import (ALL_COPIES, BASELINE_VERDICT, FASTER, INTERRUPTED, SLOWER, BuildSummary,
    Comparison, GateResult, Machine, Merged, MergedRate, MergedRow, RateSummary, Session, SessionListing, Shift,
    TrendPoint, advice_for)

NONE = "–"
RELIABLE_RUNS_WORDS = "unreliable: under 9 runs"


def cell(value: float | None, form: str) -> str:
    return NONE if value is None else format(value, form)


def ratio_words(c: Comparison | None) -> str:
    if c is None:
        return NONE
    if c.low is None or c.high is None:
        return f"{c.ratio:.3f}"
    return f"{c.ratio:.3f} [{c.low:.3f}, {c.high:.3f}]"


def by_earlier_test(c: Comparison) -> bool:
    """A summary from before the verdict was read off the interval: faster or
    slower although the interval holds 1."""
    return (c.verdict in (FASTER, SLOWER) and c.low is not None and c.high is not None
            and c.low <= 1 <= c.high)


def verdict_words(summary: BuildSummary) -> str:
    c = summary.comparison
    if c is None:
        return "build failed" if summary.build_error else NONE
    if by_earlier_test(c):
        return f"{c.verdict} (by an earlier test; the interval holds 1)"
    if c.reliable or c.verdict == BASELINE_VERDICT:
        return c.verdict
    return f"{c.verdict} ({RELIABLE_RUNS_WORDS})"


def basis_words(summary: BuildSummary, baseline: str) -> str:
    c = summary.comparison
    return c.basis if c is not None and summary.name != baseline else NONE


def shift_words(shift: Shift, baseline: str) -> str:
    way = "faster" if shift.percent < 0 else "slower"
    return (f"the machine changed speed at round {shift.round} of {shift.rounds}: from there "
            f"every build ran {abs(shift.percent):.0f} % {way}; the ratios pair each build with "
            f"{baseline} in the same round, so the change cancels in them, but the medians mix "
            f"both speeds: rerun when the machine is steady (fixed CPU clock, nothing else "
            f"running)")


def status_words(session: Session) -> str:
    """One line on a session that did not finish, or ''."""
    if session.status != INTERRUPTED:
        return ""
    by = f" by {session.stopped_by}" if session.stopped_by else ""
    return (f"INTERRUPTED{by} after {session.rounds} finished rounds: the figures are over "
            f"those rounds only")


def interval_words(session: Session) -> str:
    """The ratio's interval is at 1 - alpha, the level the verdict is judged at."""
    return f"{100 * (1 - session.options.alpha):g} % CI"


# What a cell of the session's table holds; each output shows a kind its own way (the
# page marks a missed target, a judged verdict, a cell that wraps), never by its column.
NAME = "name"            # a build's name
COUNT = "count"          # runs, disturbed runs, good runs of all
KNOWN = "known"          # how well the median is known, its target met or no interval yet
MISSED = "missed"        # how well the median is known, short of its target
SECONDS = "seconds"      # a time: the median, min, max
RATIO = "ratio"          # the ratio to the baseline with its interval
VERDICT = "verdict"      # a verdict the interval does not decide, or none
FASTER_VERDICT = "faster verdict"  # judged faster or slower by the interval
SLOWER_VERDICT = "slower verdict"
BASIS = "basis"          # which times the verdict is on
WORD_KINDS = (NAME, VERDICT, FASTER_VERDICT, SLOWER_VERDICT, BASIS)  # left-aligned words


@dataclass(frozen=True)
class Cell:
    text: str  # as the text table shows it
    kind: str


def header_cells(session: Session) -> list[Cell]:
    """The table's column titles, each of the kind its column holds."""
    return [Cell("build", NAME), Cell("runs", COUNT), Cell("figure known to", KNOWN),
            Cell("disturbed", COUNT), Cell("figure (ms)", SECONDS), Cell("median (s)", SECONDS),
            Cell("min (s)", SECONDS),
            Cell("max (s)", SECONDS), Cell("median process (s)", SECONDS),
            Cell(f"ratio to {session.baseline} [{interval_words(session)}]", RATIO),
            Cell("verdict", VERDICT), Cell("on times", BASIS), Cell("good runs", COUNT)]


def verdict_kind(summary: BuildSummary) -> str:
    c = summary.comparison
    if c is None or by_earlier_test(c):
        return VERDICT
    return {FASTER: FASTER_VERDICT, SLOWER: SLOWER_VERDICT}.get(c.verdict, VERDICT)


def known_cell(known_to: str | None, stable: bool) -> Cell:
    """How well a figure is known: none yet, or ± % with its target met or not."""
    if known_to is None:
        return Cell(NONE, KNOWN)
    if stable:
        return Cell(f"{known_to} (target met)", KNOWN)
    return Cell(f"{known_to} (not met)", MISSED)


def build_cells(s: BuildSummary, baseline: str) -> list[Cell]:
    """A build's row of the session's table."""
    if s.build_error:
        return [Cell(s.name, NAME), Cell("0", COUNT), Cell(NONE, KNOWN), Cell(NONE, COUNT),
                Cell("build failed", SECONDS), Cell("", SECONDS), Cell("", SECONDS), Cell("", SECONDS),
                Cell("", SECONDS), Cell("", RATIO), Cell("", VERDICT), Cell("", BASIS),
                Cell("0/0", COUNT)]
    known = known_cell(known_words(s), s.stable)
    return [Cell(s.name, NAME), Cell(str(s.runs), COUNT), known, Cell(str(s.disturbed), COUNT),
            Cell(figure_words(s.figure, s.figure_low, s.figure_high, s.resolved), SECONDS),
            Cell(cell(s.median, ".3f"), SECONDS), Cell(cell(s.minimum, ".3f"), SECONDS),
            Cell(cell(s.maximum, ".3f"), SECONDS), Cell(cell(s.median_process, ".4f"), SECONDS),
            Cell(ratio_words(s.comparison), RATIO), Cell(verdict_words(s), verdict_kind(s)),
            Cell(basis_words(s, baseline), BASIS), Cell(f"{s.good_runs}/{s.runs}", COUNT)]


def known_words(s: BuildSummary) -> str | None:
    """How well the figure is known, ± % of it; None before it has an interval. A figure
    of an earlier version's summary, which had none, is known as its median was."""
    percent = s.uncertainty_percent if s.figure is None else s.figure_uncertainty_percent
    return None if percent is None else f"±{percent:.1f} %"


def figure_digits(low: float, high: float) -> int:
    """The decimals of a figure in milliseconds that its interval bears out: the first
    place at which the interval's half-width is below ten units, at most three."""
    half = (high - low) / 2 * 1000
    return max(0, min(3, -math.floor(math.log10(half)) if half > 0 else 3))


def figure_words(figure: float | None, low: float | None, high: float | None,
                 resolved: bool) -> str:
    """The figure in milliseconds with the digits it has (13.7); a figure its runs do not
    place below the tick as that tick (13–14); the median of an earlier version's summary,
    which states no figure, as none."""
    if figure is None or low is None or high is None:
        return NONE
    if not resolved:
        whole = math.floor(figure * 1000)
        return f"{whole}–{whole + 1}"
    return f"{figure * 1000:.{figure_digits(low, high)}f}"


def figure_interval_words(figure: float | None, low: float | None, high: float | None,
                          resolved: bool | None) -> str:
    """A figure and its 95 % interval in milliseconds, each with the digits the interval
    bears out; a figure not resolved below the tick is that tick alone (its interval)."""
    if figure is None or low is None or high is None:
        return NONE
    if not resolved:
        return figure_words(figure, low, high, False)
    digits = figure_digits(low, high)
    return (f"{figure * 1000:.{digits}f} [{low * 1000:.{digits}f}, "
            f"{high * 1000:.{digits}f}]")


def basis_line(session: Session) -> str:
    """The figure's basis in one line, under every table that shows it."""
    counts = sorted({b.used for b in session.builds if b.figure is not None})
    runs = (f"{counts[0]} runs" if len(counts) == 1
            else f"{counts[0]}–{counts[-1]} runs" if counts else "no runs")
    return (f"figure: the median of the printed times on their 1 ms clock, placed within its "
            f"tick ({runs} per build; a–b: every run within one tick, no finer)")


def table_cells(session: Session) -> list[list[Cell]]:
    """The session's table, the header first: what the text table and the page both show."""
    return [header_cells(session)] + [build_cells(s, session.baseline) for s in session.builds]


def table_header(session: Session) -> list[str]:
    return [c.text for c in header_cells(session)]


def table_rows(session: Session) -> list[list[str]]:
    """The texts of the session's table's cells, as the text table and the page show them."""
    return [[c.text for c in row] for row in table_cells(session)[1:]]


def format_table(session: Session) -> str:
    header, *rows = table_cells(session)
    rule = "|" + "|".join("---" if c.kind in WORD_KINDS else "--:" for c in header)
    lines = ["|" + "|".join(f" {c.text} " if c.text else " " for c in row) + "|"
             for row in [header, *rows]]
    return "\n".join([lines[0], rule + "|", *lines[1:]]) + "\n"


def rate_header_cells() -> list[Cell]:
    """The columns of the rates of copies."""
    return [Cell("build", NAME), Cell("copies", COUNT), Cell("windows", COUNT),
            Cell("rate known to", KNOWN), Cell("runs/s [95 % CI]", RATIO),
            Cell("per copy (runs/s)", RATIO), Cell("scaling [95 % CI]", RATIO),
            Cell("good runs", COUNT)]


def interval_cell(value: float | None, low: float | None, high: float | None,
                  form: str) -> str:
    if value is None:
        return NONE
    if low is None or high is None:
        return f"{value:{form}} (no interval)"
    return f"{value:{form}} [{low:{form}}, {high:{form}}]"


def rate_cells(r: RateSummary) -> list[Cell]:
    """A build at a number of copies: its runs a second across them and its scaling."""
    known = known_cell(None if r.uncertainty_percent is None
                       else f"±{r.uncertainty_percent:.1f} %", r.stable)
    each = None if r.rate is None else r.rate / r.copies
    return [Cell(r.build, NAME), Cell(str(r.copies), COUNT), Cell(str(r.windows), COUNT), known,
            Cell(interval_cell(r.rate, r.rate_low, r.rate_high, ".1f"), RATIO),
            Cell(cell(each, ".1f"), RATIO),
            Cell(NONE if r.copies == 1 else
                 interval_cell(r.scaling, r.scaling_low, r.scaling_high, ".3f"), RATIO),
            Cell(f"{r.good_runs}/{r.runs}", COUNT)]


RATES_MEANING = ("Runs a second across the copies, each copy starting the program again as "
                 "soon as it ends: the median over the rounds' windows. Scaling is that rate "
                 "over the copies times one copy's rate alone in the same round: 1 is linear, "
                 "below 1 the copies slow each other down.")


def format_rates(session: Session) -> str:
    """The rates of copies as a text table, with what they mean; '' without copies."""
    if not session.rates:
        return ""
    header = rate_header_cells()
    rule = "|" + "|".join("---" if c.kind in WORD_KINDS else "--:" for c in header)
    lines = ["|" + "|".join(f" {c.text} " for c in row) + "|"
             for row in [header, *map(rate_cells, session.rates)]]
    return "\n".join([lines[0], rule + "|", *lines[1:]]) + "\n\n" + RATES_MEANING + "\n"


def rates_short_of_target(session: Session) -> str | None:
    """One line on the rates short of the target, or None."""
    short = [r for r in session.rates if r.rate is not None and not r.stable]
    if not short:
        return None
    each = ", ".join(f"{r.build} x{r.copies} " + (
        "too few windows for an interval" if r.uncertainty_percent is None
        else f"±{r.uncertainty_percent:.1f} %") for r in short)
    return (f"{len(short)} rate{'s are' if len(short) != 1 else ' is'} short of the "
            f"±{session.options.target_percent:g} % target ({each}), so "
            f"{'their' if len(short) != 1 else 'its'} figures are less sure than asked; fix: "
            f"more rounds (--max-runs N), longer windows (--window SECONDS), a quieter machine, "
            f"or a looser --target")


def failure_lines(session: Session) -> list[str]:
    lines = []
    for s in session.builds:
        if s.build_error:
            lines.append(f"{s.name}: build failed: {s.build_error}")
        lines.extend(f"{s.name}, {reason}" for reason in s.failures)
    return lines


def target_words(builds: list[BuildSummary], session: Session) -> str:
    """One line on the medians short of the target, however many there are."""
    target = f"the ±{session.options.target_percent:g} % target"
    fix = f"fix: {advice_for(session.process_timer).more}"

    def known(build: BuildSummary) -> str:
        return known_words(build) or "too few runs for an interval"

    if len(builds) == 1:
        build = builds[0]
        how = (f"known to {known(build)}, short of {target}" if known_words(build)
               is not None else f"not known to {target}: {known(build)}")
        return (f"{build.name}: the figure is {how} after {build.used} runs, so it is "
                f"less sure than asked; {fix}")
    each = ", ".join(f"{build.name} {known(build)}" for build in builds)
    return (f"{len(builds)} figures are short of {target} ({each}), so they are "
            f"less sure than asked; {fix}")


def warning_lines(session: Session) -> list[str]:
    short = session.short_of_target
    lines = [target_words(short, session)] if short else []
    rates = rates_short_of_target(session)
    lines += [rates] if rates else []
    lines += session.noise_warnings
    if session.shift is not None:
        lines.append(shift_words(session.shift, session.baseline))
    return lines + [text for s in session.builds for text in s.warnings]


def format_failures(session: Session) -> str:
    lines = failure_lines(session)
    if not lines:
        return ""
    return ("FAILED: wrong or missing output (not counted in the figures):\n"
            + "".join(f"- {line}\n" for line in lines))


def format_warnings(session: Session) -> str:
    lines = warning_lines(session)
    return "WARNINGS:\n" + "".join(f"- {line}\n" for line in lines) if lines else ""


def known(value: object) -> str:
    if value is None:
        return "unknown"
    if isinstance(value, bool):
        return "on" if value else "off"
    return str(value)


UNCOMMITTED = "with uncommitted changes"


def commit_words(commit: str | None, dirty: bool | None, unknown: str = "unknown commit") -> str:
    """A short commit as every listing and page shows it, and whether it was changed."""
    if commit is None:
        return unknown
    return commit[:12] + (f" ({UNCOMMITTED})" if dirty else "")


def when(date: str, zone: bool = True, day: bool = False) -> str:
    """An ISO time stamp as people write it, in the zone it was taken in:
    2026-12-13 10:00 (UTC+01:00); without the zone where a list of dates shows
    many; the day alone where a chart's axis has room for no more."""
    try:
        moment = datetime.datetime.fromisoformat(date)
    except ValueError:
        return date or "unknown"
    if day:
        return f"{moment:%Y-%m-%d}"
    offset = moment.strftime("%z") if zone else ""
    named = f" (UTC{offset[:3]}:{offset[3:]})" if offset else ""
    return f"{moment:%Y-%m-%d %H:%M}{named}"


def loads(values: list[float] | None, count: int = 3) -> str:
    """The first count load averages (over 1, 5 and 15 min), as /proc/loadavg gives them."""
    return "unknown" if not values else ", ".join(f"{value:g}" for value in values[:count])


CPU, HOST, CPUS, CACHES, KERNEL, OS, GOVERNOR, BOOST, HUGE_PAGES, VIRTUALIZATION, STEAL = (
    "CPU", "Host", "CPUs", "Caches", "Kernel", "Operating system", "Frequency governor",
    "Turbo boost", "Transparent huge pages", "Virtualization",
    "CPU time taken by the hypervisor (steal)")


def machine_facts(m: Machine) -> list[tuple[str, str]]:
    """The machine's facts under the labels people read them by, with units:
    the page lists them all, the text's block under the table words the same
    values in three lines."""
    if not m.caches:
        caches = "unknown"
    elif set(m.caches) == {"reported"}:
        caches = f"{m.caches['reported']} (the one size /proc/cpuinfo gives; no level is shown)"
    else:
        caches = ", ".join(f"{level} {size}" for level, size in m.caches.items())
    return [
        (CPU, known(m.cpu_model)),
        (HOST, known(m.host)),
        ("Architecture", known(m.architecture)),
        (CPUS, f"{known(m.logical_cpus)} logical CPUs, {known(m.physical_cores)} cores, "
               f"SMT {known(m.smt)}"),
        (CACHES, caches),
        (KERNEL, known(m.kernel)),
        (OS, known(m.os)),
        (GOVERNOR, known(m.governor)),
        (BOOST, known(m.boost)),
        (HUGE_PAGES, known(m.transparent_hugepages)),
        (VIRTUALIZATION, known(m.virtualization)),
        ("Load average (1, 5, 15 min)", f"{loads(m.load_start)} at the start; "
                                        f"{loads(m.load_end)} at the end"),
        (STEAL, "unknown" if m.steal_percent is None else f"{m.steal_percent:g} %"),
    ]


def session_facts(session: Session) -> list[tuple[str, str]]:
    """A session's machine facts, with the machine's name and when the session started."""
    named = [("Machine", session.name)] if session.name else []
    return [*named, *machine_facts(session.machine), ("Started", when(session.date))]


def format_machine(session: Session) -> str:
    """A short block on the machine and the builds, for under the table."""
    m = session.machine
    fact = dict(machine_facts(m))
    lines = [
        f"Machine: {fact[CPU]} on {fact[HOST]}; {fact[CPUS]}; caches {fact[CACHES]}",
        f"System: {fact[KERNEL]}, {fact[OS]}; governor {fact[GOVERNOR]}, boost {fact[BOOST]}, "
        f"transparent huge pages {fact[HUGE_PAGES]}; virtualization {fact[VIRTUALIZATION]}",
        f"Load average: {loads(m.load_start, 1)} at the start, {loads(m.load_end, 1)} at the "
        f"end; CPU time stolen by the hypervisor: {fact[STEAL]}",
    ]
    for build in session.builds:
        facts = build.facts
        if facts.compiler is None and facts.commit is None:
            continue
        commit = commit_words(facts.commit or None, facts.dirty)
        lines.append(f"Build {build.name}: {known(facts.compiler_version)}; "
                     f"flags {known(facts.flags)}; {commit}")
    return "\n".join(lines) + "\n"


def session_text(session: Session) -> str:
    """What a session prints and keeps in table.md."""
    status = status_words(session)
    parts = [status + "\n" if status else "", format_failures(session),
             format_warnings(session), format_machine(session)]
    return (format_table(session) + basis_line(session) + "\n"
            + "".join("\n" + part for part in [format_rates(session), *parts] if part))


def write_file(path: Path, text: str) -> None:
    """Write a result file; an OSError names the file, also when the write
    itself fails (a full disk) rather than the opening."""
    try:
        path.write_text(text)
    except OSError as error:
        raise OSError(error.errno, error.strerror, str(path)) from None


def format_gate(results: list[GateResult], session: int, fail_percent: float) -> str:
    """The gate's verdicts: each build against the saved session."""
    lines = [f"Against session {session} (fails when significantly slower by more than "
             f"{fail_percent:g} %):"]
    for result in results:
        c = result.comparison
        if c is None:
            lines.append(f"- {result.name}: not in both sessions, not judged")
            continue
        mark = "FAIL" if result.failed else "ok"
        lines.append(f"- {result.name}: {mark}: ratio {ratio_words(c)}, {c.verdict} "
                     f"(on {c.basis} times)")
    return "\n".join(lines) + "\n"


def format_sessions(rows: list[SessionListing]) -> str:
    lines = ["| session | date | machine | builds | commits | status |",
             "|--:|---|---|---|---|---|"]
    lines += [f"| {r.id} | {when(r.date, zone=False)} | {r.machine} | {r.builds or NONE} | {r.commits or NONE} | "
              f"{r.status} |" for r in rows]
    return "\n".join(lines) + "\n"


def format_trend(name: str, points: list[TrendPoint]) -> str:
    lines = ["| session | date | machine | commit | figure (ms) [95 % CI] | median (s) | "
             "ratio to release | verdict |", "|--:|---|---|---|--:|--:|--:|---|"]
    for p in points:
        commit = commit_words(p.commit, p.dirty, NONE)
        median = NONE if p.median is None else f"{p.median:.3f}"
        figure = figure_interval_words(p.figure, p.figure_low, p.figure_high, p.resolved)
        ratio = NONE if p.ratio is None else f"{p.ratio:.3f}" + (
            "" if p.ratio_low is None or p.ratio_high is None
            else f" [{p.ratio_low:.3f}, {p.ratio_high:.3f}]")
        session = f"{p.session}" + ("" if p.status == "complete" else f" ({p.status})")
        lines.append(f"| {session} | {when(p.date, zone=False)} | {p.machine} | {commit} | "
                     f"{figure} | {median} | {ratio} | {p.verdict or NONE} |")
    return (f"{name} over time:\n" + "\n".join(lines) + "\n"
            + "figure: the median of the printed times on their 1 ms clock, placed within its "
              "tick (a–b: every run within one tick, no finer)\n")


DIFFERS = "≠"  # marks a build whose program is not the same on every machine


def versions_note(table: Merged) -> str | None:
    if len(table.versions) <= 1:
        return None
    return ("these results come from different versions of the program (commits "
            + ", ".join(version[:12] for version in table.versions) + ")")


def differs_notes(table: Merged) -> list[str]:
    return [f"{DIFFERS} {row.build}: the program differs between machines "
            f"({', '.join(row.differs)}), so its times are no machine comparison"
            for row in table.rows if row.differs]


def format_merged(table: Merged) -> str:
    """The table; above it a note when the programs are of different versions,
    below it the builds whose programs differ between machines."""
    names = [m.name for m in table.machines]
    note = versions_note(table)
    lines = [f"note: {note}"] if note else []
    lines += ["| build | " + " | ".join(names) + " |", "|---|" + "--:|" * len(names)]
    for row in table.rows:
        lines.append(f"| {merged_build(row)} | " + " | ".join(merged_cells(row, " s")) + " |")
    basis = ["figure: the median of the printed times on their 1 ms clock, placed within its "
             "tick (a–b: every run within one tick, no finer)"]
    rates = []
    if table.rates:
        rates = ["", "| build | copies | " + " | ".join(names) + " |",
                 "|---|--:|" + "--:|" * len(names)]
        rates += [f"| {rate.build} | {rate.copies} | " + " | ".join(merged_rate_cells(rate))
                  + " |" for rate in table.rates]
        rates.append(f"rate: runs a second across the copies at once [95 % CI] and its ratio to "
                     f"{names[0]}'s, higher is better; all: each machine's own CPUs")
    return "\n".join(lines + basis + differs_notes(table) + rates) + "\n"


def merged_rate_cells(rate: MergedRate) -> list[str]:
    """A merged rate's cells: each machine's runs a second, its interval and its ratio to
    the first machine's; for all, how many copies that was."""
    cells = []
    for count, value, low, high, ratio in zip(rate.counts, rate.rates, rate.lows, rate.highs,
                                              rate.ratios):
        if value is None:
            cells.append(NONE)
            continue
        text = f"{value:.1f}" + ("" if low is None or high is None
                                 else f" [{low:.1f}, {high:.1f}]")
        if rate.copies == ALL_COPIES:
            text = f"{count} copies: {text}"
        cells.append(text + ("" if ratio is None else f" ({ratio:.2f})"))
    return cells


def merged_build(row: MergedRow) -> str:
    """A merged row's build, marked when its program differs between machines."""
    return row.build + (f" {DIFFERS}" if row.differs else "")


def merged_values(row: MergedRow) -> list[float | None]:
    """A merged row's values, each machine's figure below the tick (its median, for a
    summary of an earlier version, which has none): what its ratios are of."""
    return [figure if k < len(row.figures) and (figure := row.figures[k]) is not None
            else median for k, median in enumerate(row.medians)]


def merged_cells(row: MergedRow, unit: str = "") -> list[str]:
    """A merged row's cells: each machine's figure (in ms; the median in s of a summary of
    an earlier version, which has none) and, in brackets, its ratio to the first
    machine's."""
    cells = []
    for k, (median, ratio) in enumerate(zip(row.medians, row.ratios)):
        figure = row.figures[k] if k < len(row.figures) else None
        if figure is not None:
            text = figure_words(figure, row.figure_lows[k], row.figure_highs[k],
                                row.resolved[k]) + (" ms" if unit else "")
        elif median is not None:
            text = f"{median:.3f}{unit}"
        else:
            cells.append(NONE)
            continue
        cells.append(text + ("" if ratio is None else f" ({ratio:.2f})"))
    return cells


def format_fleets(rows: list[tuple[int, str, str, int, int, str]]) -> str:
    """The history's fleets: how many hosts each has done, and which are unfinished."""
    if not rows:
        return ""
    lines = ["| fleet | date | engine | hosts done | unfinished |", "|--:|---|---|--:|---|"]
    lines += [f"| {fleet} | {date} | {engine} | {done}/{total} | {left or NONE} |"
              for fleet, date, engine, done, total, left in rows]
    return "\n".join(lines) + "\n"
