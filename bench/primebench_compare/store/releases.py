"""The release programs' sums, which decide with each session's clean mark
whether it is ranked."""

from __future__ import annotations

import sqlalchemy as sa  # type: ignore[import]

from .database import Store
from .review import judge_stored, reference_figures
from .rows import hold_release_sums, mark_ranked, program_sum
from .schema import release_sums, sessions


def add_release_sums(store: Store, sums: dict[str, str]) -> tuple[int, list[tuple[int, str, str]]]:
    """Store a release's sums; a sum given again keeps its latest file name. The sessions
    it makes ranked are judged first (an uploaded one; a local session's are its owner's):
    how many became ranked, and (id, machine, why) of those held."""
    with store.writing("the release sums") as connection:
        hold_release_sums(connection, store, alone=True)
        reference = reference_figures(connection)
        known = set(connection.execute(sa.select(release_sums.c.sha256)).scalars())
        for sha, name in sorted(sums.items()):
            if program_sum(sha) in known:
                connection.execute(release_sums.update()
                                   .where(release_sums.c.sha256 == program_sum(sha)).values(file=name))
            else:
                connection.execute(release_sums.insert().values(sha256=program_sum(sha), file=name))
        ranked = mark_ranked(connection, sorted(sha.lower() for sha in sums))
        judged = list(connection.execute(sa.select(sessions.c.id).where(
            sessions.c.id.in_(ranked), sessions.c.uploaded == 1)).scalars()) if ranked else []
        return len(ranked), judge_stored(connection, judged, reference)


def release_programs(store: Store) -> dict[str, str]:
    """Every release program's path in its release's sums, by its sum in lower case."""
    with store.reading() as connection:
        return {sha: name for sha, name in connection.execute(
            sa.select(release_sums.c.sha256, release_sums.c.file))}


def release_sums_known(store: Store) -> set[str]:
    """Every release program's sum, in lower case."""
    with store.reading() as connection:
        return set(connection.execute(sa.select(release_sums.c.sha256)).scalars())
