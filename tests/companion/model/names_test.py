"""Names and processors that look alike: the skeleton that makes them one, the
brand strings that fold into one processor, the texts a page may not show as they
would read otherwise, and the processor model an upload may not hide characters in."""

from __future__ import annotations

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))

from primebench_compare.model import BadUpload  # noqa: E402
from primebench_compare.model.names import (machine_key, name_form, processor_form,  # noqa: E402
                                            processor_key, skeleton, text_refusal)


class SkeletonTest(unittest.TestCase):
    def test_texts_that_look_alike_have_one_skeleton_and_others_do_not(self) -> None:
        # (case, a text, another, whether they are one)
        cases = [
            ("case", "Quiet CPU 9000", "QUIET cpu 9000", True),
            ("white space", "Quiet CPU 9000", "  Quiet \t CPU   9000 ", True),
            ("a Cyrillic O", "Quiet CPU 9000", "Quiet CPU 9\u041e00", True),
            ("a digit zero for a letter O", "Quiet CPU 9OOO", "Quiet CPU 9000", True),
            ("fullwidth letters", "rig-alpha", "\uff52\uff49\uff47-alpha", True),
            ("a Cyrillic a", "rig-alpha", "rig-\u0430lpha", True),
            ("a compatibility form", "Core\u2122 i7", "CoreTM i7", True),
            ("whole-script Cyrillic", "pop", "\u0440\u043e\u0440", True),
            ("another number", "Quiet CPU 9000", "Quiet CPU 9001", False),
            ("another word", "AMD EPYC 7763", "AMD EPYC 7713", False),
        ]
        for name, one, other, same in cases:
            with self.subTest(name):
                self.assertEqual(skeleton(one) == skeleton(other), same,
                                 (skeleton(one), skeleton(other)))
                self.assertEqual(skeleton(skeleton(one)), skeleton(one))

    def test_a_processor_key_drops_hidden_characters_of_stored_models(self) -> None:
        self.assertEqual(processor_key("Quiet CPU\u200b 9000"), processor_key("Quiet CPU 9000"))
        self.assertIsNone(processor_key(None))
        self.assertIsNone(processor_key(" \u200b "))

    def test_a_processor_model_with_a_hidden_character_is_refused_in_one_line(self) -> None:
        for character, kind in (("\u200b", "ZERO WIDTH SPACE, which shows nothing"),
                                ("\u202e", "RIGHT-TO-LEFT OVERRIDE, a bidirectional control, "
                                            "which changes the order a model reads in"),
                                ("\u0600", "a format character, which changes how a model "
                                            "reads"),
                                ("\ue000", "a private-use character, which changes how a "
                                            "model reads"),
                                ("\u0378", "an unassigned code point, which changes how a "
                                            "model reads")):
            with self.subTest(kind), self.assertRaises(BadUpload) as raised:
                processor_form(f"AMD {character}EPYC", "summary: machine.cpu_model")
            self.assertEqual(str(raised.exception),
                             f"summary: machine.cpu_model: holds U+{ord(character):04X} "
                             f"({kind}): give the model without it")
        self.assertEqual(processor_form("AMD EPYC 7763", "cpu"), "AMD EPYC 7763")


class ShownTextTest(unittest.TestCase):
    def test_what_shows_nothing_reorders_or_mixes_scripts_is_refused_naming_it(self) -> None:
        def hidden(point: int, name: str) -> str:
            return f"holds U+{point:04X} ({name}, which shows nothing): give the text without it"

        def bidi(point: int, name: str) -> str:
            return (f"holds U+{point:04X} ({name}, a bidirectional control, which changes "
                    f"the order a text reads in): give the text without it")

        def scripts(word: str, named: str) -> str:
            return (f"the word {word!r} mixes the scripts {named}, so that it can pass for "
                    f"another: write each word in one script")

        # (case, text, the one line that refuses it, or None)
        cases = [
            ("a Hangul filler", "q-honest\u31641", hidden(0x3164, "HANGUL FILLER")),
            ("a combining grapheme joiner", "q-honest\u034f-1",
             hidden(0x034F, "COMBINING GRAPHEME JOINER")),
            ("a variation selector", "q-honest-1\ufe0f", hidden(0xFE0F, "VARIATION SELECTOR-16")),
            ("a soft hyphen", "perfor\u00admance", hidden(0x00AD, "SOFT HYPHEN")),
            ("a zero-width joiner", "rel\u200dease", hidden(0x200D, "ZERO WIDTH JOINER")),
            ("a tag character", "Debian\U000e0041", hidden(0xE0041, "TAG LATIN CAPITAL LETTER A")),
            ("a Hangul filler among words", "Debian GNU/Linux\u3164 12",
             hidden(0x3164, "HANGUL FILLER")),
            ("a right-to-left override", "box\u202e10", bidi(0x202E, "RIGHT-TO-LEFT OVERRIDE")),
            ("a right-to-left isolate", "\u2067performance",
             bidi(0x2067, "RIGHT-TO-LEFT ISOLATE")),
            ("an Arabic letter mark", "powersave\u061c", bidi(0x061C, "ARABIC LETTER MARK")),
            ("a Cyrillic a among Latin", "rig-\u0430lpha", scripts("rig-\u0430lpha",
                                                                  "Cyrillic and Latin")),
            ("a Greek alpha among Latin", "Core i7 \u03b1lpha",
             scripts("\u03b1lpha", "Greek and Latin")),
            ("three scripts", "\u0430\u03b2c",
             scripts("\u0430\u03b2c", "Cyrillic, Greek and Latin")),
            ("digits of two systems", "node 12\u0663", "the word '12\u0663' mixes the "
             "digits of several numbering systems: write its digits in one"),
            ("a mark twice", "cafe\u0301\u0301", "the word 'cafe\u0301\u0301' repeats a "
             "combining mark, which shows once: give it once"),
            ("words each of one script",
             "Astra Linux \u0421\u043c\u043e\u043b\u0435\u043d\u0441\u043a", None),
            ("Latin with Han and Kana", "\u6771\u4eac-\u30e9\u30dc-rig1", None),
            ("an accent", "Caf\u00e9 ", None),
            ("lines and tabs", "warning: unused\n\tvariable", None),
            ("a whole-script look-alike", "\u0440\u043e\u0440", None),  # the skeleton's to catch
        ]
        for case, text, says in cases:
            with self.subTest(case):
                self.assertEqual(text_refusal(text), says)

    def test_a_name_is_kept_in_nfkc_and_its_key_folds_case_and_form(self) -> None:
        # (case, as sent, as kept)
        for case, sent, kept in [("full-width letters", "\uff52\uff49\uff47-01", "rig-01"),
                                 ("a ligature", "\ufb01ber", "fiber"),
                                 ("a decomposed accent", " cafe\u0301 ", "caf\u00e9"),
                                 ("a superscript", "node\u00b2", "node2")]:
            with self.subTest(case):
                self.assertEqual(name_form(sent, "machine_name"), kept)
                self.assertEqual(machine_key(sent), machine_key(kept.upper()))
        with self.assertRaises(BadUpload) as raised:
            name_form("q-honest\u31641", "machine_name")
        self.assertEqual(str(raised.exception), "machine_name: holds U+3164 (HANGUL FILLER, "
                         "which shows nothing): give the name without it")


class BrandStringTest(unittest.TestCase):
    def test_one_chip_as_systems_report_it_is_one_processor_and_its_neighbours_are_not(
            self) -> None:
        # (chip, spellings as Linux's /proc/cpuinfo, Windows' CPUID brand string and
        # registry ProcessorNameString, and vendors write them)
        one = [
            ("Core i7-12700H", ["12th Gen Intel(R) Core(TM) i7-12700H",
                                "12th Gen Intel\u00ae Core\u2122 i7-12700H",
                                "12th Gen Intel(R) Core(TM) i7-12700H      "]),
            ("Core i7-8700", ["Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz",
                              "Intel\u00ae Core\u2122 i7-8700 Processor", "Intel Core i7-8700"]),
            ("Core 2 Duo E8400", ["Intel(R) Core(TM)2 Duo CPU     E8400  @ 3.00GHz",
                                  "       Intel(R) Core(TM)2 Duo CPU E8400 @ 3.00GHz"]),
            ("EPYC 7B13", ["AMD EPYC 7B13 64-Core Processor", "AMD EPYC 7B13",
                           "AMD EPYC 7B13 64-Core Processor                 "]),
            ("Ryzen 9 5950X", ["AMD Ryzen 9 5950X 16-Core Processor", "AMD Ryzen\u2122 9 5950X",
                               "AMD Ryzen 9 5950X 16-Core Processor            "]),
            ("Xeon Platinum 8375C", ["Intel(R) Xeon(R) Platinum 8375C CPU @ 2.90GHz",
                                     "Intel\u00ae Xeon\u00ae Platinum 8375C"]),
            ("Athlon II X2 250", ["AMD Athlon(tm) II X2 250 Processor",
                                  "AMD Athlon\u2122 II X2 250"]),
            ("a full-width spelling", ["Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz",
                                       "\uff29ntel\uff08R\uff09 Core(TM) i5-10400"]),
        ]
        for chip, spellings in one:
            with self.subTest(chip):
                self.assertEqual({processor_key(s) for s in spellings},
                                 {processor_key(spellings[0])}, spellings)
        other = [
            ("a suffix letter", "12th Gen Intel(R) Core(TM) i7-12700H",
             "12th Gen Intel(R) Core(TM) i7-12700"),
            ("one digit of a model", "AMD EPYC 7B13 64-Core Processor",
             "AMD EPYC 7B12 64-Core Processor"),
            ("another model of a line", "AMD Ryzen 9 5950X 16-Core Processor",
             "AMD Ryzen 9 5900X 12-Core Processor"),
            ("an unlocked part", "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz",
             "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"),
            ("no graphics", "Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz",
             "Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz"),
            ("a cloud's hidden models, told apart by their clocks",
             "Intel(R) Xeon(R) CPU @ 2.20GHz", "Intel(R) Xeon(R) CPU @ 2.30GHz"),
        ]
        for case, one_chip, another in other:
            with self.subTest(case):
                self.assertNotEqual(processor_key(one_chip), processor_key(another))
        # Nothing but the words systems add: the model as it is.
        self.assertEqual(processor_key("CPU"), "cpu")


if __name__ == "__main__":
    unittest.main()
