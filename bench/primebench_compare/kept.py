"""Kept: values made once per key and kept, the oldest let go past a bound,
shared by the threads of the results service (the store's parsed sessions,
the pages' rows). Standard library only."""

from __future__ import annotations

import threading
from typing import Callable, Generic, Iterable, TypeVar

K = TypeVar("K")
V = TypeVar("V")


class Kept(Generic[K, V]):
    """The lock keeps evictions and fills whole; a value is made outside it, so
    two threads may make the same one, and both get it right."""

    def __init__(self, kept: int) -> None:
        self.kept = kept
        self.values: dict[K, V] = {}
        self.lock = threading.Lock()

    def found(self, keys: Iterable[K]) -> dict[K, V]:
        """The values kept of these keys."""
        with self.lock:
            return {key: self.values[key] for key in keys if key in self.values}

    def keep(self, key: K, value: V) -> V:
        with self.lock:
            while len(self.values) >= self.kept:
                self.values.pop(next(iter(self.values)))
            self.values[key] = value
        return value

    def get(self, key: K, make: Callable[[], V]) -> V:
        for value in self.found([key]).values():
            return value
        return self.keep(key, make())
