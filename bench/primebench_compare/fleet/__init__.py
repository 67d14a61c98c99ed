"""One comparison on many machines: the controller (shipping, each host's
session into the store), a fleet's settings as the store keeps them, the
engines (one module each behind engines/base.Engine: Ansible, Slurm) that
reach the hosts, and host, the entry each host runs with the standard library
alone."""
