"""One form of a machine's or build's name: NFC, trimmed, no hidden characters,
and the case-folded key that makes names equal but for case one machine."""

from __future__ import annotations

import unicodedata

from . import BadUpload

# Control characters, surrogates and line or paragraph separators: never in a name, and in
# other text only a line break or a tab among them.
CONTROL_CATEGORIES = ("Cc", "Cs", "Zl", "Zp")
HIDDEN_CATEGORIES = {"Cf": "a format character", "Co": "a private-use character",
                     "Cn": "an unassigned code point"}


def _refused_character(value: str) -> str | None:
    """Why a name cannot hold one of its characters, naming the first; None when it may."""
    for c in value:
        category = unicodedata.category(c)
        if category in HIDDEN_CATEGORIES:
            return (f"holds U+{ord(c):04X} ({HIDDEN_CATEGORIES[category]}, which changes how "
                    f"a name reads): give the name without it")
        if category in CONTROL_CATEGORIES:
            return f"holds a control character (U+{ord(c):04X})"
    return None


def name_form(value: str, where: str) -> str:
    """A machine's or build's name as it is stored: in Unicode NFC, surrounding white
    space trimmed; BadUpload when it holds a character that changes how it reads."""
    reason = _refused_character(value)
    if reason is not None:
        raise BadUpload(f"{where}: {reason}")
    named = unicodedata.normalize("NFC", value).strip()
    if not named:
        raise BadUpload(f"{where}: empty")
    return named


def cleaned_name(value: str) -> str:
    """A name stored before names were checked, in the form name_form gives, with the
    characters it refuses taken out ("unnamed" when nothing is left)."""
    kept = "".join(c for c in value if _refused_character(c) is None)
    return unicodedata.normalize("NFC", kept).strip() or "unnamed"


def machine_key(name: str) -> str:
    """A machine's identity: names that differ only by case, Unicode form or
    surrounding white space are one machine."""
    return unicodedata.normalize("NFC", name.strip().casefold())
