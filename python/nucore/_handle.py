"""Ownership of one library handle: freed exactly once, by close() or by the finalizer."""

from __future__ import annotations

import weakref
from typing import Any, Callable

from .errors import ClosedError


class Unpicklable:
    """Objects holding library state: a copy in another process would be dead."""

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise TypeError(f"{type(self).__name__} holds library state and cannot be pickled "
                        "or copied; create a new one where it is needed")


class Handle(Unpicklable):
    """A library handle freed by ``close()``, by ``with``, or when collected."""

    def _own(self, handle: int, free: Callable[[int], Any]) -> None:
        self._handle = handle
        # The finalizer runs at most once: close() calls it, and once it has
        # run the garbage collector and interpreter exit leave it alone.
        self._finalizer = weakref.finalize(self, free, handle)

    @property
    def handle(self) -> int:
        """The library's 64-bit handle; ClosedError once closed."""
        if not self._finalizer.alive:
            raise ClosedError(f"{type(self).__name__} is closed")
        return self._handle

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def close(self) -> None:
        """Frees the handle now; later calls do nothing."""
        self._finalizer()

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle={self._handle}"
        return f"<{type(self).__name__} {state}>"
