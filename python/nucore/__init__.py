"""Python host of the brenvolquist_nucore sensor-data core (ctypes, no dependencies).

Quick start::

    import nucore
    comp = nucore.Compressor(units={"celsius": "C"}, states={"ok": "K"})
    fact = nucore.Fact("node7", "ok", 1700000000.0,
                       [nucore.Sensor("t1", "ok", 21.5, "celsius")])
    line = comp.compress(fact)               # 'node7.K.AABlU_EA|t1>K.C:TVK|'
    sender, receiver = nucore.FusionSender(ctx_id=1), nucore.FusionReceiver(ctx_id=2)
    packet = sender.send(line, src_aid=7)    # FULL first, then HEART or DIFF
    received = receiver.receive(packet)      # {'id': 'node7', 's1_v': 21.5, ...}
    ts_text, sig, vals = nucore.decompose(line)

Library failures raise nucore.NucoreError subclasses carrying the library's text.
"""

from .codec import (CMD_DIFF, CMD_DIFF_SECURE, CMD_FULL, CMD_FULL_SECURE, CMD_HEART,
                    CMD_HEART_SECURE, b62_decode, b62_encode, cmd_is_data, cmd_normalize,
                    cmd_secure_variant, crc8, crc16, decompose, parse_header, version)
from .compressor import Compressor
from .errors import (BufferTooSmallError, CallError, ClosedError, CrcMismatchError, DecodeError,
                     NucoreError, RequestError, UnavailableError)
from .fusion import FusionReceiver, FusionSender, FusionState
from .records import (FLAG_FULL, FLAG_NEW_TEMPLATE, FLAG_VALUES_STORED, BatchItem, Fact,
                      FusionUpdate, Sensor, build_batch_request, parse_batch_result)

__all__ = [
    "BatchItem", "BufferTooSmallError", "CMD_DIFF", "CMD_DIFF_SECURE", "CMD_FULL",
    "CMD_FULL_SECURE", "CMD_HEART", "CMD_HEART_SECURE", "CallError", "ClosedError",
    "Compressor", "CrcMismatchError", "DecodeError", "FLAG_FULL", "FLAG_NEW_TEMPLATE",
    "FLAG_VALUES_STORED", "Fact", "FusionReceiver", "FusionSender", "FusionState",
    "FusionUpdate", "NucoreError", "RequestError", "Sensor", "UnavailableError", "b62_decode",
    "b62_encode", "build_batch_request", "cmd_is_data", "cmd_normalize", "cmd_secure_variant",
    "crc16", "crc8", "decompose", "parse_header", "parse_batch_result", "version",
]
