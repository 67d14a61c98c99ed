"""Review of unusual sessions: a session is judged whenever it becomes ranked (an
upload, a release's sums, a token's sessions put back, references taken away by
a rejection, a withdrawal or a token no longer trusted), against the references
of its group (its processor and its release program's platform) and, with too
few of them, against the references' top of the ranking; the sessions held,
and a person's decision on one.

What is judged is each figure of a session's release program, by one rule: its
single-core time (its figure: the median below the millisecond tick, interpolated
within its tick) and, for a session of copies, its all-cores rate (the runs a second at its
most copies at once, judged in the group of that number of copies); it is held
when either is unusual. What it is judged against moves only by a person's
word: the references are the sessions a person accepted and those that passed
from a token an admin trusts (the vouched mark), never one that only passed a
judgement, so that no chain of uploads moves the bar it is judged by."""

from __future__ import annotations

import enum
import json
import math
import re
from dataclasses import dataclass, replace
from typing import Any, Iterable

import sqlalchemy as sa  # type: ignore[import]

from ..model import Machine, Session, top_rate
from ..model.names import machine_key, processor_key
from .database import Connection, Store
from .rows import clean_mark, session_key
from .schema import Review, builds, release_sums, sessions, tokens
from .standing import standing_ids

# A session of a group that has references (peers) is held when its figure is faster than
# the fastest of theirs by more than PEER_MARGIN. Load only ever slows a run, so the fastest
# peer is the nearest to what the group does on a quiet machine, and a figure is compared,
# never an interval a client can widen. Machines of one model differ by a few percent:
# bench/review_bench.py measures what this margin holds and lets pass.
PEER_MARGIN = 0.08
# With fewer references in its group than this, a session that would enter the top of the
# references (the fastest TOP_PLACES of them, or TOP_SHARE of them when that is more) is
# held until a person accepts it: nothing a person vouched for vouches for it.
MIN_PEERS = 3
TOP_PLACES = 3
TOP_SHARE = 0.10
# A token's machines that no person vouched for may stand ahead of a vouched machine this
# many at a time; the next is held, so that a flood of new names from one token cannot push
# the machines people vouched for off the ranking's first page.
TOKEN_LEAD = 10


def release_platform(path: str) -> str:
    """What a release program is built for, from its path in the release's sums:
    primebench-1.0.0-windows-x86/primebench.exe is windows-x86."""
    folder = path.rpartition("/")[0]
    found = re.fullmatch(r"primebench-\d+(?:\.\d+)*-(.+)", folder)
    return found.group(1) if found else folder


class Kind(str, enum.Enum):
    """Which figure of a session is judged, as a person reads it."""

    SINGLE_CORE = "single-core time"
    ALL_CORES = "all-cores rate"


@dataclass(frozen=True)
class Figure:
    """A figure of a session's release program (its single-core figure, the median below
    the tick or an earlier version's median; or its all-cores rate), with the identities it
    is judged by."""

    machine: str  # the machine's name
    processor: str | None  # model.processor_key of its processor; None when not reported
    # What the rule compares, lower being faster: the single-core median in seconds, or,
    # for the all-cores rate, the seconds a run across the copies (1 / the rate), so that
    # the one rule reads both the same way.
    median: float
    cpu: str | None = None  # the processor as reported, for the reason a person reads
    session: int = 0  # its id in the store; 0 before it is stored
    platform: str | None = None  # its release program's platform (release_platform)
    kind: Kind = Kind.SINGLE_CORE
    copies: int = 1  # at once: the all-cores rate's group is of one number of copies

    @property
    def shown(self) -> str:
        """Its value as a person reads it."""
        return (f"{self.median:.4f} s" if self.kind is Kind.SINGLE_CORE
                else f"{1 / self.median:.1f} runs/s")


def rate_figure(machine: str, processor: str | None, rate: float, copies: int,
                cpu: str | None = None, session: int = 0, platform: str | None = None
                ) -> Figure:
    """The all-cores figure of a session: its runs a second at this many copies at once."""
    return Figure(machine, processor, 1 / rate, cpu, session, platform, Kind.ALL_CORES, copies)


def top_places(judged: int) -> int:
    """How many of the references are the top of the ranking."""
    return max(TOP_PLACES, math.ceil(TOP_SHARE * judged))


def group_words(mine: Figure) -> str:
    """A group as a person reads it: the processor and the release program's platform, and
    for an all-cores rate its number of copies."""
    copies = ("" if mine.kind is Kind.SINGLE_CORE else
              f" as {mine.copies} cop{'y' if mine.copies == 1 else 'ies'}")
    return f"the processor {mine.cpu or 'unknown'} running {mine.platform or 'unknown'}{copies}"


def _ahead(mine: Figure, fastest: Figure, peers: int) -> str:
    """How far a figure stands ahead of the fastest of its group's references."""
    faster = (1 - mine.median / fastest.median) * 100
    of = (f"of the {peers} accepted machine{'s' if peers != 1 else ''} of its group, "
          f"{group_words(mine)} ({fastest.machine}, {fastest.shown})")
    if mine.kind is Kind.SINGLE_CORE:
        return f"its figure {mine.shown} is {faster:.0f} % faster than the fastest {of}"
    return (f"its {mine.shown} are {(fastest.median / mine.median - 1) * 100:.0f} % above the "
            f"highest {of}: each run {faster:.0f} % faster")


def unusual_reason(mine: Figure, references: Iterable[Figure], lead: Iterable[Figure] = ()
                   ) -> str | None:
    """Why this figure is held for review against the references (one figure each of the
    machines whose sessions a person vouched for; those of its kind count), or None. lead:
    the figures of the other machines of its token that stand ranked with no person's word.
    Pure: the store's judgements and the hold-rate bench call it alike."""
    mine_key = machine_key(mine.machine)
    reference = [f for f in references if machine_key(f.machine) != mine_key
                 and f.kind is mine.kind]
    group = group_words(mine)
    single = mine.kind is Kind.SINGLE_CORE
    noun, fastest_word, faster_word = (("its figure", "fastest", "faster") if single else
                                       ("its all-cores rate", "highest", "higher"))
    peers = [f for f in reference if mine.processor is not None and f.processor == mine.processor
             and f.platform == mine.platform and f.copies == mine.copies]
    if peers:
        fastest = min(peers, key=lambda f: (f.median, f.machine))
        if mine.median < fastest.median * (1 - PEER_MARGIN):
            return (f"{_ahead(mine, fastest, len(peers))}, more than the {PEER_MARGIN * 100:g} % "
                    f"that machines of one group differ by")
    medians = sorted(f.median for f in reference)
    of_all = "accepted machines" if single else "accepted machines' all-cores rates"
    if len(peers) < MIN_PEERS:
        places = top_places(len(medians))
        if len(medians) < places or mine.median < medians[places - 1]:
            have = ("no accepted machine is in its group" if not peers else
                    f"only {len(peers)} other accepted machine"
                    f"{'s are' if len(peers) != 1 else ' is'} in its group")
            top = (f"it would be among the {fastest_word} {places} of the {len(medians)} "
                   f"{of_all} ({replace(mine, median=medians[places - 1]).shown} and "
                   f"{faster_word})"
                   if len(medians) >= places else
                   f"fewer than {places} {of_all} rank yet, so it would be among the "
                   f"{fastest_word}")
            return (f"{have}, {group} (fewer than {MIN_PEERS} to judge it by), and with "
                    f"{noun} {mine.shown} {top}: a person accepts it or not")
    if medians and mine.median < medians[-1]:
        ahead = {machine_key(f.machine) for f in lead if f.kind is mine.kind
                 and machine_key(f.machine) != mine_key and f.median < medians[-1]}
        if len(ahead) >= TOKEN_LEAD:
            return (f"its token has {len(ahead)} other machines ranked ahead of accepted ones "
                    f"({replace(mine, median=medians[-1]).shown} and {faster_word}) that no "
                    f"person accepted, and {noun} {mine.shown} would stand ahead of accepted "
                    f"ones too: a person accepts it or not")
    return None


# A session's figures in the references, by machine key and kind: each machine's latest
# vouched session stands for it in both kinds.
References = dict[tuple[str, Kind], Figure]


def _release_figures(connection: Connection, where: object) -> list[Figure]:
    """The figures of the release program of each session the condition picks (its first
    release build with a median, and that program's platform): its single-core time, and
    its all-cores rate when it ran copies. One statement, no summary parsed."""
    query = (sa.select(sessions.c.id, sessions.c.machine_name, sessions.c.processor_key,
                       sa.func.coalesce(builds.c.figure_seconds, builds.c.median_seconds)
                       .label("figure"), builds.c.rate, builds.c.rate_copies,
                       release_sums.c.file)
             .select_from(sessions.join(builds, builds.c.session_id == sessions.c.id)
                          .join(release_sums, release_sums.c.sha256 == builds.c.sha256))
             .where(where, builds.c.median_seconds.is_not(None))
             .order_by(sessions.c.id, builds.c.position))
    found: dict[int, list[Figure]] = {}
    for row in connection.execute(query):
        if row.id not in found:
            single = Figure(row.machine_name, row.processor_key, row.figure, session=row.id,
                            platform=release_platform(row.file))
            found[row.id] = [single] + ([rate_figure(
                row.machine_name, row.processor_key, row.rate, row.rate_copies,
                session=row.id, platform=single.platform)]
                if row.rate is not None and row.rate > 0 and row.rate_copies else [])
    return [figure for figures in found.values() for figure in figures]


def session_figures(session: Session, name: str, build_index: int, platform: str
                    ) -> list[Figure]:
    """The figures a session about to be stored is judged by, of this build: as
    _release_figures reads them back once it is stored."""
    build = session.builds[build_index]
    assert build.median is not None
    cpu, processor = session.machine.cpu_model, processor_key(session.machine.cpu_model)
    found = [Figure(name, processor, build.median if build.figure is None else build.figure,
                    cpu, platform=platform)]
    top = top_rate(session.rates, build.name)
    if top is not None and top.rate is not None and top.rate > 0:
        found.append(rate_figure(name, processor, top.rate, top.copies, cpu,
                                 platform=platform))
    return found


def vouched_ids() -> Any:
    """The latest vouched session of each machine (ranked, neither withdrawn nor held), as
    a select of one column: read from the index of vouched sessions, so that its cost grows
    with what people vouched for, not with the machines."""
    return (sa.select(sa.func.max(sessions.c.id))
            .where(sessions.c.vouched == 1, sessions.c.withdrawn == 0, sessions.c.held == 0,
                   sessions.c.ranked == 1)
            .group_by(sessions.c.machine_key))


def reference_figures(connection: Connection) -> References:
    """The references, by machine key and kind: the figures of each machine's latest
    session a person accepted or that passed from a trusted token. What every session is
    judged against."""
    return {(machine_key(f.machine), f.kind): f for f in _release_figures(
        connection, sessions.c.id.in_(vouched_ids()))}


def lead_figures(connection: Connection, token: str | None) -> list[Figure]:
    """The figures of the standing ranked sessions of the machines this token owns that
    vouch for nothing (what unusual_reason counts as its lead); none for no token."""
    if token is None:
        return []
    return _release_figures(connection, sa.and_(
        sessions.c.id.in_(standing_ids(True, owner=token)), sessions.c.vouched == 0))


def trusted(connection: Connection, token: str | None) -> bool:
    """Whether an admin marked this token trusted."""
    return token is not None and bool(connection.execute(
        sa.select(tokens.c.trusted).where(tokens.c.name == token)).scalar())


def upload_judgement(connection: Connection, session: Session, name: str,
                     token: str | None = None) -> tuple[Review, str | None, bool]:
    """The review state of a session about to be stored, why it is held, and whether it
    vouches (it passed, from a trusted token): judged when it would be ranked (clean, a
    release program with a median), else never judged."""
    shas = sorted({b.facts.sha256.lower() for b in session.builds
                   if b.median is not None and b.facts.sha256})
    if not clean_mark(session) or not shas:
        return Review.UNJUDGED, None, False
    released = dict(connection.execute(sa.select(release_sums.c.sha256, release_sums.c.file)
                                       .where(release_sums.c.sha256.in_(shas))).all())
    index = next((i for i, b in enumerate(session.builds) if b.median is not None
                  and b.facts.sha256 and b.facts.sha256.lower() in released), None)
    if index is None:
        return Review.UNJUDGED, None, False
    sha = str(session.builds[index].facts.sha256).lower()
    mine = session_figures(session, name, index, release_platform(released[sha]))
    why, vouches = judgement(connection, mine, reference_figures(connection), token)
    return (Review.PASSED, None, vouches) if why is None else (Review.HELD, why, False)


def judgement(connection: Connection, mine: list[Figure], reference: References,
              token: str | None) -> tuple[str | None, bool]:
    """Why a session is held, by each of its figures (unusual_reason, with its token's lead
    read only when a figure would stand ahead of a reference), each reason naming its
    figure; and whether it vouches when it passes (its token is trusted)."""
    def why_of(lead: list[Figure]) -> str | None:
        found = [f"{figure.kind.value}: {why}" for figure in mine
                 if (why := unusual_reason(figure, reference.values(), lead)) is not None]
        return "; ".join(found) or None

    why = why_of([])
    if why is not None:
        return why, False
    if trusted(connection, token):
        return None, True
    if any(f.kind is figure.kind and f.median > figure.median
           for figure in mine for f in reference.values()):
        why = why_of(lead_figures(connection, token))
    return why, False


def judge_stored(connection: Connection, session_ids: Iterable[int],
                 reference: References | None = None) -> list[tuple[int, str, str]]:
    """Judge stored ranked sessions, oldest first, each against the references (given, as
    they stood before these became ranked, or as they stand) and the lead of its token;
    each becomes passed or held, and one that passed from a trusted token vouches from
    then on. (id, machine, why) of those held."""
    ids = sorted(set(session_ids))
    if not ids:
        return []
    if reference is None:
        reference = reference_figures(connection)
    reference = dict(reference)
    rows = {row.id: row for row in connection.execute(
        sa.select(sessions.c.id, sessions.c.machine, sessions.c.token)
        .where(sessions.c.id.in_(ids)))}
    figures: dict[int, list[Figure]] = {}
    for found in _release_figures(connection, sessions.c.id.in_(ids)):
        figures.setdefault(found.session, []).append(found)
    held = []
    for session_id in ids:
        if session_id not in figures:
            continue
        row = rows[session_id]
        cpu = Machine.from_json(json.loads(row.machine)).cpu_model
        mine = [replace(figure, cpu=cpu) for figure in figures[session_id]]
        own = machine_key(mine[0].machine)
        for kind in Kind:
            if (own, kind) in reference and reference[own, kind].session == session_id:
                del reference[own, kind]  # judged again: not its own reference
        why, vouches = judgement(connection, mine, reference, row.token)
        state = Review.PASSED if why is None else Review.HELD
        connection.execute(sessions.update().where(sessions.c.id == session_id).values(
            review_state=state.value, held=int(state.out), review=why, vouched=int(vouches)))
        if vouches:
            for figure in mine:
                if (own, figure.kind) not in reference or \
                        reference[own, figure.kind].session < session_id:
                    reference[own, figure.kind] = figure
        if why is not None:
            held.append((session_id, mine[0].machine, why))
    return held


def top_bar(references: Iterable[Figure], kind: Kind = Kind.SINGLE_CORE
            ) -> tuple[int, float | None]:
    """How many places the top of the references of this kind has, and the slowest of
    them in it (as Figure.median: lower is faster)."""
    medians = sorted(f.median for f in references if f.kind is kind)
    places = top_places(len(medians))
    return places, medians[places - 1] if len(medians) >= places else None


def judge_again(connection: Connection, machines_named: Iterable[str],
                processors: Iterable[str | None], before: References
                ) -> list[tuple[int, str, str]]:
    """After sessions left the ranking or stopped vouching (rejected, withdrawn, their
    token no longer trusted), given the references as they stood before: every session
    whose judgement that may have changed, judged again against the references as they
    now stand (never one a person decided): the session that now stands for each of
    those machines, and the standing sessions that passed and those held of those
    processors, or of every processor when the references' top of either figure moved.
    (id, machine, why) of those held."""
    keys = sorted({machine_key(m) for m in machines_named})
    wanted = sorted({p for p in processors if p is not None})
    undecided = sessions.c.review_state.in_([Review.PASSED.value, Review.HELD.value])
    alive = (sessions.c.withdrawn == 0, sessions.c.ranked == 1, undecided)
    now = reference_figures(connection)
    of: Any = sa.or_(sessions.c.machine_key.in_(keys), sessions.c.processor_key.in_(wanted))
    if any(top_bar(now.values(), kind) != top_bar(before.values(), kind) for kind in Kind):
        of = sa.true()
    ids = set(connection.execute(sa.select(sessions.c.id).where(
        sessions.c.id.in_(standing_ids(True)), *alive, of)).scalars())
    ids |= set(connection.execute(sa.select(sessions.c.id).where(
        sessions.c.review_state == Review.HELD.value, *alive, of)).scalars())
    return judge_stored(connection, ids, now)


def held_sessions(store: Store) -> list[tuple[int, str, str, str, str]]:
    """(id, UUID, machine, date, why) of every session held for review, oldest first."""
    with store.reading() as connection:
        return [(int(i), str(k), str(m), str(d), str(r or "")) for i, k, m, d, r in
                connection.execute(sa.select(sessions.c.id, sessions.c.uuid,
                                             sessions.c.machine_name, sessions.c.date,
                                             sessions.c.review)
                                   .where(sessions.c.review_state == Review.HELD.value)
                                   .order_by(sessions.c.id))]


def decide_review(store: Store, key: int | str, accept: bool, date: str
                  ) -> list[tuple[int, str, str]] | None:
    """A person's word on a judged session: accepted, it is ranked and a reference of its
    group and of the top; rejected, it is kept out (shown so), and the sessions its leaving changes
    are judged again. None when there is no such judged session, else (id, machine, why)
    of the sessions those judgements held."""
    with store.writing("the review") as connection:
        row = connection.execute(sa.select(sessions.c.id, sessions.c.machine_name,
                                           sessions.c.processor_key)
                                 .where(session_key(key),
                                        sessions.c.review_state != Review.UNJUDGED.value)
                                 ).first()
        if row is None:
            return None
        state = Review.ACCEPTED if accept else Review.REJECTED
        before = reference_figures(connection)
        connection.execute(sessions.update().where(sessions.c.id == row.id).values(
            review_state=state.value, held=int(state.out), reviewed=date[:10],
            vouched=int(accept)))
        return [] if accept else judge_again(connection, [row.machine_name],
                                             [row.processor_key], before)
