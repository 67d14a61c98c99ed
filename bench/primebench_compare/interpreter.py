"""The project's interpreter rule: bench/compare and the bench scripts run under
Debian's own Python, where the python3-* packages they need are installed. A
script started by another python3 (pyenv's, say, first on PATH for
`#!/usr/bin/env python3`) runs itself again under Debian's."""

from __future__ import annotations

import os
import sys

DEBIAN_PYTHON = "/usr/bin/python3"
AGAIN = "PRIMEBENCH_UNDER_DEBIAN_PYTHON"  # set once, so that it is never done twice


def use_debian_python() -> None:
    if (os.path.realpath(sys.executable) == os.path.realpath(DEBIAN_PYTHON)
            or not os.access(DEBIAN_PYTHON, os.X_OK) or os.environ.get(AGAIN)):
        return
    os.environ[AGAIN] = "1"
    os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, *sys.argv])
