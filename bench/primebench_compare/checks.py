"""User errors, found before anything is built or run: each is one line that
names the problem and the fix."""

from __future__ import annotations


class UserError(Exception):
    """A mistake in the command line or the setup: one line, exit status 2."""
