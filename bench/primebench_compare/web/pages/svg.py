"""Charts drawn on the server as SVG that scales to the page's width: bars
with their intervals, a series of medians with intervals and marked steps,
and a strip of values over their box. Every label passes through escape();
sizes are in the viewBox's units."""

from __future__ import annotations

import statistics
from collections import Counter
from dataclasses import dataclass

from markupsafe import Markup, escape

WIDTH = 640
ROW = 22
LABEL_WIDTH = 230
PAD = 12
# A chart over time's text, in the viewBox's units: at a phone's width the chart keeps 34em
# (base.html), 0.85 of its 640 units, and its words about 12 px.
SERIES_FONT = 14


@dataclass
class Bar:
    label: str
    value: float
    low: float | None = None
    high: float | None = None
    note: str = ""  # drawn after the value, such as a mark that the program differs


def _framed(svg: str, title: str) -> Markup:
    """A chart in a box of its own that scrolls sideways: on a phone the chart
    keeps a width its labels can be read at (base.html), the page does not."""
    return Markup(f'<div class="chart-box" tabindex="0" role="region" '
                  f'aria-label="{escape(title)}">{svg}</div>')


def _scale(top: float, span: float) -> float:
    return span / top if top > 0 else 0.0


def bars(rows: list[Bar], title: str, unit: str = "s", places: int = 3) -> Markup:
    """Horizontal bars from zero, each with its interval as a whisker, its value written
    to this many places."""
    if not rows:
        return Markup("")
    top = max(max(r.value, r.high or 0.0) for r in rows) * 1.1
    span = WIDTH - LABEL_WIDTH - 2 * PAD - 90
    k = _scale(top, span)
    height = PAD * 2 + ROW * len(rows)
    parts = [f'<svg class="chart bars" viewBox="0 0 {WIDTH} {height}" role="img" '
             f'aria-label="{escape(title)}" xmlns="http://www.w3.org/2000/svg">'
             f'<title>{escape(title)}</title>']
    for n, r in enumerate(rows):
        y = PAD + n * ROW
        x0 = LABEL_WIDTH + PAD
        parts.append(f'<text x="{LABEL_WIDTH}" y="{y + 15}" text-anchor="end" '
                     f'font-size="12">{escape(r.label)}</text>')
        parts.append(f'<rect x="{x0}" y="{y + 4}" width="{r.value * k:.1f}" height="{ROW - 8}" '
                     f'fill="#4477aa"/>')
        if r.low is not None and r.high is not None:
            parts.append(f'<line x1="{x0 + r.low * k:.1f}" x2="{x0 + r.high * k:.1f}" '
                         f'y1="{y + 11}" y2="{y + 11}" stroke="#000" stroke-width="2"/>')
        end = x0 + max(r.value, r.high or 0.0) * k + 6
        parts.append(f'<text x="{end:.1f}" y="{y + 15}" font-size="12">'
                     f'{r.value:.{places}f} {escape(unit)}{escape(" " + r.note if r.note else "")}</text>')
    parts.append("</svg>")
    return _framed("".join(parts), title)


@dataclass
class Point:
    label: str  # under the point: a commit or a date
    value: float | None
    low: float | None = None
    high: float | None = None
    step: str = ""  # words of a step that starts at this point


def series(points: list[Point], title: str, unit: str = "s") -> Markup:
    """Medians left to right with their intervals; a dashed line and words
    before each point where a step starts."""
    shown = [p for p in points if p.value is not None]
    if not shown:
        return Markup("")
    height, left, bottom = 320, 64, 80
    values = [v for p in shown for v in (p.value, p.low, p.high) if v is not None]
    low, high = min(values), max(values)
    margin = (high - low) * 0.1 or high * 0.05 or 1.0
    low, high = max(0.0, low - margin), high + margin
    plot_h = height - bottom - PAD * 2
    step_x = (WIDTH - left - PAD) / max(len(points), 1)

    def y(value: float) -> float:
        return PAD * 2 + (high - value) / (high - low) * plot_h

    parts = [f'<svg class="chart" viewBox="0 0 {WIDTH} {height}" role="img" '
             f'aria-label="{escape(title)}" xmlns="http://www.w3.org/2000/svg">'
             f'<title>{escape(title)}</title>',
             f'<line x1="{left}" x2="{left}" y1="{PAD}" y2="{height - bottom}" stroke="#888"/>',
             f'<line x1="{left}" x2="{WIDTH - PAD}" y1="{height - bottom}" '
             f'y2="{height - bottom}" stroke="#888"/>']
    for tick in (low, (low + high) / 2, high):
        parts.append(f'<text x="{left - 4}" y="{y(tick) + 4:.1f}" text-anchor="end" '
                     f'font-size="{SERIES_FONT}">{tick:.3f}</text>')
    parts.append(f'<text x="4" y="{PAD + 2}" font-size="{SERIES_FONT}">{escape(unit)}</text>')
    previous: tuple[float, float] | None = None
    every = max(1, -(-len(points) // 10))  # about ten labels at most
    for n, p in enumerate(points):
        x = left + step_x * (n + 0.5)
        if p.step:
            parts.append(f'<line x1="{x - step_x / 2:.1f}" x2="{x - step_x / 2:.1f}" y1="{PAD}" '
                         f'y2="{height - bottom}" stroke="#a00" stroke-dasharray="4 3"/>'
                         f'<text x="{x - step_x / 2 + 3:.1f}" y="{PAD + 12}" '
                         f'font-size="{SERIES_FONT}" '
                         f'fill="#a00">{escape(p.step)}</text>')
        if n % every == 0:
            parts.append(f'<text x="{x:.1f}" y="{height - bottom + 16}" '
                         f'font-size="{SERIES_FONT}" '
                         f'text-anchor="end" transform="rotate(-35 {x:.1f} '
                         f'{height - bottom + 16})">{escape(p.label)}</text>')
        if p.value is None:
            previous = None
            continue
        if p.low is not None and p.high is not None:
            parts.append(f'<line x1="{x:.1f}" x2="{x:.1f}" y1="{y(p.low):.1f}" '
                         f'y2="{y(p.high):.1f}" stroke="#000"/>')
        if previous is not None:
            parts.append(f'<line x1="{previous[0]:.1f}" x2="{x:.1f}" y1="{previous[1]:.1f}" '
                         f'y2="{y(p.value):.1f}" stroke="#4477aa"/>')
        parts.append(f'<circle cx="{x:.1f}" cy="{y(p.value):.1f}" r="3" fill="#4477aa"/>')
        previous = (x, y(p.value))
    parts.append("</svg>")
    return _framed("".join(parts), title)


MOST_DOTS = 200  # values a strip draws one by one
BINS = 80  # the bars a strip draws past MOST_DOTS values


def strip(values: list[float], marked: list[float], title: str, unit: str = "s") -> Markup:
    """A distribution on one axis: a dot for each value (past MOST_DOTS, a bar for the count
    in each of BINS bins), the marked ones red and larger, over the box of the middle half
    with its median and whiskers to the extremes."""
    if not values:
        return Markup("")
    height, left, right, middle = 130, 40, WIDTH - 40, 55
    ordered = sorted(values)
    low, high = ordered[0], ordered[-1]
    margin = (high - low) * 0.1 or high * 0.05 or 1.0
    low, high = max(0.0, low - margin), high + margin
    quarter, median, three = (statistics.quantiles(ordered, n=4, method="inclusive")
                              if len(ordered) > 1 else [ordered[0]] * 3)

    def x(value: float) -> float:
        return left + (value - low) / (high - low) * (right - left)

    parts = [f'<svg class="chart strip" viewBox="0 0 {WIDTH} {height}" role="img" '
             f'aria-label="{escape(title)}" xmlns="http://www.w3.org/2000/svg">'
             f'<title>{escape(title)}</title>',
             f'<line x1="{left}" x2="{right}" y1="{height - 35}" y2="{height - 35}" '
             f'stroke="#888"/>']
    for tick in (low, (low + high) / 2, high):
        parts.append(f'<text x="{x(tick):.1f}" y="{height - 15}" text-anchor="middle" '
                     f'font-size="{SERIES_FONT}">{tick:.4f} {escape(unit)}</text>')
    parts.append(f'<line x1="{x(ordered[0]):.1f}" x2="{x(ordered[-1]):.1f}" y1="{middle}" '
                 f'y2="{middle}" stroke="#000"/>'
                 f'<rect x="{x(quarter):.1f}" y="{middle - 22}" '
                 f'width="{max(x(three) - x(quarter), 1.0):.1f}" height="44" fill="#dde6f2" '
                 f'stroke="#4477aa"/>'
                 f'<line x1="{x(median):.1f}" x2="{x(median):.1f}" y1="{middle - 22}" '
                 f'y2="{middle + 22}" stroke="#4477aa" stroke-width="3"/>')
    if len(values) <= MOST_DOTS:
        # Dots spread up and down by their order, so that equal values stay apart.
        for n, value in enumerate(values):
            parts.append(f'<circle cx="{x(value):.1f}" cy="{middle + (n * 7) % 31 - 15}" '
                         f'r="2.5" fill="#222" fill-opacity="0.6"/>')
    else:
        # Past that many, the count in each of a fixed number of bins: the chart's size
        # stays the same however many values there are.
        width = (right - left) / BINS
        counts = Counter(min(BINS - 1, int((x(value) - left) / width)) for value in values)
        most = max(counts.values())
        for number, count in sorted(counts.items()):
            tall = max(1.0, 40 * count / most)
            parts.append(f'<rect x="{left + number * width:.1f}" y="{middle + 22 - tall:.1f}" '
                         f'width="{width:.1f}" height="{tall:.1f}" fill="#222" '
                         f'fill-opacity="0.6"><title>{count}</title></rect>')
    for value in marked:
        parts.append(f'<circle cx="{x(value):.1f}" cy="{middle}" r="6" fill="#c00" '
                     f'stroke="#fff"/>')
    parts.append("</svg>")
    return _framed("".join(parts), title)
