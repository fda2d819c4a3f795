"""Exceptions raised by the nucore package.

Every failure of the library reaches Python as a :class:`NucoreError`:

- :class:`FactError` (also a ``ValueError``): a fact, or an argument, that
  would not come back as given; ``exc.field`` names the field
  (``"sensors[2].unit"``), ``exc.reason`` says why;
- :class:`FactTypeError` (also a ``TypeError``): a field of the wrong type;
- :class:`UndecodablePacketError`: a received packet that cannot be turned
  into a fact; ``exc.device`` and ``exc.template`` name the sending device's
  address and the template id, so a service can count and alert;
  :class:`CrcMismatchError` is the case of a damaged packet;
- :class:`MalformedPacketError`: bytes too short to be a packet (no device
  known);
- :class:`SendError`: a batch item for which the library produced no packet;
- :class:`FramingError`: a packet stream that ends inside a frame or holds an
  impossible length;
- :class:`CallError`: a library call refused its arguments; ``exc.call``
  names it;
- :class:`RequestError`: a JSON call answered an ``{"error": ...}`` object;
- :class:`ClosedError`: an object was used after ``close()``;
- :class:`DecodeError` (also a ``ValueError``): a text a decoder refused;
- :class:`UnavailableError`: the loaded library lacks the export called.
"""

from __future__ import annotations

from typing import Any


class NucoreError(Exception):
    """Base class of every error raised by this package."""


class FactError(NucoreError, ValueError):
    """A value that would not come back as given; ``field`` names it."""

    def __init__(self, field: str, reason: str) -> None:
        self.field = field
        self.reason = reason
        super().__init__(f"{field}: {reason}")


class FactTypeError(NucoreError, TypeError):
    """A field of the wrong type; ``field`` names it."""

    def __init__(self, field: str, expected: str, value: object) -> None:
        self.field = field
        self.reason = f"must be {expected}, not {type(value).__name__}"
        super().__init__(f"{field}: {self.reason}")


class CallError(NucoreError):
    """A library call refused its arguments or failed."""

    def __init__(self, call: str, detail: str = "") -> None:
        self.call = call
        message = f"{call} failed"
        super().__init__(f"{message}: {detail}" if detail else message)


class SendError(NucoreError):
    """The library produced no packet for a batch item; ``item`` is the item."""

    def __init__(self, item: object, detail: str) -> None:
        self.item = item
        super().__init__(detail)


class RequestError(NucoreError):
    """A JSON call answered with an error object; ``str(exc)`` is its text."""

    def __init__(self, error: str, call: str = "") -> None:
        self.error = error
        self.call = call
        super().__init__(error)


class MalformedPacketError(RequestError):
    """Bytes too short, or with a header too short, to be a packet."""


class UndecodablePacketError(RequestError):
    """A packet that cannot be turned into a fact.

    ``device`` is the sender's device address, ``template`` the template id
    and ``header`` the whole header (see :func:`nucore.parse_header`). The
    usual cause is a HEART or DIFF of a template this receiver has not
    learned (its FULL was lost, or the receiver's context was dropped).
    """

    def __init__(self, error: str, header: dict[str, Any], call: str = "") -> None:
        self.header = header
        self.device: int = header.get("source_aid", 0)
        self.template: int = header.get("tid", 0)
        super().__init__(f"{error} (device {self.device}, template {self.template})", call)


class CrcMismatchError(UndecodablePacketError):
    """A packet whose CRC-16 did not match; nothing was decoded or stored."""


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


class FramingError(NucoreError):
    """A packet stream ended inside a frame or announced an impossible length."""


class ClosedError(NucoreError):
    """An object was used after it was closed."""


class DecodeError(NucoreError, ValueError):
    """A text was rejected by a decoder."""


class UnavailableError(NucoreError):
    """The loaded library does not export the function that was called."""
