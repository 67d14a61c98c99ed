"""Build primebench in several ways, run the builds round by round until their
medians are known well enough, and compare them with an uncertainty and a verdict;
keep every session, and compare machines.

A package per concern, each a layer that imports only those below it
(docs/companion.md): checks, interpreter and kept at the bottom; model/ (the
documents, their JSON and CSV forms, the options' rules); session/ (what a
session does; its runner, rounds, runs, machine facts and signals are
standard library only, as on every fleet host); figures/ (what is worked out
from runs); report/ (text, page, charts, result files); store/ (the history);
fleet/ (many machines); web/ (the results service, its pages, and the upload
to it); commands/ (a module per command); cli on top.
"""
