"""Sending sessions of the history to a results service: each as one upload
(the model's Upload document), retried with backoff while the service cannot
be reached or answers 5xx; marked uploaded in the history once acknowledged."""

from __future__ import annotations

import argparse
import json
import os
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Callable, Sequence

from . import history
from .checks import UserError

TOKEN_VARIABLE = "PRIMEBENCH_TOKEN"
BACKOFF_SECONDS = (0.5, 1.0, 2.0, 4.0)  # waits before the retries
TIMEOUT_SECONDS = 30


class NotSent(Exception):
    """The session could not be sent; the message says why, on one line."""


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


def service_url(text: str) -> str:
    if not text.startswith(("http://", "https://")):
        raise UserError(f"{text}: the service's URL starts with http:// or https://")
    return text.rstrip("/")


def send(url: str, bearer: str, body: bytes, wait: Callable[[float], None] = time.sleep
         ) -> bool:
    """POST one upload; True when stored now, False when it was there already.
    NotSent when the service refuses it (4xx) or stays unreachable."""
    problem = ""
    for attempt in range(len(BACKOFF_SECONDS) + 1):
        if attempt:
            wait(BACKOFF_SECONDS[attempt - 1])
        request = urllib.request.Request(
            f"{url}/api/sessions", data=body, method="POST",
            headers={"Authorization": f"Bearer {bearer}", "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT_SECONDS) as answer:
                return bool(answer.status == 201)
        except urllib.error.HTTPError as error:
            try:
                reason = str(json.loads(error.read())["error"])
            except (ValueError, KeyError, TypeError, OSError):
                reason = error.reason
            if error.code < 500:
                raise NotSent(f"the service refused it ({error.code}: {reason})") from None
            problem = f"{error.code}: {reason}"
        except (urllib.error.URLError, OSError) as error:
            problem = str(getattr(error, "reason", None) or error)
    raise NotSent(f"the service at {url} cannot be reached ({problem})")


def push(store: history.Store, url: str, bearer: str, session_ids: Sequence[int] | None,
         say: Callable[[str], None]) -> list[str]:
    """Send the sessions not uploaded yet (of session_ids when given), marking
    each once acknowledged; the problems, one line each."""
    problems = []
    pending = history.pending_uploads(store, session_ids)
    if not pending:
        say("nothing to send: the sessions chosen are uploaded already (or still running)")
    for session_id, _key, _name in pending:
        document = history.load_upload(store, session_id)
        try:
            new = send(url, bearer, document.to_bytes())
        except NotSent as error:
            problems.append(f"session {session_id}: {error}")
            if "cannot be reached" in str(error):
                break  # the others would wait as long
            continue
        history.mark_uploaded(store, [session_id])
        say(f"session {session_id} ({document.uuid}) "
            + ("uploaded" if new else "was there already"))
    return problems


def add_token_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--token-file", type=Path, metavar="FILE",
                        help=f"read the upload token from FILE (default: ${TOKEN_VARIABLE})")
