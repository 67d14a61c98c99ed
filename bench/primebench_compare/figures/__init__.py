"""The figures worked out from runs, with SciPy: summaries, intervals,
verdicts, shifts of speed (stats) and steps over sessions (changes)."""
