"""Build primebench in several ways, run the builds round by round until their
medians are known well enough, and compare them with an uncertainty and a verdict.

Modules: model (the results: runs, machine, builds, sessions, a fleet host's
lines and manifest, and their JSON and CSV forms), build (making the
programs), run (running and checking them), rounds (the round loop, stop rule
and disturbed marks, standard library only, as on every fleet host), stats
(figures, intervals, verdicts and shifts of speed), machine (facts and
noise checks of this machine), history (the SQLite store of sessions), merge
(machines side by side), render (text and CSV), charts (gnuplot), html_page
(the page to share), checks (user errors found up front), fleet, engines
and host_runner (one comparison on many machines through Ansible or Slurm),
cli and commands/ (the command line, a module per command).
"""
