"""The release programs' sums, which decide with each session's clean mark
whether it is ranked."""

from __future__ import annotations

import sqlalchemy as sa  # type: ignore[import]

from .database import Store
from .rows import hold_release_sums, mark_ranked, program_sum
from .schema import release_sums


def add_release_sums(store: Store, sums: dict[str, str]) -> None:
    """Store a release's sums; a sum given again keeps its latest file name."""
    with store.writing("the release sums") as connection:
        hold_release_sums(connection, store, alone=True)
        known = set(connection.execute(sa.select(release_sums.c.sha256)).scalars())
        for sha, name in sorted(sums.items()):
            if program_sum(sha) in known:
                connection.execute(release_sums.update()
                                   .where(release_sums.c.sha256 == program_sum(sha)).values(file=name))
            else:
                connection.execute(release_sums.insert().values(sha256=program_sum(sha), file=name))
        mark_ranked(connection, sorted(sha.lower() for sha in sums))


def release_programs(store: Store) -> dict[str, str]:
    """Every release program's path in its release's sums, by its sum in lower case."""
    with store.reading() as connection:
        return {sha: name for sha, name in connection.execute(
            sa.select(release_sums.c.sha256, release_sums.c.file))}


def release_sums_known(store: Store) -> set[str]:
    """Every release program's sum, in lower case."""
    with store.reading() as connection:
        return set(connection.execute(sa.select(release_sums.c.sha256)).scalars())
