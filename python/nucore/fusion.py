"""Fusion: facts and lines to packets (sender), packets to facts (receiver).

Each :class:`FusionSender` and :class:`FusionReceiver` owns one fusion
context of the library: the templates and last values of the devices it has
seen. No other object in the process uses it. The library keeps contexts in
a process-wide table of 2,048 and drops one that has been idle for an hour
(or the least recently used, when all 2,048 are taken): a sender then starts
again with FULL packets, a receiver answers HEART and DIFF packets of the
templates it lost with :class:`UndecodablePacketError` until the device's
next FULL. A ``registry_root`` keeps the templates in files, so they survive
both the drop and a restart of the process.
"""

from __future__ import annotations

import itertools
import json
import os
import secrets
import struct
import tempfile
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any

from . import _lib
from ._handle import Handle, Unpicklable
from .codec import parse_header
from .compressor import Compressor, Vocabulary
from .errors import (CallError, ClosedError, CrcMismatchError, FactError, FactTypeError,
                     MalformedPacketError, NucoreError, RequestError, SendError,
                     UndecodablePacketError)
from .records import (BatchItem, Fact, FusionUpdate, PathText, Sensor, Text, apply_record,
                      receive_apply_record, seed_record)

_receive_dict = _lib.module_function("_receive_dict")
_SEND_FLOOR = 1 << 16
# A state's rebuilt line is not bounded by its input; applying a HEART or
# DIFF twice gives the same line, so a bigger answer is fetched again.
_STATE_RECEIVE_FLOOR = 1 << 20
_CRC_MISMATCH = "CRC16 mismatch"
_STRATEGIES = ("", "full", "full_packet")

# Bytes of a batch entry beyond its line: the entry length (4), the frame of
# one route (16), and the decimal address and ";" a FULL line carries (11).
_ENTRY_EXTRA = 31
#: Items send_batch takes from its iterator at a time (and holds at most).
BATCH_CHUNK = 512
# Records of one library call, at most (beyond the item that passes it).
_BATCH_BYTES = 1 << 20

_U32 = struct.Struct(">I")
_ITEM_HEAD = struct.Struct(">IBI")
_BATCH_HEAD = struct.Struct(">QQI")

# Context ids: a random base per process, then one more per object, so no two
# objects share a context and ids of other hosts of the library are unlikely
# to meet ours.
_ctx_ids = itertools.count(secrets.randbits(61) | (1 << 62))


def _writable_root(registry_root: PathText | None) -> str | None:
    """The absolute registry directory, created and tried for writing."""
    if registry_root is None:
        return None
    if not isinstance(registry_root, (str, os.PathLike)):
        raise FactTypeError("registry_root", "a path", registry_root)
    root = os.path.abspath(os.fspath(registry_root))
    os.makedirs(root, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=root, prefix=".nucore-probe-"):
        pass  # raises OSError naming the directory when it cannot be written
    return root


class _Context(Unpicklable):
    """A fusion context owned by one object, and its registry directory."""

    def __init__(self, registry_root: PathText | None) -> None:
        self._root = _writable_root(registry_root)
        self._ctx_id = next(_ctx_ids)
        self._closed = False

    @property
    def ctx_id(self) -> int:
        """The id of the library context this object owns."""
        return self._ctx_id

    @property
    def registry_root(self) -> str | None:
        return self._root

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Ends the use of the context; later calls raise ClosedError.

        The library has no call that drops a context: its memory goes when it
        has been idle for an hour. Registry files stay for a later object.
        """
        self._closed = True

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _live_ctx(self) -> int:
        if self._closed:
            raise ClosedError(f"{type(self).__name__} is closed")
        return self._ctx_id

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"ctx_id={self._ctx_id}"
        return f"<{type(self).__name__} {state}>"


class FusionSender(_Context):
    """Sends facts (or compact lines) of devices as FULL, HEART or DIFF packets.

    The first fact of a device's shape goes as a FULL packet that teaches the
    receiver a template; later ones as a DIFF of the changed values, or a
    16-byte HEART when nothing changed. registry_root, when given, keeps each
    device's templates in files there, so a restarted sender goes on where it
    stopped.
    """

    def __init__(self, *, registry_root: PathText | None = None) -> None:
        super().__init__(registry_root)
        self._root_field = (b"" if self._root is None else self._root.encode("utf-8"))

    # The place for a refresh policy: whether an item goes as a FULL packet
    # although its template is known, and what a sent packet tells it.
    def _wants_full(self, item: BatchItem) -> bool:
        return item.force_full

    def _sent(self, item: BatchItem, packet: bytes) -> None:
        pass

    def send(self, line: str, src_aid: int | None = None, strategy: str = "") -> bytes:
        """The packet to transmit for one compact line.

        src_aid defaults to the number before the line's first ";" (0 without
        one); strategy "full" (or "full_packet") forces a FULL packet.
        """
        ctx_id = self._live_ctx()
        if not isinstance(line, str):
            raise FactTypeError("line", "str", line)
        if src_aid is not None:
            _address("src_aid", src_aid)
        if not isinstance(strategy, str):
            raise FactTypeError("strategy", "str", strategy)
        if strategy.lower() not in _STRATEGIES:
            raise FactError("strategy", f"{strategy!r} is not one of {_STRATEGIES}")
        request = json.dumps({"ctx_id": ctx_id, "raw_input": line, "strategy": strategy,
                              "src_aid": src_aid, "registry_root": self._root},
                             ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        answer = _lib.call_counted(
            "bq_fusion_run_json_v1", request, len(request),
            capacity=max(_SEND_FLOOR, 2 * len(request) + 64), stateful=True,
            refused="the line's timestamp cannot be framed, or its device has used all 255 "
                    "template ids")
        if answer[:1] == b"{":  # packets start with a command byte, never "{"
            error = json.loads(answer).get("error")
            if error == "auto_decompose_failed":
                raise FactError("line", f"{line!r} is not a compact line")
            raise RequestError(str(error), "bq_fusion_run_json_v1")
        return answer

    def send_fact(self, compressor: Compressor, fact: Fact, src_aid: int, *,
                  force_full: bool = False) -> bytes:
        """The packet of one fact of device src_aid (FactError when refused)."""
        (result,) = self.send_batch(compressor, [BatchItem(src_aid, fact, force_full)])
        if isinstance(result, Exception):
            raise result
        return result

    def send_batch(self, compressor: Compressor,
                   items: Iterable[BatchItem]) -> Iterator[bytes | Exception]:
        """Sends many facts; yields, in item order, each item's packet or its error.

        Items are taken BATCH_CHUNK at a time and sent in one library call,
        so an endless iterator is sent in bounded memory. Packets come as the
        results are consumed: nothing is sent before iteration starts. An
        item that is refused yields its FactError or FactTypeError (field
        names start with "items[i]."), one the library produced no packet for
        a SendError; the others are sent all the same.
        """
        self._live_ctx()
        if not isinstance(compressor, Compressor):
            raise FactTypeError("compressor", "a Compressor", compressor)
        compressor.handle  # ClosedError now rather than at the first result
        if compressor.scale_exp != 4:
            raise FactError("scale_exp", f"receivers read values divided by 10**4, so a "
                            f"compressor of scale_exp {compressor.scale_exp} would change "
                            "every value; use scale_exp 4 to send")
        return self._batches(compressor, iter(items))

    def _batches(self, compressor: Compressor,
                 items: Iterator[BatchItem]) -> Iterator[bytes | Exception]:
        position = 0
        while True:
            chunk = list(itertools.islice(items, BATCH_CHUNK))
            if not chunk:
                return
            yield from self._send_chunk(compressor, chunk, position)
            position += len(chunk)

    def _send_chunk(self, compressor: Compressor, chunk: list[BatchItem],
                    position: int) -> list[bytes | Exception]:
        """Checks the items of a chunk and sends them, in calls of at most _BATCH_BYTES."""
        results: list[bytes | Exception | None] = [None] * len(chunk)
        parts: list[bytes] = []
        sent: list[int] = []
        size = bound = 0
        fact_record = compressor.fact_record
        item_head = _ITEM_HEAD.pack
        for index, item in enumerate(chunk):
            try:
                if item.__class__ is not BatchItem:
                    raise FactTypeError(f"items[{position + index}]", "a BatchItem", item)
                aid = item.src_aid
                if aid.__class__ is not int or not 0 <= aid <= 0xFFFFFFFF:
                    _address(f"items[{position + index}].src_aid", aid)
                if item.fact.__class__ is bytes:  # a FactRecord, passed on unchecked
                    record = item.fact
                    line_bound = len(compressor.compress(record).encode())
                else:
                    record, line_bound = fact_record(item.fact, f"items[{position + index}].")
            except (FactError, FactTypeError, CallError) as error:
                results[index] = error
                continue
            parts += (item_head(aid, 1 if self._wants_full(item) else 0, len(record)), record)
            size += len(record)
            bound += line_bound + _ENTRY_EXTRA
            sent.append(index)
            if size >= _BATCH_BYTES:
                self._send_records(compressor, chunk, position, parts, sent, bound, results)
                parts, sent, size, bound = [], [], 0, 0
        if sent:
            self._send_records(compressor, chunk, position, parts, sent, bound, results)
        return results  # type: ignore[return-value]

    def _send_records(self, compressor: Compressor, chunk: list[BatchItem], position: int,
                      parts: list[bytes], sent: list[int], bound: int,
                      results: list[bytes | Exception | None]) -> None:
        """One library call for the checked items sent; their packets go into results."""
        request = b"".join((_BATCH_HEAD.pack(compressor.handle, self._live_ctx(), len(sent)),
                            _U32.pack(len(self._root_field)), self._root_field, *parts))
        # The bound holds every answer, so the call is never repeated.
        answer = _lib.call_counted(
            "bq_pipeline_batch_v1", _lib.as_bytes_in(request), len(request),
            capacity=max(_SEND_FLOOR, 4 + bound), stateful=True,
            refused="the compressor is closed or no context could be had")
        view = memoryview(answer)
        pos = 4
        for index in sent:
            (size,) = _U32.unpack_from(answer, pos)
            pos += 4
            if size:
                packet = bytes(view[pos:pos + size])
                pos += size
                results[index] = packet
                self._sent(chunk[index], packet)
            else:
                results[index] = SendError(
                    chunk[index], f"items[{position + index}]: no packet (a malformed FactRecord, "
                    "or the device has used all 255 template ids)")


def _address(field: str, aid: object) -> int:
    if isinstance(aid, bool) or not isinstance(aid, int):
        raise FactTypeError(field, "an int", aid)
    if not 0 <= aid <= 0xFFFFFFFF:
        raise FactError(field, f"{aid} is not a device address from 0 to 4294967295")
    return aid


_ERRORS_WITHOUT_HEADER = ("Packet too short", "Incomplete Binary Header")


class FusionReceiver(_Context):
    """Turns received packets back into facts.

    A FULL packet teaches the receiver a device's template; HEART and DIFF
    packets of that template are then rebuilt from it. vocabulary (or the
    Compressor of the sender) maps codes back to names in receive_fact().
    Receiving a packet twice is harmless: it gives the same fact.
    """

    def __init__(self, *, registry_root: PathText | None = None,
                 vocabulary: Vocabulary | Compressor | None = None) -> None:
        if isinstance(vocabulary, Compressor):
            vocabulary = vocabulary.vocabulary
        if vocabulary is not None and not isinstance(vocabulary, Vocabulary):
            raise FactTypeError("vocabulary", "a Vocabulary or Compressor", vocabulary)
        super().__init__(registry_root)
        self.vocabulary = vocabulary or Vocabulary()
        root = "" if self._root is None else ',"registry_root":' + json.dumps(self._root)
        # The request is this prefix, the packet in Base64, and '"}'.
        self._prefix = ('{"ctx_id":%d%s,"packet_b64":"' % (self._ctx_id, root)).encode("utf-8")

    def receive(self, packet: bytes) -> dict[str, Any]:
        """The flat fact of a packet, with wire codes, and its header under "__packet_meta__".

        Keys: "id", "s", "t_raw", per sensor n "sn_id", "sn_s", "sn_u",
        "sn_v", and "geohash", "url", "msg" when sent. Raises
        UndecodablePacketError (CrcMismatchError for a damaged packet) naming
        the device and template, or MalformedPacketError.
        """
        if self._closed:
            raise ClosedError(f"{type(self).__name__} is closed")
        if packet.__class__ is not bytes:
            if not isinstance(packet, (bytes, bytearray, memoryview)):
                raise FactTypeError("packet", "bytes", packet)
            packet = bytes(packet)
        # One call gives the answer as a dict; the library's result never
        # meets a buffer that is too small, so nothing is lost or repeated.
        fact: dict[str, Any] | None = _receive_dict(self._prefix, packet, b'"}')
        if fact is None:
            raise CallError("bq_fusion_decompress_json_v1", "no context could be had")
        if "error" in fact:
            _raise_receive_error(fact, packet)
        return fact

    def receive_fact(self, packet: bytes) -> Fact:
        """The Fact of a packet, units and states mapped back to names.

        The timestamp is the packet's integer time (milliseconds when the
        sender's compressor has ts_to_ms).
        """
        return self.to_fact(self.receive(packet))

    def to_fact(self, answer: Mapping[str, Any]) -> Fact:
        """The Fact of a receive() answer, units and states mapped back to names."""
        state_name = self.vocabulary.state_name
        unit_name = self.vocabulary.unit_name
        sensors = []
        n = 1
        while f"s{n}_id" in answer:
            sensors.append(Sensor(answer[f"s{n}_id"], state_name(answer[f"s{n}_s"]),
                                  answer[f"s{n}_v"], unit_name(answer[f"s{n}_u"])))
            n += 1
        return Fact(answer["id"], state_name(answer["s"]), answer["t_raw"], tuple(sensors),
                    answer.get("geohash"), answer.get("url"), answer.get("msg"))

    def receive_many(self, packets: Iterable[bytes], *, facts: bool = False,
                     errors: str = "raise") -> Iterator[Any]:
        """receive() (or receive_fact() with facts=True) of each packet, in order.

        errors="raise" stops at the first undecodable packet; errors="yield"
        yields its NucoreError in its place and goes on.
        """
        if errors not in ("raise", "yield"):
            raise FactError("errors", f"{errors!r} is not 'raise' or 'yield'")
        one = self.receive_fact if facts else self.receive
        if errors == "raise":
            return map(one, packets)
        return self._receive_yielding(one, packets)

    @staticmethod
    def _receive_yielding(one: Any, packets: Iterable[bytes]) -> Iterator[Any]:
        for packet in packets:
            try:
                yield one(packet)
            except NucoreError as error:
                yield error


def _raise_receive_error(answer: dict[str, Any], packet: bytes) -> None:
    error = str(answer["error"])
    call = "bq_fusion_decompress_json_v1"
    if error == _CRC_MISMATCH:
        raise CrcMismatchError(error, answer.get("__packet_meta__", {}), call)
    if error in _ERRORS_WITHOUT_HEADER:
        raise MalformedPacketError(f"{error} ({len(packet)} bytes)", call)
    try:
        header = parse_header(packet)
    except CallError:
        raise MalformedPacketError(error, call) from None
    if error == "fusion_receive_apply_failed":
        error = ("no template to rebuild this packet from (its FULL was not received here, "
                 "or the context was dropped)")
    elif error == "unknown_command":
        error = f"unknown command {header['cmd']}"
    raise UndecodablePacketError(error, header, call)


class FusionState(Handle):
    """A handle-held fusion context fed with decomposed lines and packet bodies.

    It never expires and never touches registry files. A receiving state
    learns templates only through seed().
    """

    def __init__(self, *, buffer_size: int = _STATE_RECEIVE_FLOOR) -> None:
        handle = _lib.function("bq_fusion_state_create_v1")()
        if handle == 0:
            raise CallError("bq_fusion_state_create_v1", "no state could be created")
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
                                   capacity=max(_SEND_FLOOR, len(record) + 64), stateful=True,
                                   refused="the decomposed line was refused (no '{TS}' in the "
                                           "signature, or more values than placeholders)")
        return FusionUpdate.from_record(answer)

    def receive_apply(self, aid: int, cmd: int, tid: int, ts_text: Text, body: bytes) -> bytes:
        """The line rebuilt from a HEART (127) or DIFF (170) body of a seeded template."""
        record = receive_apply_record(aid, cmd, tid, ts_text, body)
        return _lib.call_counted("bq_fusion_state_receive_apply_v1", self.handle,
                                 _lib.as_bytes_in(record), len(record),
                                 capacity=max(self.buffer_size, 2 * len(record) + 64),
                                 stateful=False,
                                 refused="no such template of the device, a command other "
                                         "than HEART or DIFF, or a malformed body")
