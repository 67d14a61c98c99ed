#!/usr/bin/env python3
"""An upload's two forms of its runs: a session of many copies at once read alike from
each, within the bounds its copies and form give (counted before any run is read), and
the rows form's own refusals in one line each, as the objects form words them."""

from __future__ import annotations

import io
import json
import unittest
from dataclasses import replace

from compare_support import copies_session
from primebench_compare.figures import stats
from primebench_compare.model import BadUpload
from primebench_compare.model.upload import (OBJECTS, ROWS, Upload, upload_bounds,
                                             upload_refusal)
from primebench_compare.model.upload_form import read_rows, read_upload


def rows_read(body: bytes, copies: int = 1) -> Upload:
    return read_rows(io.BytesIO(body), copies)


class FormsTest(unittest.TestCase):
    def test_sessions_of_many_copies_read_alike_from_either_form(self) -> None:
        # One round of short windows: a few runs a copy, as a machine of that many CPUs.
        for copies in (2, 64, 256):
            with self.subTest(copies=copies):
                sent = copies_session("box", copies, rounds=1, window=0.1)
                rows = sent.to_rows()
                self.assertIsNone(upload_refusal(copies, len(sent.runs), len(rows), ROWS))
                got = rows_read(rows, copies)
                self.assertEqual(got.to_json(), read_upload(sent.to_bytes(), copies).to_json())
                self.assertEqual(got.to_json(), sent.to_json())
                self.assertIsNone(stats.worked_out(got.session, got.runs)[2])
                # The objects form takes no more than 32 copies at once, said before sending.
                self.assertEqual(upload_refusal(copies, len(sent.runs), len(rows), OBJECTS),
                                 None if copies <= 32 else
                                 f"its windows of {copies} copies are more than the 32 copies "
                                 f"at once that a service takes in the objects form")

    def test_bounds_of_the_rows_form_and_counts_past_them_refused_before_any_run(
            self) -> None:
        most_bytes, most_runs = upload_bounds(256, ROWS)
        self.assertGreaterEqual(most_runs, 256 * 3_000)
        # Past 256 copies no more room: what the service works on is the runs.
        self.assertEqual(upload_bounds(1024, ROWS), (most_bytes, most_runs))
        for copies, runs, size, refused in (
                (256, most_runs, most_bytes, None),
                (1024, most_runs, most_bytes, None),
                (256, most_runs + 1, most_bytes, f"{most_runs + 1} runs of {most_bytes} bytes, "
                 f"more than the {most_runs} runs of {most_bytes} bytes that a service takes "
                 f"of 256 copies at once"),
                (256, most_runs, most_bytes + 1, f"{most_runs} runs of {most_bytes + 1} bytes"),
                (1025, 2, 100, "its windows of 1025 copies are more than the 1024 copies at "
                 "once that a service takes in the rows form")):
            with self.subTest(copies=copies, runs=runs, size=size):
                said = upload_refusal(copies, runs, size, ROWS)
                if refused is None:
                    self.assertIsNone(said)
                else:
                    assert said is not None
                    self.assertTrue(said.startswith(refused), said)
        # The count its first line says is held to them with no run after it to read.
        head = json.loads(copies_session("box", 2, 1, 0.1).to_rows().split(b"\n")[0])
        for copies in (2, 256):
            most = upload_bounds(copies, ROWS)[1]
            head["runs"]["count"] = most + 1
            with self.subTest(copies=copies), self.assertRaises(BadUpload) as caught:
                rows_read(json.dumps(head).encode() + b"\n", copies)
            self.assertEqual(str(caught.exception), f"runs: {most + 1} runs, more than the "
                             f"{most} an upload of {copies} copies at once may hold")

    def test_rows_refused_in_one_line(self) -> None:
        sent = copies_session("box", 2, 1, 0.1)
        head_line, *rows, _ = sent.to_rows().split(b"\n")
        head = json.loads(head_line)

        def with_head(**runs: object) -> bytes:
            return json.dumps({**head, "runs": {**head["runs"], **runs}}).encode() + b"\n" + \
                b"\n".join(rows) + b"\n"

        def with_row(index: int, row: object) -> bytes:
            lines = list(rows)
            lines[index] = row if isinstance(row, bytes) else json.dumps(row).encode()
            return head_line + b"\n" + b"\n".join(lines) + b"\n"

        first = json.loads(rows[0])
        columns = head["runs"]["columns"]
        at = {column: k for k, column in enumerate(columns)}
        # A run of the objects form as bad: the same words.
        negative = replace(sent.runs[1], printed_seconds=-1.0)
        objects_said = ""
        try:
            read_upload(replace(sent, runs=[sent.runs[0], negative, *sent.runs[2:]]).to_bytes(),
                        2)
        except BadUpload as error:
            objects_said = str(error)
        for name, body, said in (
                ("no columns", with_head(columns=None),
                 "runs.columns: expected a list of a run's columns, each once"),
                ("a column twice", with_head(columns=columns + ["build"]),
                 "runs.columns: expected a list of a run's columns, each once"),
                ("a column of no run", with_head(columns=columns[:-1] + ["kind"]),
                 "runs.columns: 'kind' is not a run's column"),
                ("a needed column left out", with_head(columns=columns[1:]),
                 "runs.columns: lacks build"),
                ("a count that is no number", with_head(count=True),
                 "runs.count: expected a whole number of runs"),
                ("runs as the objects form has them", json.dumps(sent.to_json()).encode(),
                 "runs: expected an object with the keys columns, count (a run a line "
                 "follows the first)"),
                ("a first line that is no JSON", b"{\n", "not JSON: Expecting property name"),
                ("a row short of a value", with_row(0, first[:-1]),
                 "runs[0]: expected a list of 12 values, one a column"),
                ("a row of no JSON", with_row(3, b"[1,"), "runs[3]: not JSON: Expecting value"),
                ("a null where none may be", with_row(0, [*first[:2], None, *first[3:]]),
                 "runs[0].ok: expected a value, got null"),
                ("a negative time", with_row(1, [*first[:3], -1.0, *first[4:]]), objects_said),
                ("a build of none of the summary's", with_row(2, ["other", *first[1:]]),
                 "runs[2].build: not one of the summary's builds"),
                ("an ok run without its time", with_row(
                    0, [*first[:at["printed_seconds"]], None,
                        *first[at["printed_seconds"] + 1:]]),
                 "runs[0]: an ok run without printed_seconds"),
                ("a row longer than a run can be", with_row(0, b" " * (64 * 1024 + 1)),
                 "runs[0]: longer than 65536 bytes"),
                ("fewer rows than its count", head_line + b"\n" + b"\n".join(rows[:-1]) + b"\n",
                 f"runs[{len(rows) - 1}]: missing (the upload ends before it)"),
                ("more lines than its count", with_head() + b"[]\n",
                 f"runs: more lines than the {len(rows)} runs its first line says"),
                ("copies other than its runs'", with_head(), "runs: the most copies at once is "
                 "2, not the 3 the upload says")):
            with self.subTest(name), self.assertRaises(BadUpload) as caught:
                rows_read(body, 3 if name.startswith("copies") else 2)
            self.assertTrue(said and str(caught.exception).startswith(said),
                            (str(caught.exception), said))
        self.assertEqual(objects_said[:35], "runs[1].printed_seconds: -1.0 is no")


if __name__ == "__main__":
    unittest.main(verbosity=2)
