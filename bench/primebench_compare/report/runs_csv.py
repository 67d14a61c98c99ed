"""runs.csv, written here and nowhere else: its header is the model's
RUN_COLUMNS and each row a run's run_to_row, whether the file grows as a
session runs (CsvLog), is written whole into a results folder (write_csv),
or is sent by the results service (text). read_csv reads any of them back."""

from __future__ import annotations

import csv
import io
from pathlib import Path
from typing import Iterable, TextIO

from ..model import RUN_COLUMNS, Run, run_from_row, run_to_row


class RunsCsv:
    """runs.csv on an open stream: the header at once, then the runs as they are given."""

    def __init__(self, out: TextIO) -> None:
        self.writer = csv.writer(out)
        self.writer.writerow(RUN_COLUMNS)

    def add(self, runs: Iterable[Run]) -> None:
        self.writer.writerows(run_to_row(run) for run in runs)


def text(runs: Iterable[Run]) -> str:
    """runs.csv whole, as text."""
    out = io.StringIO()
    RunsCsv(out).add(runs)
    return out.getvalue()


class CsvLog:
    """runs.csv written as the runs come, each row flushed at once."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.file: TextIO = path.open("w", newline="")
        self.csv = RunsCsv(self.file)
        self.file.flush()

    def add(self, run: Run) -> None:
        try:
            self.csv.add([run])
            self.file.flush()
        except OSError as error:
            raise OSError(error.errno, error.strerror, str(self.path)) from None

    def close(self) -> None:
        try:
            self.file.close()
        except OSError as error:
            raise OSError(error.errno, error.strerror, str(self.path)) from None


def write_csv(path: Path, runs: list[Run]) -> None:
    """runs.csv whole, written beside and moved into place, so that it is never half old."""
    partial = path.with_name(path.name + ".part")
    try:
        with partial.open("w", newline="") as out:
            RunsCsv(out).add(runs)
    except OSError as error:
        partial.unlink(missing_ok=True)
        raise OSError(error.errno, error.strerror, str(path)) from None
    partial.replace(path)


def read_csv(path: Path) -> list[Run]:
    with path.open(newline="") as source:
        return [run_from_row(row) for row in csv.DictReader(source)]
