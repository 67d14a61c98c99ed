"""The pages as a Starlette application over one history file. Each request
opens the history, makes its few queries and renders a template; every name
in a page goes through the template's autoescaping or svg.escape."""

from __future__ import annotations

import sqlite3
from contextlib import closing
from pathlib import Path
from typing import Any
from urllib.parse import urlencode

from jinja2 import Environment, FileSystemLoader, select_autoescape
from markupsafe import Markup
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse
from starlette.routing import Route

from .. import history, html_page, render as text
from ..model import Session
from . import store, svg, views

TEMPLATES = Environment(loader=FileSystemLoader(Path(__file__).parent / "templates"),
                        autoescape=select_autoescape(["html"]), trim_blocks=True,
                        lstrip_blocks=True)
PATHS = {"machines": "/", "machine": "/machine", "compare": "/compare",
         "timeline": "/timeline"}
NAME_LIMIT = 200  # longer query values are no name the store holds


def url(page: str, session_id: int | None = None, **params: str) -> str:
    if page == "session":
        return f"/session/{session_id}"
    return PATHS[page] + (("?" + urlencode(params)) if params else "")


def when(date: str) -> str:
    """An ISO date and time as the pages show it: to the minute, in the session's own zone."""
    return date[:16].replace("T", " ")


TEMPLATES.globals.update(url=url, zip=zip)
TEMPLATES.filters["when"] = when


def render(template: str, status: int = 200, **values: Any) -> HTMLResponse:
    return HTMLResponse(TEMPLATES.get_template(template).render(**values), status_code=status)


def not_found(what: str) -> HTMLResponse:
    return render("compare.html", 404, error=what, view=None, machines=[], chosen=[])


def session_chart(session: Session) -> Markup:
    return svg.bars([svg.Bar(b.name, b.median, b.median_low, b.median_high)
                     for b in session.builds if b.median is not None],
                    "median printed time per build, with its 95 % interval")


class Pages:
    def __init__(self, path: Path) -> None:
        self.path = path

    def connect(self) -> sqlite3.Connection:
        return history.open_history(self.path, create=False)

    def latest(self, connection: sqlite3.Connection, show_all: bool
               ) -> tuple[list[views.RankRow], list[str]]:
        """Each machine's latest session that counts, as a ranking row; every machine's name."""
        releases = store.releases(connection)
        rows: dict[str, views.RankRow] = {}
        names: dict[str, None] = {}
        for sid, name, session in store.sessions_newest_first(connection):
            names[name] = None
            if name in rows:
                continue
            row = views.rank_row(name, sid, session, releases)
            if row is not None and views.counts_in_ranking(row, show_all):
                rows[name] = row
        return list(rows.values()), sorted(names)

    async def machines(self, request: Request) -> HTMLResponse:
        query = request.query_params
        show_all = query.get("all") == "1"
        chosen = {key: query.get(key, "")[:NAME_LIMIT] for key in views.FILTERS}
        with closing(self.connect()) as connection:
            rows, names = self.latest(connection, show_all)
        shown = views.ranking(rows, chosen, show_all)
        chart = svg.bars([svg.Bar(r.machine, r.median, r.low, r.high) for r in shown[:30]],
                         "median printed time per machine, with its 95 % interval")
        return render("machines.html", rows=shown, choices=views.filter_choices(rows),
                      chosen=chosen, show_all=show_all, machines=names, chart=chart)

    async def machine(self, request: Request) -> HTMLResponse:
        name = request.query_params.get("name", "")[:NAME_LIMIT]
        with closing(self.connect()) as connection:
            sessions = store.machine_sessions(connection, name)
            releases = store.releases(connection)
            others = [other for other in store.machine_names(connection) if other != name]
        if not sessions:
            return not_found(f"no machine named {name!r}")
        latest = sessions[-1][1]
        points = []
        for sid, session in sessions:
            build = views.ranked_build(session, releases)
            points.append(svg.Point(session.date[:10], None if build is None else build.median,
                                    None if build is None else build.median_low,
                                    None if build is None else build.median_high))
        chart = svg.series(points, "median printed time of the ranked program per session")
        return render("machine.html", name=name, facts=text.machine_facts(latest.machine),
                      others=others,
                      chart=chart, sessions=[(sid, s, views.flags(s)) for sid, s in sessions])

    async def compare(self, request: Request) -> HTMLResponse:
        chosen = [name[:NAME_LIMIT] for name in request.query_params.getlist("m")]
        chosen = list(dict.fromkeys(chosen))
        with closing(self.connect()) as connection:
            _rows, names = self.latest(connection, True)
            sessions = [store.machine_sessions(connection, name) for name in chosen]
        error = None
        if chosen and not views.COMPARE_MIN <= len(chosen) <= views.COMPARE_MAX:
            error = (f"{len(chosen)} machines chosen: choose {views.COMPARE_MIN} to "
                     f"{views.COMPARE_MAX}")
        missing = [name for name, found in zip(chosen, sessions) if not found]
        if missing:
            error = f"no machine named {missing[0]!r}"
        if error or not chosen:
            return render("compare.html", 400 if error else 200, error=error, view=None,
                          machines=names, chosen=chosen)
        view = views.comparison([found[-1][1] for found in sessions], chosen)
        chart = svg.bars([svg.Bar(f"{row.build} · {m.name}", median, note=f"{ratio:.2f}×"
                                  if ratio is not None else "")
                          for row in view.table.rows
                          for m, median, ratio in zip(view.table.machines, row.medians,
                                                      row.ratios)
                          if median is not None],
                         "median printed time per build and machine")
        link = "/compare?" + urlencode([("m", name) for name in chosen])
        return render("compare.html", view=view, chart=chart, link=link, machines=names,
                      chosen=chosen, error=None)

    async def timeline(self, request: Request) -> HTMLResponse:
        machine = request.query_params.get("machine", "")[:NAME_LIMIT]
        build = request.query_params.get("build", "")[:NAME_LIMIT]
        with closing(self.connect()) as connection:
            series = store.build_series(connection, machine, build)
            releases = store.releases(connection)
        if not series:
            return not_found(f"no build {build!r} on a machine named {machine!r}")
        line = views.timeline(build, series, releases)
        chart = svg.series([svg.Point(p.commit if p.commit != "unknown" else p.date[:10],
                                      p.median, p.low, p.high,
                                      f"step {p.change.percent:+.1f} %" if p.change else "")
                            for p in line.points],
                           f"median printed time of {build} per session, with its 95 % interval")
        return render("timeline.html", line=line, machine=machine, chart=chart)

    async def session(self, request: Request) -> HTMLResponse:
        session_id = int(request.path_params["session_id"])
        with closing(self.connect()) as connection:
            try:
                machine, session, _runs = store.session_with_runs(connection, session_id)
            except KeyError:
                return not_found(f"no session {session_id}")
            releases = store.releases(connection)
        report = Markup(html_page.body(session, str(session_chart(session)) or None))
        return render("session.html", session_id=session_id, machine=machine, report=report,
                      flags=views.flags(session),
                      trusts=[(b.name, views.trust(b, releases)) for b in session.builds])


def make_app(path: Path) -> Starlette:
    pages = Pages(path)
    return Starlette(routes=[
        Route("/", pages.machines), Route("/machine", pages.machine),
        Route("/compare", pages.compare), Route("/timeline", pages.timeline),
        Route("/session/{session_id:int}", pages.session),
    ])
