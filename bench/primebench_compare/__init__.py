"""Build primebench in several ways, run the builds round by round until their
medians are known well enough, and compare them with an uncertainty and a verdict.

Modules: model (the results: runs, machine, builds, sessions, a fleet host's
lines and manifest, the merged table and an upload, and their JSON and CSV
forms), build (making the programs), run (running and checking them, and their
SHA-256), rounds (the round loop, stop rule and disturbed marks, standard library
only, as on every fleet host), stats (figures, intervals, verdicts and shifts of
speed), changes (where a build's figure stepped over a machine's sessions),
machine (facts and noise checks of this machine), history (the store of
sessions, fleets and tokens: SQLite or PostgreSQL), merge (machines side by
side), render (text and CSV), charts (gnuplot), html_page (the page to share),
result_files (the files of a results folder, written in one place), checks (user
errors found up front), options (the options a session and a fleet share, and
their checks), console (the session's output streams), fleet, engines and
host_runner (one comparison on many machines through Ansible or Slurm), upload
(sessions sent to a results service), service (that service's API) and pages
(its pages), cli and commands/ (the command line, a module per command).
"""
