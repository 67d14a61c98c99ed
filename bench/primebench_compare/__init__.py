"""Build primebench in several ways, run the builds round by round until their
medians are known well enough, and compare them with an uncertainty and a verdict.

Modules: build (making the programs), run (running and checking them),
stats (figures, intervals and verdicts), machine (facts and noise checks of
this machine) and report (table, CSV, JSON and chart).
"""
