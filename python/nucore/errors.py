"""Exceptions raised by the nucore package.

Every failure of the library reaches Python as a :class:`NucoreError`:

- :class:`CallError`: a call answered 0 (unusable arguments, unknown handle,
  malformed record, a packet that cannot be framed, ...);
- :class:`RequestError`: a JSON call answered an ``{"error": ...}`` object;
  ``str(exc)`` is the library's error text, e.g. ``"invalid_json"``;
- :class:`CrcMismatchError`: a received packet failed its CRC-16 check; the
  header read from it is in ``exc.header``;
- :class:`BufferTooSmallError`: a state-changing call needed a bigger result
  buffer than was offered; its work is done and is not repeated;
- :class:`ClosedError`: a handle object was used after ``close()``;
- :class:`DecodeError`: a text was not accepted by a decoder (also a ``ValueError``);
- :class:`UnavailableError`: the loaded library lacks the export that was called.
"""

from __future__ import annotations

from typing import Any


class NucoreError(Exception):
    """Base class of every error raised by this package."""


class CallError(NucoreError):
    """A library call returned 0: it refused its arguments or failed."""

    def __init__(self, call: str, detail: str = "") -> None:
        self.call = call
        message = f"{call} failed"
        super().__init__(f"{message}: {detail}" if detail else message)


class RequestError(NucoreError):
    """A JSON call answered with an error object; ``str(exc)`` is its text."""

    def __init__(self, error: str, call: str = "") -> None:
        self.error = error
        self.call = call
        super().__init__(error)


class CrcMismatchError(RequestError):
    """A received packet's CRC-16 did not match; nothing was decoded or stored."""

    def __init__(self, error: str, header: dict[str, Any], call: str = "") -> None:
        self.header = header
        super().__init__(error, call)


class BufferTooSmallError(NucoreError):
    """A state-changing call produced a result larger than the buffer offered.

    The call's effect on templates, stored values and registry files has
    already happened; calling again would apply the input a second time.
    """

    def __init__(self, call: str, needed: int, offered: int) -> None:
        self.call = call
        self.needed = needed
        self.offered = offered
        super().__init__(
            f"{call} needed {needed} bytes but {offered} were offered; "
            "its state change already happened and is not repeated")


class ClosedError(NucoreError):
    """A compressor or fusion state was used after it was closed."""


class DecodeError(NucoreError, ValueError):
    """A text was rejected by a decoder."""


class UnavailableError(NucoreError):
    """The loaded library does not export the function that was called."""
