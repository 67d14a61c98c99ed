"""One form of a machine's or build's name: NFKC, trimmed, nothing that shows nothing
or reorders what is shown; the refusals of every text a page shows (code points that
show nothing, bidirectional controls, words that mix scripts); the case-folded key that
makes names equal but for case one machine; the skeleton that makes names that look
alike one; and a processor's key, its brand string folded first."""

from __future__ import annotations

import functools
import re
import unicodedata

import icu  # type: ignore[import]

from . import BadUpload

# Control characters, surrogates and line or paragraph separators: never in a name, and in
# other text only a line break or a tab among them.
CONTROL_CATEGORIES = ("Cc", "Cs", "Zl", "Zp")
HIDDEN_CATEGORIES = {"Cf": "a format character", "Co": "a private-use character",
                     "Cn": "an unassigned code point"}


def _unseen(c: str, what: str) -> str | None:
    """Why a character cannot be in a shown text, by Unicode's properties as ICU holds
    them: a bidirectional control reorders what follows it, and a default-ignorable code
    point (a filler, a joiner, a variation selector) shows nothing. None when it may."""
    point = ord(c)
    if icu.Char.hasBinaryProperty(point, icu.UProperty.BIDI_CONTROL):
        kind = "a bidirectional control, which changes the order a {} reads in"
    elif icu.Char.hasBinaryProperty(point, icu.UProperty.DEFAULT_IGNORABLE_CODE_POINT):
        kind = "which shows nothing"
    else:
        return None
    named = icu.Char.charName(point) or "unnamed"
    return f"holds U+{point:04X} ({named}, {kind.format(what)}): give the {what} without it"


# Each word of a shown text is held to Unicode's "highly restrictive" level (one script,
# or Latin with the scripts written beside it in Chinese, Japanese and Korean), its
# digits to one numbering system, and a combining mark to once in a row.
_WORDS = icu.SpoofChecker()
_WORDS.setChecks(icu.USpoofChecks.RESTRICTION_LEVEL | icu.USpoofChecks.MIXED_NUMBERS
                 | icu.USpoofChecks.INVISIBLE)
_WORDS.setRestrictionLevel(icu.URestrictionLevel.HIGHLY_RESTRICTIVE)
_NO_SCRIPT = ("Zyyy", "Zinh", "Zzzz")  # common, inherited, unknown: a script of no word


def _scripts(word: str) -> str:
    """The scripts of a word's letters, by name, as one phrase: Cyrillic and Latin."""
    found = sorted({str(script.getName())
                    for script in (icu.Script.getScript(ord(c)) for c in word)
                    if script.getShortName() not in _NO_SCRIPT})
    return ", ".join(found[:-1]) + " and " + found[-1] if len(found) > 1 else "".join(found)


def _mixed(word: str) -> str | None:
    """Why a word can pass for another, by ICU's spoof checker; None when it cannot."""
    found = _WORDS.check(word)
    if found & icu.USpoofChecks.RESTRICTION_LEVEL:
        return (f"the word {word!r} mixes the scripts {_scripts(word)}, so that it can "
                f"pass for another: write each word in one script")
    if found & icu.USpoofChecks.MIXED_NUMBERS:
        return (f"the word {word!r} mixes the digits of several numbering systems: write "
                f"its digits in one")
    if found & icu.USpoofChecks.INVISIBLE:
        return f"the word {word!r} repeats a combining mark, which shows once: give it once"
    return None


def text_refusal(value: str, what: str = "text") -> str | None:
    """Why a text a page shows cannot be kept, in one line: a code point that shows
    nothing or reorders what is shown, or a word that mixes scripts or numbering systems.
    None when it may be kept (any text of ASCII may)."""
    if value.isascii():
        return None
    for c in value:
        reason = _unseen(c, what)
        if reason is not None:
            return reason
    for word in value.split():
        reason = _mixed(word)
        if reason is not None:
            return reason
    return None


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
        unseen = _unseen(c, what)
        if unseen is not None:
            return unseen
        category = unicodedata.category(c)
        if category in HIDDEN_CATEGORIES:
            return (f"holds U+{ord(c):04X} ({HIDDEN_CATEGORIES[category]}, which changes how "
                    f"a {what} reads): give the {what} without it")
        if category in CONTROL_CATEGORIES:
            return f"holds a control character (U+{ord(c):04X})"
    return None


def name_form(value: str, where: str) -> str:
    """A machine's or build's name as it is stored: in Unicode NFKC (a full-width or
    other compatibility letter written as the letter it stands for), surrounding white
    space trimmed; BadUpload when it holds a character that changes how it reads or a
    word that mixes scripts (text_refusal), or is longer than NAME_BYTES in UTF-8."""
    reason = _refused_character(value)
    if reason is not None:
        raise BadUpload(f"{where}: {reason}" if where else reason)
    named = unicodedata.normalize("NFKC", value).strip()
    if not named:
        raise BadUpload(f"{where}: empty" if where else "empty")
    reason = _too_long(named, NAME_BYTES, "name") or text_refusal(named)
    if reason is not None:
        raise BadUpload(f"{where}: {reason}" if where else reason)
    return named


def cleaned_name(value: str) -> str:
    """A name stored before names were checked, in the form name_form gives, with the
    characters it refuses taken out ("unnamed" when nothing is left)."""
    kept = "".join(c for c in value if _refused_character(c) is None)
    return unicodedata.normalize("NFKC", kept).strip() or "unnamed"


_KEY_FORM = icu.Normalizer2.getNFKCCasefoldInstance()


def machine_key(name: str) -> str:
    """A machine's identity: names that differ only by case, Unicode form (NFKC) or
    surrounding white space are one machine."""
    return str(_KEY_FORM.normalize(name)).strip()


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


# What systems and vendors add to one chip's brand string: Linux and Windows report the
# CPUID string, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz" (padded to its 48 bytes, and
# once right-aligned), where a vendor writes "Intel® Core™ i7-8700" and AMD adds a core
# count, "AMD EPYC 7B13 64-Core Processor". A suffix letter or a digit is another chip.
_MARKS = re.compile(r"[\u00ae\u2122]|\((?:r|tm)\)", re.IGNORECASE)
_DECORATIONS = re.compile(r"(?<![\w-])(?:cpu|processor|\d+-core)(?![\w-])", re.IGNORECASE)
_CLOCK = re.compile(r"@\s*\d+(?:\.\d+)?\s*[gm]hz(?!\w)", re.IGNORECASE)


def folded_brand(model: str) -> str:
    """A processor's brand string without what systems and vendors add around the chip's
    name: trade marks written either way, the words "CPU" and "Processor", a core count,
    a clock after "@" and the padding. A clock stays where nothing else names the chip
    (a cloud's "Intel(R) Xeon(R) CPU @ 2.20GHz"), and a model that is nothing but those
    words stays as it is."""
    text = unicodedata.normalize("NFKC", _MARKS.sub(" ", model))
    text = _MARKS.sub(" ", _DECORATIONS.sub(" ", text))
    bare = _CLOCK.sub(" ", text)
    if any(c.isdigit() for c in bare):
        text = bare
    return " ".join(text.split()) or " ".join(model.split())


def processor_key(model: str | None) -> str | None:
    """A processor's identity, worked out from the model name a machine reports: models
    that read alike once their brand strings are folded (folded_brand) are one processor.
    None when the model is not known."""
    if model is None:
        return None
    kept = "".join(c for c in model if _refused_character(c) is None)
    key = skeleton(folded_brand(kept))
    return key or None


def processor_search(text: str) -> str:
    """A search for processors in the form of their keys: a part of a brand string
    finds the processors whose key holds it."""
    return skeleton(folded_brand(text))
