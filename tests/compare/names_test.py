"""Names and processors that look alike: the skeleton that makes them one, and
the processor model an upload may not hide characters in."""

from __future__ import annotations

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

from primebench_compare.model import BadUpload  # noqa: E402
from primebench_compare.model.names import processor_form, processor_key, skeleton  # noqa: E402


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
        for character, kind in (("\u200b", "a format character"),
                                ("\u202e", "a format character"),
                                ("\ue000", "a private-use character"),
                                ("\u0378", "an unassigned code point")):
            with self.subTest(kind), self.assertRaises(BadUpload) as raised:
                processor_form(f"AMD {character}EPYC", "summary: machine.cpu_model")
            self.assertEqual(str(raised.exception),
                             f"summary: machine.cpu_model: holds U+{ord(character):04X} "
                             f"({kind}, which changes how a model reads): give the model "
                             f"without it")
        self.assertEqual(processor_form("AMD EPYC 7763", "cpu"), "AMD EPYC 7763")


if __name__ == "__main__":
    unittest.main()
