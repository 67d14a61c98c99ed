"""Free loopback addresses and ports for the fleet fixtures, picked at random
and checked by binding them, so that two test runs on one machine never meet.

Usage: free_loopback.py ssh     -> ADDRESS_A ADDRESS_B PORT (the port free on both)
       free_loopback.py slurm   -> four ports free on 127.0.0.1"""

from __future__ import annotations

import random
import socket
import sys

# Below Linux's ephemeral range, so that no outgoing connection takes one meanwhile.
PORTS = range(20000, 32000)


def free(address: str, port: int) -> bool:
    with socket.socket() as probe:
        try:
            probe.bind((address, port))
        except OSError:
            return False
    return True


def pick(addresses: list[str], count: int) -> list[int]:
    ports: list[int] = []
    while len(ports) < count:
        port = random.choice(PORTS)
        if port not in ports and all(free(address, port) for address in addresses):
            ports.append(port)
    return ports


def main(kind: str) -> str:
    if kind == "ssh":
        addresses = [f"127.{random.randrange(1, 255)}.{random.randrange(256)}."
                     f"{random.randrange(1, 255)}" for _ in range(2)]
        while addresses[0] == addresses[1]:
            addresses[1] = f"127.{random.randrange(1, 255)}.{random.randrange(256)}.2"
        return " ".join(addresses + [str(pick(addresses, 1)[0])])
    return " ".join(str(port) for port in pick(["127.0.0.1"], 4))


if __name__ == "__main__":
    print(main(sys.argv[1]))
