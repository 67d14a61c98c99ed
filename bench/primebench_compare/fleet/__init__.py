"""One comparison on many machines: the controller (settings, shipping, each
host's session into the store), the engines (Ansible, Slurm) that reach the
hosts, and host, the entry each host runs with the standard library alone."""
