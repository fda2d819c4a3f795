"""Fusion: lines to packets (sender), packets to facts (receiver), handle-held states."""

from __future__ import annotations

import base64
import json
import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from . import _lib
from ._handle import Handle
from .compressor import Compressor
from .errors import CallError, CrcMismatchError, RequestError
from .records import (BatchItem, FusionUpdate, PathText, Text, apply_record, build_batch_request,
                      check_uint, parse_batch_result, receive_apply_record, seed_record)

# Fusion calls change templates and stored values before they deliver, so a
# result that does not fit cannot be fetched again. Their first buffer is
# sized to hold any result the input can produce; receiving calls rebuild
# lines from stored templates, which the request alone does not bound.
_SEND_FLOOR = 1 << 16
_RECEIVE_FLOOR = 1 << 20
_CRC_MISMATCH = "CRC16 mismatch"


def _root(registry_root: PathText | None) -> str | None:
    return None if registry_root is None else os.fspath(registry_root)


def _json_request(members: dict[str, Any]) -> bytes:
    return json.dumps(members, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def _raise_error_answer(answer: dict[str, Any], call: str) -> None:
    error = answer.get("error")
    if error is None:
        return
    if error == _CRC_MISMATCH:
        raise CrcMismatchError(error, answer.get("__packet_meta__", {}), call)
    raise RequestError(str(error), call)


class FusionSender:
    """Sends compact lines of devices as FULL, HEART or DIFF packets.

    ctx_id names the library's fusion context (0 and 1 are the same one);
    registry_root, when given, keeps each device's templates in files there.
    """

    def __init__(self, ctx_id: int = 0, registry_root: PathText | None = None) -> None:
        self.ctx_id = check_uint("ctx_id", ctx_id, 64)
        self.registry_root = _root(registry_root)

    def send(self, line: str, src_aid: int | None = None, strategy: str = "") -> bytes:
        """The packet to transmit for one compact line.

        src_aid defaults to the number before the line's first ";" (0 without
        one); strategy "full" or "full_packet" forces a FULL packet.
        """
        request = _json_request({"ctx_id": self.ctx_id, "raw_input": line, "strategy": strategy,
                                 "src_aid": src_aid, "registry_root": self.registry_root})
        call = "bq_fusion_run_json_v1"
        answer = _lib.call_counted(call, request, len(request),
                                   capacity=max(_SEND_FLOOR, 2 * len(request) + 64),
                                   stateful=True)
        if answer[:1] == b"{":  # packets start with a command byte, never "{"
            _raise_error_answer(json.loads(answer), call)
        return answer

    def send_batch(self, compressor: Compressor, items: Iterable[BatchItem]) -> list[bytes | None]:
        """Compresses and sends many facts at once; None where an item gave no packet."""
        items = list(items)
        request = build_batch_request(compressor, self.ctx_id, items, self.registry_root)
        # Per entry: its length, the 16 frame bytes, the decimal aid and ";", the line.
        bound = 4 + sum(31 + compressor.line_bound(item.fact) for item in items)
        result = _lib.call_counted("bq_pipeline_batch_v1", _lib.as_bytes_in(request),
                                   len(request), capacity=max(_SEND_FLOOR, bound),
                                   stateful=True)
        return parse_batch_result(result)


class FusionReceiver:
    """Turns received packets back into fact objects.

    A FULL packet teaches the receiver a template; HEART and DIFF packets of
    that template are then rebuilt from it. buffer_size is the least result
    size prepared for (the result is not fetched twice).
    """

    def __init__(self, ctx_id: int = 0, registry_root: PathText | None = None, *,
                 buffer_size: int = _RECEIVE_FLOOR) -> None:
        self.ctx_id = check_uint("ctx_id", ctx_id, 64)
        self.registry_root = _root(registry_root)
        self.buffer_size = buffer_size

    def receive(self, packet: bytes) -> dict[str, Any]:
        """The fact of a packet, with its header under "__packet_meta__".

        Raises CrcMismatchError (header in .header) for a damaged packet and
        RequestError with the library's text for other refusals.
        """
        request = _json_request({"ctx_id": self.ctx_id,
                                 "packet_b64": base64.b64encode(packet).decode("ascii"),
                                 "registry_root": self.registry_root})
        call = "bq_fusion_decompress_json_v1"
        answer = json.loads(_lib.call_counted(call, request, len(request),
                                              capacity=max(self.buffer_size, 16 * len(request)),
                                              stateful=True))
        _raise_error_answer(answer, call)
        return answer


class FusionState(Handle):
    """A handle-held fusion context fed with decomposed lines and packet bodies.

    It never expires and never touches registry files. A receiving state
    learns templates only through seed().
    """

    def __init__(self, *, buffer_size: int = _RECEIVE_FLOOR) -> None:
        handle = _lib.function("bq_fusion_state_create_v1")()
        if handle == 0:
            raise CallError("bq_fusion_state_create_v1")
        self._own(handle, _lib.function("bq_fusion_state_free_v1"))
        self.buffer_size = buffer_size

    def seed(self, aid: int, templates: Mapping[int, tuple[Text, Sequence[Text]]]) -> None:
        """Replaces device aid's templates with {tid: (signature, last values)}."""
        record = seed_record(aid, templates)
        if _lib.function("bq_fusion_state_seed_v1")(self.handle, _lib.as_bytes_in(record),
                                                     len(record)) != 1:
            raise CallError("bq_fusion_state_seed_v1", "seed record refused")

    def apply(self, aid: int, sig: Text, vals: Sequence[Text], force: bool = False) -> FusionUpdate:
        """Encodes one decomposed line of device aid (as decompose() gives it)."""
        record = apply_record(aid, sig, vals, force)
        answer = _lib.call_counted("bq_fusion_state_apply_v1", self.handle,
                                   _lib.as_bytes_in(record), len(record),
                                   capacity=max(_SEND_FLOOR, len(record) + 64), stateful=True)
        return FusionUpdate.from_record(answer)

    def receive_apply(self, aid: int, cmd: int, tid: int, ts_text: Text, body: bytes) -> bytes:
        """The line rebuilt from a HEART (127) or DIFF (170) body of a seeded template."""
        record = receive_apply_record(aid, cmd, tid, ts_text, body)
        return _lib.call_counted("bq_fusion_state_receive_apply_v1", self.handle,
                                 _lib.as_bytes_in(record), len(record),
                                 capacity=max(self.buffer_size, 2 * len(record) + 64),
                                 stateful=True)
