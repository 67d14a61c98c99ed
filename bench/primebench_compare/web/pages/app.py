"""The pages as routes added to the service's application: each reads the
store (app.state.store) in a few statements and renders a template. Every
name in a page goes through the templates' autoescaping or svg's escape."""

from __future__ import annotations

import base64
import binascii
import http
from contextvars import ContextVar
from pathlib import Path
from typing import Any, Callable
from urllib.parse import urlencode

from jinja2 import Environment, FileSystemLoader, select_autoescape
from markupsafe import Markup
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse

from ... import store
from ...kept import Kept
from ...report import html_page
from ...report.render import (figure_words, machine_facts, merged_cells, merged_rate_cells,
                               merged_values, when)
from ...model import MAX_WHOLE, Change, Merged, Run, Session, session_flags, top_rate
from ...model.names import machine_key, processor_key
from .. import MAX_COMPARED, MIN_COMPARED, access, all_cores, log, processors, ranking
from ..access import WHOLE_NUMBER, the_store
from . import svg, views


TEMPLATES = Environment(loader=FileSystemLoader(Path(__file__).parent / "templates"),
                        autoescape=select_autoescape(["html"]), trim_blocks=True,
                        lstrip_blocks=True)
PATHS = {"machines": "/", "machine": "/machine", "compare": "/compare",
         "timeline": "/timeline", "processors": "/processors", "processor": "/processor",
         "all_cores": "/all-cores"}
REALM = "primebench results"  # the sign-in a private service's pages ask the browser for
NAME_LIMIT = 200  # longer query values are no name the store holds
# A machine's page lists this many of its latest sessions; a timeline looks this far back, the
# steps searched over all of them at once (the search grows with the square of the count).
MACHINE_SESSIONS = 100
TIMELINE_SESSIONS = 40
# A page of the ranking, and of the machines to choose from, holds this many: a fleet of
# thousands is paged and searched on the server, so that no page grows with the fleet.
RANKING_ROWS = 100
CHOOSER_NAMES = 100


# The path the service is served under (a request's root path), that every link carries.
ROOT: ContextVar[str] = ContextVar("root", default="")


def url(page: str, session_id: int | None = None, **params: str) -> str:
    if page == "session":
        return f"{ROOT.get()}/session/{session_id}"
    return ROOT.get() + PATHS[page] + (("?" + urlencode(params)) if params else "")


def to_the_minute(date: str) -> str:
    """An ISO date and time as the pages show it: to the minute, in the session's own zone."""
    return when(date, zone=False)


TEMPLATES.globals.update(url=url, zip=zip, min_compared=MIN_COMPARED, max_compared=MAX_COMPARED,
                         figure=figure_words, figure_interval=views.figure_interval,
                         merged_cells=merged_cells, merged_rate_cells=merged_rate_cells,
                         figure_basis=views.FIGURE_BASIS)
TEMPLATES.filters["when"] = to_the_minute
TEMPLATES.filters["short"] = views.short


def render(template: str, status: int = 200, headers: dict[str, str] | None = None,
           **values: Any) -> HTMLResponse:
    return HTMLResponse(TEMPLATES.get_template(template).render(**values), status_code=status,
                        headers={"Content-Security-Policy": "default-src 'none'; "
                                 "style-src 'unsafe-inline'; img-src 'self' data:; "
                                 "form-action 'self'", **(headers or {})})


def not_found(title: str, what: str) -> HTMLResponse:
    """A 404 page titled for what was asked, saying why there is none."""
    log.note(reason=what)
    return render("error.html", 404, title=title, heading="Not found", error=what)


def error_page(request: Request, status: int, message: str,
               headers: dict[str, str] | None = None) -> HTMLResponse:
    """A refused or failed call of a page, as a page (the API answers JSON)."""
    ROOT.set(request.scope.get("root_path", ""))
    try:
        phrase = http.HTTPStatus(status).phrase
    except ValueError:
        phrase = "Error"
    return render("error.html", status, headers, title=phrase, heading=phrase, error=message)


def session_chart(session: Session) -> Markup:
    shown = [(b.name, *views.headline(b)) for b in session.builds]
    return svg.bars([svg.Bar(name, middle, low, high) for name, middle, low, high in shown
                     if middle is not None],
                    "median printed time below the tick per build, with its 95 % interval")


def query(request: Request, key: str) -> str:
    return request.query_params.get(key, "")[:NAME_LIMIT]


def page_number(request: Request) -> int:
    asked = request.query_params.get("page", "1")
    return int(asked) if WHOLE_NUMBER.fullmatch(asked) and 0 < int(asked) < 1_000_000 else 1


def pages_of(request: Request, page: str, number: int, more: bool, *drop: str
             ) -> dict[str, str | None]:
    """The links to the page before and after this one, with the request's other values
    (but those dropped)."""
    params = [(key, value) for key, value in request.query_params.multi_items()
              if key not in ("page", *drop)]

    def link(to: int) -> str:
        return (ROOT.get() + PATHS[page] + "?"
                + urlencode(params + ([("page", str(to))] if to > 1 else [])))
    return {"previous": link(number - 1) if number > 1 else None,
            "next": link(number + 1) if more else None}


def machines(request: Request) -> HTMLResponse:
    """Each machine ranked by the session that stands for it (store.standing_sessions):
    by default only machines whose standing session is ranked (clean, a release program);
    with "show all", every machine's, whatever it ran. A page of the ranking at a time,
    of the machines whose name holds the search."""
    show_all = request.query_params.get("all") == "1"
    chosen = {key: query(request, key) for key in ranking.FILTERS}
    search, number = query(request, "q").strip(), page_number(request)
    rows = [row for _, row in ranking.standing_rows(the_store(request), not show_all)]
    ranked = [(rank, row) for rank, row in enumerate(ranking.ranking(rows, chosen, show_all), 1)
              if search.casefold() in row.machine.casefold()]
    first = (number - 1) * RANKING_ROWS
    shown = ranked[first:first + RANKING_ROWS]
    chart = svg.bars([svg.Bar(views.short(r.machine), r.figure, r.figure_low, r.figure_high)
                      for _, r in shown[:30]],
                     "median printed time below the tick per machine, with its 95 % interval")
    if chosen["cpu"]:  # as the choices spell it, so that the one chosen shows chosen
        chosen["cpu"] = ranking.processor_names(rows).get(processor_key(chosen["cpu"]) or "",
                                                        chosen["cpu"])
    return render("machines.html", rows=shown, choices=views.filter_choices(rows, chosen),
                  chosen=chosen, show_all=show_all, chart=chart, search=search,
                  found=len(ranked), first=first,
                  pages=pages_of(request, "machines", number, len(ranked) > first + RANKING_ROWS))


def all_cores_page(request: Request) -> HTMLResponse:
    """The all-cores ranking (web/all_cores): each machine by its runs a second with its
    most copies at once, highest first, a page at a time; with "show all", own builds
    and flagged sessions too."""
    show_all, number = request.query_params.get("all") == "1", page_number(request)
    rows = all_cores.standing_ranking(the_store(request), show_all)
    first = (number - 1) * RANKING_ROWS
    return render("all_cores.html", rows=rows[first:first + RANKING_ROWS], found=len(rows),
                  first=first, show_all=show_all, marks=all_cores.MARKS,
                  pages=pages_of(request, "all_cores", number, len(rows) > first + RANKING_ROWS))


def processor_list(request: Request) -> HTMLResponse:
    """Every processor of the ranked machines, a page at a time, of those whose name holds
    the search, sorted as asked."""
    search, number = query(request, "q").strip(), page_number(request)
    sort = query(request, "sort")
    sort = sort if sort in processors.SORTS else "median"
    items = processors.chosen(processors.processors(ranking.standing_rows(the_store(request))),
                              sort, search)
    first = (number - 1) * RANKING_ROWS
    return render("processors.html", rows=items[first:first + RANKING_ROWS], found=len(items),
                  first=first, search=search, sort=sort, sorts=processors.SORTS,
                  pages=pages_of(request, "processors", number,
                                 len(items) > first + RANKING_ROWS))


def processor_machines(where: store.Store, key: str) -> processors.ProcessorMachines | None:
    """The ranked machines of a processor, placed: the store's index finds them."""
    return processors.placed_standing(key, store.processor_standing(where, key))


def processor(request: Request) -> HTMLResponse:
    """One processor's ranked machines, each with its standing figure and its percentile
    among them, a page at a time, over the chart of them all."""
    name, number = query(request, "name"), page_number(request)
    key = processor_key(name)
    where = the_store(request)
    view = None if key is None else processor_machines(where, key)
    if view is None:
        return not_found(name or "Processor", f"no ranked machine has the processor {name!r}")
    first = (number - 1) * RANKING_ROWS
    chart = svg.strip([m.figure for m in view.machines], [],
                      f"standing figure of each of the {len(view.machines)} ranked machines "
                      f"with the processor {view.name}, over the box of the middle half")
    cores = all_cores.machines_ranking(where, [m.machine for m in view.machines])
    return render("processor.html", view=view, chart=chart, first=first, cores=cores,
                  spread=all_cores.scaling_spread(cores),
                  rows=view.machines[first:first + RANKING_ROWS], ordinal=processors.ordinal,
                  pages=pages_of(request, "processor", number,
                                 len(view.machines) > first + RANKING_ROWS))


def placing(where: store.Store, standing: store.Standing
            ) -> tuple[processors.ProcessorMachines, processors.PlacedMachine] | None:
    """Where a ranked machine stands among its processor's ranked machines."""
    key = processor_key(standing.session.machine.cpu_model)
    if not standing.ranked or key is None:
        return None
    view = processor_machines(where, key)
    mine = None if view is None else next(
        (m for m in view.machines if m.session == standing.uuid), None)
    return None if view is None or mine is None else (view, mine)


# The facts a platform's line gives of the session it stands on.
PLATFORM_FACTS = ("CPU", "Architecture", "Operating system")


def machine(request: Request) -> HTMLResponse:
    name = query(request, "name")
    where = the_store(request)
    sessions = store.machine_sessions(where, name, MACHINE_SESSIONS)
    if not sessions:
        return not_found(name, f"no machine named {name!r}")
    name = sessions[-1][1]  # as stored: names that differ only by case are one machine
    programs = store.release_programs(where)
    releases = set(programs)
    search = query(request, "q").strip()
    others = [other for other in store.machine_names(where, search, 0, CHOOSER_NAMES + 1)
              if other != name][:CHOOSER_NAMES]
    standing = store.standing_sessions(where, [name]).get(machine_key(name))
    headline = None if standing is None else views.stand(standing, releases)
    place = None if standing is None else placing(where, standing)
    group = None if standing is None else review_group(where, standing, releases)
    held = [(sid, marks) for sid, _, _, marks in sessions if marks.held]
    points = []
    for _sid, _name, session, _marks in sessions:
        build = ranking.ranked_build(session, releases)
        points.append(svg.Point(when(session.date, day=True), *views.headline(build)))
    chart = svg.series(points, "median printed time below the tick of the ranked program per "
                               "session")
    # More than one platform ranked: each one's latest ranked session, with its facts.
    platforms = ranking.platform_standings([(sid, s, marks) for sid, _, s, marks in sessions],
                                           programs)
    stands = [(platform, views.stand(store.Standing(sid, "", name, s, True, marks), releases),
               [(label, value) for label, value in machine_facts(s.machine)
                if label in PLATFORM_FACTS]) for platform, (sid, s, marks) in sorted(
                   platforms.items())] if len(platforms) > 1 else []
    # The facts shown are those of the session that stands for the machine, as its figure.
    facts_of = (standing.id, standing.session) if standing is not None \
        else (sessions[-1][0], sessions[-1][2])
    return render("machine.html", name=name, facts=machine_facts(facts_of[1].machine),
                  facts_session=facts_of[0], platforms=stands,
                  others=others, search=search, chart=chart, headline=headline, held=held,
                  curve=None if standing is None else scaling_curve(standing.session, releases),
                  place=place, group=group, ordinal=processors.ordinal,
                  sessions=[(sid, s, session_flags(s) + marks.words(), marks.token,
                             ranking.session_platform(s, programs))
                            for sid, _, s, marks in sessions])


def scaling_curve(session: Session, releases: set[str]) -> Markup | None:
    """The standing session's runs a second at each number of copies of its ranked build,
    when it swept two or more; each point says its scaling."""
    build = ranking.ranked_build(session, releases)
    rates = [] if build is None else all_cores.sweep(session, build.name)
    if len(rates) < 2:
        return None
    return svg.series([svg.Point(f"{r.copies} cop{'y' if r.copies == 1 else 'ies'}" + (
        "" if r.scaling is None else f", {r.scaling:.3f} of linear"), r.rate, r.rate_low,
        r.rate_high) for r in rates],
        "runs a second against copies at once, with their 95 % intervals", unit="runs/s")


def review_group(where: store.Store, standing: store.Standing, releases: set[str]
                 ) -> tuple[str, str, int | None] | None:
    """The group the review judges a ranked machine's sessions in: its processor as
    reported and its release program's platform, and the copies its all-cores rate is
    judged at (None without one); None when it is not ranked so."""
    if not standing.ranked or standing.session.machine.cpu_model is None:
        return None
    row = ranking.rank_row(standing.name, standing.session, releases,
                           store.release_programs(where))
    if row is None or row.trust != ranking.RELEASE_PROGRAM:
        return None
    top = top_rate(standing.session.rates, row.build)
    return standing.session.machine.cpu_model, row.program, None if top is None else top.copies


def compare(request: Request) -> HTMLResponse:
    chosen = list(dict.fromkeys(name[:NAME_LIMIT] for name in request.query_params.getlist("m")))
    where = the_store(request)
    search, number = query(request, "q").strip(), page_number(request)
    found = store.machine_names(where, search, (number - 1) * CHOOSER_NAMES, CHOOSER_NAMES + 1,
                                comparable=True)
    # The chosen first, then a page of the machines whose name holds the search.
    names = list(dict.fromkeys(chosen + found[:CHOOSER_NAMES]))
    chooser: dict[str, Any] = {"search": search,
               "pages": pages_of(request, "compare", number, len(found) > CHOOSER_NAMES, "m")}
    error = None
    if chosen and not MIN_COMPARED <= len(chosen) <= MAX_COMPARED:
        error = (f"{len(chosen)} machine{'s' if len(chosen) != 1 else ''} chosen: choose "
                 f"{MIN_COMPARED} to {MAX_COMPARED}")
    if not error and len({machine_key(name) for name in chosen}) != len(chosen):
        error = "a machine is chosen twice"
    latest = store.standing_sessions(where, chosen) if chosen and not error else {}
    missing = [name for name in chosen if machine_key(name) not in latest]
    if not error and missing:
        error = (f"no complete session of a machine named {missing[0]!r} that is neither "
                 f"withdrawn nor held for review")
    if error or not chosen:
        return render("compare.html", 400 if error else 200, error=error, view=None,
                      machines=names, chosen=chosen, **chooser)
    standing = [latest[machine_key(name)] for name in chosen]
    view = views.comparison([f.session for f in standing], [f.name for f in standing])
    stands = [views.stand(f, releases=store.release_sums_known(where)) for f in standing]
    chart = svg.bars([svg.Bar(f"{views.short(row.build)} · {views.short(m.name)}", median,
                              note=f"{ratio:.2f}×" if ratio is not None else "")
                      for row in view.table.rows
                      for m, median, ratio in zip(view.table.machines, merged_values(row),
                                                  row.ratios)
                      if median is not None],
                     "median printed time below the tick per build and machine")
    link = url("compare") + "?" + urlencode([("m", name) for name in chosen])
    return render("compare.html", view=view, chart=chart, link=link, machines=names,
                  chosen=chosen, error=None, stands=stands,
                  rates_chart=rates_chart(view.table), **chooser)


def rates_chart(table: Merged) -> Markup:
    """The machines' runs a second by build and copies asked, each with its interval and
    its ratio to the first machine's (higher is better); empty without copies."""
    return svg.bars([svg.Bar(f"{views.short(rate.build)} · {rate.copies} · "
                             f"{views.short(m.name)}", value, low, high,
                             note=f"{ratio:.2f}×" if ratio is not None else "")
                     for rate in table.rates
                     for m, value, low, high, ratio in zip(table.machines, rate.rates, rate.lows,
                                                           rate.highs, rate.ratios)
                     if value is not None],
                    "runs a second per build, copies asked and machine, with its 95 % interval",
                    unit="runs/s", places=1)


# Steps found, by machine, build and the sessions searched.
STEPS: Kept[tuple[str, str, tuple[int, ...]], list[Change]] = Kept(1000)


def steps_of(machine_name: str, build: str, series: list[tuple[int, Session, list[Run]]]
             ) -> list[Change]:
    """The steps over these sessions, searched once for each set of sessions:
    they change only when a session comes in."""
    from ...figures.changes import find_changes  # SciPy: loaded by the first timeline, not at the start

    return STEPS.get((machine_name, build, tuple(sid for sid, _, _ in series)),
                     lambda: find_changes([runs for _, _, runs in series], build))


def timeline(request: Request) -> HTMLResponse:
    machine_name, build = query(request, "machine"), query(request, "build")
    where = the_store(request)
    series = store.build_series(where, machine_name, build, TIMELINE_SESSIONS)
    if not series:
        return not_found(f"{build} on {machine_name}",
                         f"no build {build!r} on a machine named {machine_name!r}")
    line = views.timeline(build, series, store.release_sums_known(where),
                          steps_of(machine_name, build, series),
                          store.marks_of_sessions(where, [sid for sid, _, _ in series]))
    chart = svg.series([svg.Point(p.commit if p.commit != "unknown" else when(p.date, day=True),
                                  *((p.figure, p.figure_low, p.figure_high) if p.figure is not None
                                    else (p.median, p.low, p.high)),
                                  f"step {p.change.percent:+.1f} %" if p.change else "")
                        for p in line.points],
                       f"median printed time below the tick of {build} per session, with its "
                       f"95 % interval")
    return render("timeline.html", line=line, machine=machine_name, chart=chart)


def session(request: Request) -> HTMLResponse:
    asked = request.path_params["session_id"]
    if not WHOLE_NUMBER.fullmatch(asked) or int(asked) > MAX_WHOLE:
        # Not an id, or none the store's columns can hold.
        return not_found(f"Session {asked[:40]}", f"no session {asked[:40]}: sessions are "
                                                  f"numbered 1, 2, 3 ... in the digits 0-9")
    session_id = int(asked)
    where = the_store(request)
    try:
        upload = store.load_upload(where, session_id)
    except KeyError:
        return not_found(f"Session {session_id}", f"no session {session_id}")
    machine_name, found = upload.name, upload.session
    marks = store.session_marks(where, session_id)
    programs = store.release_programs(where)
    releases = set(programs)
    report = Markup(html_page.body(found, str(session_chart(found)) or None))
    return render("session.html", session_id=session_id, machine=machine_name, report=report,
                  report_style=Markup(html_page.REPORT_STYLE),
                  flags=session_flags(found) + marks.words(), token=marks.token,
                  trusts=[(b.name, ranking.trust(b, releases)) for b in found.builds],
                  platform=ranking.session_platform(found, programs))


def page_token(request: Request) -> str | None:
    """The token of a page's request: as the API takes it (Bearer), or as the
    password of the browser's own sign-in (Basic), since a browser cannot be
    told to send a Bearer header."""
    words = request.headers.get("authorization", "").split()
    if len(words) == 2 and words[0].lower() == "basic":
        try:
            return base64.b64decode(words[1], validate=True).decode().partition(":")[2] or None
        except (binascii.Error, UnicodeDecodeError):
            return None
    return access.bearer(request)


def read_checked(page: Callable[[Request], HTMLResponse], known: tuple[str, ...]
                 ) -> Callable[[Request], HTMLResponse]:
    """A page that a private service shows only with a valid token, as its API;
    without one, a page that asks the browser to sign in. A query with a
    parameter the page does not take is refused, as the API refuses it."""
    def checked(request: Request) -> HTMLResponse:
        ROOT.set(request.scope.get("root_path", ""))
        unknown = [key for key in request.query_params if key not in known]
        if unknown:
            return error_page(request, 400, f"{unknown[0][:40]!r} is not a parameter of this page")
        if access.private(request):
            token = page_token(request)
            found = None if token is None else access.holder(request, token)
            if found is None:
                log.note(reason="a sign-in is needed" if token is None
                                 else "the token is not valid (unknown, wrong or revoked)")
                return render("private.html", 401,
                              {"WWW-Authenticate": f'Basic realm="{REALM}"'},
                              wrong=token is not None)
            log.note(token=found.name)
        return page(request)
    return checked


def add_pages(app: Starlette) -> None:
    """The pages on the service's application, beside its /api."""
    app.state.error_page = error_page
    for path, page, known in [("/", machines, (*ranking.FILTERS, "all", "q", "page")),
                              ("/machine", machine, ("name", "q")),
                              ("/processors", processor_list, ("q", "sort", "page")),
                              ("/all-cores", all_cores_page, ("all", "page")),
                              ("/processor", processor, ("name", "page")),
                              ("/compare", compare, ("m", "q", "page")),
                              ("/timeline", timeline, ("machine", "build")),
                              ("/session/{session_id}", session, ())]:
        app.add_route(path, read_checked(page, known), methods=["GET"])
