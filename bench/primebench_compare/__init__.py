"""Build primebench in several ways, run the builds round by round until their
medians are known well enough, and compare them with an uncertainty and a verdict.

Modules: model (the results: runs, machine, builds, sessions, and their JSON
and CSV forms), build (making the programs), run (running and checking them),
stats (figures, intervals, verdicts and shifts of speed), machine (facts and
noise checks of this machine), history (the SQLite store of sessions), merge
(machines side by side), render (text and CSV), charts (gnuplot), html_page
(the page to share), checks (user errors found up front), cli and commands/
(the command line, a module per command).
"""
