"""Everything a session does, from its first build to its last run: the builds,
the runs and rounds, the machine's facts, the stop signals, the terminal, and
the runner that holds them together and tells its lines to whoever keeps them.
All but console use the standard library alone: a fleet ships them to every
host."""
