"""One form of a machine's or build's name: NFC, trimmed, no hidden characters,
and the case-folded key that makes names equal but for case one machine; the
skeleton that makes names that look alike one, and a processor's key."""

from __future__ import annotations

import functools
import unicodedata

import icu  # type: ignore[import]

from . import BadUpload

# Control characters, surrogates and line or paragraph separators: never in a name, and in
# other text only a line break or a tab among them.
CONTROL_CATEGORIES = ("Cc", "Cs", "Zl", "Zp")
HIDDEN_CATEGORIES = {"Cf": "a format character", "Co": "a private-use character",
                     "Cn": "an unassigned code point"}


# Names are capped in UTF-8 bytes, so that what a page's row carries is bounded whatever the
# script: a machine's or build's name as long as a host name's label may be (63 bytes), a
# processor's model half again as long as the longest a processor reports.
NAME_BYTES = 64
PROCESSOR_BYTES = 96


def _too_long(value: str, most: int, what: str) -> str | None:
    """Why a name is too long to keep, in one line; None when it is not."""
    size = len(value.encode("utf-8", "surrogatepass"))
    if size <= most:
        return None
    return (f"{size} bytes in UTF-8, more than the {most} a {what} may have "
            f"(a shorter {what}, please)")


def _refused_character(value: str, what: str = "name") -> str | None:
    """Why a name cannot hold one of its characters, naming the first; None when it may."""
    for c in value:
        category = unicodedata.category(c)
        if category in HIDDEN_CATEGORIES:
            return (f"holds U+{ord(c):04X} ({HIDDEN_CATEGORIES[category]}, which changes how "
                    f"a {what} reads): give the {what} without it")
        if category in CONTROL_CATEGORIES:
            return f"holds a control character (U+{ord(c):04X})"
    return None


def name_form(value: str, where: str) -> str:
    """A machine's or build's name as it is stored: in Unicode NFC, surrounding white
    space trimmed; BadUpload when it holds a character that changes how it reads, or is
    longer than NAME_BYTES in UTF-8."""
    reason = _refused_character(value)
    if reason is not None:
        raise BadUpload(f"{where}: {reason}" if where else reason)
    named = unicodedata.normalize("NFC", value).strip()
    if not named:
        raise BadUpload(f"{where}: empty" if where else "empty")
    long = _too_long(named, NAME_BYTES, "name")
    if long is not None:
        raise BadUpload(f"{where}: {long}" if where else long)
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


# ICU's spoof checker holds Unicode's table of confusable characters: a well-kept table rather
# than one of our own. Its const calls are safe from the service's threads.
_SPOOF = icu.SpoofChecker()
# Skeletons of skeletons settle within a step or two (a letter's prototype may be a capital
# that case folding then lowers); the bound only guards against a table that never settles.
SKELETON_ROUNDS = 4


@functools.lru_cache(maxsize=8192)
def skeleton(text: str) -> str:
    """What a text looks like: Unicode NFKC, white space collapsed to single spaces and
    trimmed, case folded, and every character that looks like another written as that
    one (Unicode's confusable skeleton). Texts that look alike have one skeleton."""
    folded = " ".join(unicodedata.normalize("NFKC", text).split()).casefold()
    for _ in range(SKELETON_ROUNDS):
        settled = " ".join(unicodedata.normalize(
            "NFKC", _SPOOF.getSkeleton(0, folded)).split()).casefold()
        if settled == folded:
            break
        folded = settled
    return folded


def processor_form(value: str, where: str) -> str:
    """A reported processor model as it is stored, unchanged; BadUpload when it holds a
    character that changes how it reads, as a machine's name may not, or is longer than
    PROCESSOR_BYTES in UTF-8."""
    reason = _refused_character(value, "model") or _too_long(value, PROCESSOR_BYTES, "model")
    if reason is not None:
        raise BadUpload(f"{where}: {reason}" if where else reason)
    return value


def processor_key(model: str | None) -> str | None:
    """A processor's identity, worked out from the model name a machine reports: models
    that read alike are one processor. None when the model is not known."""
    if model is None:
        return None
    kept = "".join(c for c in model if _refused_character(c) is None)
    key = skeleton(kept)
    return key or None
