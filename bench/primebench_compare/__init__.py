"""Build primebench in several ways, run the builds round by round until their
medians are known well enough, and compare them with an uncertainty and a verdict;
keep every session, and compare machines.

A package per concern (docs/companion.md): commands/ (a module per command, with
cli and checks beside it), session/ (what a session does; its runner, rounds,
runs, machine facts and signals are standard library only, as on every fleet
host), model/ (the documents and their JSON and CSV forms), figures/ (what is
worked out from runs), report/ (text, page, charts, result files), store/ (the
history), fleet/ (many machines) and web/ (the results service, its pages, and
the upload to it).
"""
