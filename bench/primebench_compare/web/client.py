"""Sending sessions of the history to a results service: each as one upload
(the model's Upload document), retried with backoff while the service cannot
be reached or answers 5xx, and after the wait a 429 asks for; once acknowledged, marked in the history as held by
that service (its normalised base URL), so that each service gets what it lacks."""

from __future__ import annotations

import argparse
import json
import os
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Sequence

from .. import store
from ..checks import UserError
from ..model.upload import (MAX_UPLOAD_BYTES, OBJECTS, ROWS, ROWS_MEDIA_TYPE, RunsForm,
                            upload_refusal)

TOKEN_VARIABLE = "PRIMEBENCH_TOKEN"
BACKOFF_SECONDS = (0.5, 1.0, 2.0, 4.0)  # waits before the retries
# A service that answers 429 (the token's uploads a minute are spent) says when to try
# again: waited for, this many times an upload at most, each wait at most a minute.
LIMITED_TRIES, LIMITED_WAIT_SECONDS = 10, 60
TIMEOUT_SECONDS = 30
# A session of many copies: sent within the service's 120 s, its answer after it is read,
# worked out and stored (some 15 s at 256 copies).
LARGE_TIMEOUT_SECONDS = 300
MAX_ANSWER_BYTES = 64 * 1024  # an upload's answer is a line of JSON


class NotSent(Exception):
    """The session could not be sent; the message says why, on one line."""


class Unreachable(NotSent):
    """The service could not be reached at all: the next session would wait as long."""


def token(args: argparse.Namespace) -> str:
    """The token from --token-file or PRIMEBENCH_TOKEN (never the command line)."""
    if args.token_file is not None:
        try:
            text: str = args.token_file.read_text().strip()
        except (OSError, UnicodeDecodeError) as error:
            raise UserError(f"--token-file {args.token_file}: cannot be read "
                            f"({getattr(error, 'strerror', None) or error})") from None
        if not text:
            raise UserError(f"--token-file {args.token_file}: empty")
        return text
    text = os.environ.get(TOKEN_VARIABLE, "").strip()
    if not text:
        raise UserError(f"no token to upload with: set {TOKEN_VARIABLE} or give "
                        f"--token-file FILE (bench/compare serve token add makes one)")
    return text


DEFAULT_PORTS = {"http": 80, "https": 443}


def service_url(text: str) -> str:
    """The service's base URL, normalised, so that one service has one name in the
    upload marks: scheme and host in lower case, no default port, no final slash."""
    parts = urllib.parse.urlsplit(text.strip())
    scheme = parts.scheme.lower()
    if scheme not in DEFAULT_PORTS or not parts.hostname:
        raise UserError(f"{text}: the service's URL starts with http:// or https:// and "
                        f"names a host")
    if parts.username is not None or parts.query or parts.fragment:
        raise UserError(f"{text}: give the service's base URL alone, with no user, query or "
                        f"fragment (the token comes from --token-file or ${TOKEN_VARIABLE})")
    try:
        port = parts.port
    except ValueError:
        raise UserError(f"{text}: the port is not a number from 0 to 65535") from None
    host = parts.hostname.lower()
    if ":" in host:
        host = f"[{host}]"
    if port is not None and port != DEFAULT_PORTS[scheme]:
        host += f":{port}"
    return f"{scheme}://{host}{parts.path.rstrip('/')}"


@dataclass(frozen=True)
class Sent:
    """The service's answer to an upload: stored now or there already, the session's
    page (a service of before the page was given: None) and, when it waits for a
    person's review, why."""

    new: bool
    page: str | None = None
    held: str | None = None

    def words(self) -> str:
        said = "uploaded" if self.new else "was there already"
        said += f": {self.page}" if self.page else ""
        return said + (f", held for review: {self.held}" if self.held else "")


def send(url: str, bearer: str, body: bytes, wait: Callable[[float], None] = time.sleep,
         copies: int = 1, form: RunsForm = OBJECTS) -> Sent:
    """POST one upload (of runs of at most copies at once, written in this form) and its
    answer. NotSent when the service refuses it (4xx) or stays unreachable."""
    query = urllib.parse.urlencode({**({"copies": copies} if copies > 1 else {}),
                                    **({"form": form.name} if form is not OBJECTS else {})})
    problem = ""
    attempt = limited = 0
    while attempt <= len(BACKOFF_SECONDS):
        if attempt:
            wait(BACKOFF_SECONDS[attempt - 1])
        attempt += 1
        request = urllib.request.Request(
            f"{url}/api/sessions" + (f"?{query}" if query else ""), data=body, method="POST",
            headers={"Authorization": f"Bearer {bearer}", "Content-Type":
                     ROWS_MEDIA_TYPE if form is ROWS else "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT_SECONDS if len(body) <= (
                    MAX_UPLOAD_BYTES) else LARGE_TIMEOUT_SECONDS) as answer:
                new = answer.status == 201
                try:
                    said = json.loads(answer.read(MAX_ANSWER_BYTES))
                except (ValueError, OSError):
                    said = None
            if not isinstance(said, dict):
                return Sent(new)
            page, held = said.get("page"), said.get("held")
            return Sent(new, page if isinstance(page, str) else None,
                        held if isinstance(held, str) else None)
        except urllib.error.HTTPError as error:
            try:
                reason = str(json.loads(error.read())["error"])
            except (ValueError, KeyError, TypeError, OSError):
                reason = error.reason
            after = error.headers.get("Retry-After", "")
            if error.code == 429 and after.isdigit() and limited < LIMITED_TRIES:
                limited += 1
                attempt = 0
                wait(min(int(after[:6]), LIMITED_WAIT_SECONDS))
                continue
            if error.code < 500:
                raise NotSent(f"the service refused it ({error.code}: {reason})") from None
            problem = f"{error.code}: {reason}"
        except (urllib.error.URLError, OSError) as error:
            problem = str(getattr(error, "reason", None) or error)
    raise Unreachable(f"the service at {url} cannot be reached ({problem})")


def push(db: store.Store, url: str, bearer: str, session_ids: Sequence[int] | None,
         say: Callable[[str], None], again: bool = False) -> list[str]:
    """Send the sessions that the service at url (normalised) does not hold yet
    (of session_ids when given; all of them, again), marking each as held there
    once acknowledged; the problems, one line each."""
    problems = []
    pending = store.pending_uploads(db, url, session_ids, again)
    if not pending:
        say(f"nothing to send: {url} holds the sessions chosen already (or they are still "
            f"running); --force sends again")
    for session_id, _key, _name in pending:
        document = store.load_upload(db, session_id)
        body = document.to_rows()
        # Out of every service's bounds: said here, and the next one sent.
        refusal = upload_refusal(document.copies, len(document.runs), len(body), ROWS)
        if refusal is not None:
            problems.append(f"session {session_id}: not sent: {refusal}")
            continue
        try:
            sent = send(url, bearer, body, copies=document.copies, form=ROWS)
        except Unreachable as error:
            problems.append(f"session {session_id}: {error}")
            break
        except NotSent as error:
            problems.append(f"session {session_id}: {error}")
            continue
        store.mark_uploaded(db, [session_id], url)
        say(f"session {session_id} ({document.uuid}) {sent.words()}")
    return problems


def add_token_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--token-file", type=Path, metavar="FILE",
                        help=f"read the upload token from FILE (default: ${TOKEN_VARIABLE})")
