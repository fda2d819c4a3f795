"""The library file, its 29 exports and the count-rule call helper.

The file is the package's own copy (``nucore/brenvolquist_nucore.abi3.so``,
put there when the package is built) or, in a build tree, the one on the
path as ``brenvolquist_nucore``. The file opened here is the one the import
loaded, so the handles and contexts seen through ctypes are the module's.
"""

from __future__ import annotations

import ctypes
import threading
from ctypes import (POINTER, c_char, c_char_p, c_int32, c_int64, c_size_t, c_uint8, c_uint16,
                    c_uint64)
from typing import Any, Callable

try:
    from . import brenvolquist_nucore as _module  # type: ignore[attr-defined]
except ImportError:
    import brenvolquist_nucore as _module  # a build tree on PYTHONPATH

from .errors import BufferTooSmallError, CallError, UnavailableError

LIBRARY_PATH: str = _module.__file__
_dll = ctypes.CDLL(LIBRARY_PATH)

# Pointer kinds of the C interface. Inputs are never modified by the library.
_text_in = c_char_p  # const char *
_bytes_in = POINTER(c_uint8)  # const uint8_t *
_text_out = POINTER(c_char)  # char *
_bytes_out = POINTER(c_uint8)  # uint8_t *
_placeholder = [c_char_p, c_size_t, _text_out, c_size_t]

# name: (restype, argtypes), in the order of the public header.
SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "bq_nucore_version": (c_int32, [_text_out, c_size_t]),
    "bq_standardize_json_v1": (c_int32, _placeholder),
    "bq_handshake_negotiate_v1": (c_int32, _placeholder),
    "bq_node_dispatch_json_v1": (c_int32, _placeholder),
    "bq_node_ensure_id_json_v1": (c_int32, _placeholder),
    "bq_node_transmit_json_v1": (c_int32, _placeholder),
    "bq_transporter_listen_v1": (c_int32, _placeholder),
    "bq_transporter_send_v1": (c_int32, _placeholder),
    "bq_b62_encode_i64": (c_int32, [c_int64, _text_out, c_size_t]),
    "bq_b62_decode_i64": (c_int64, [c_char_p, POINTER(c_int32)]),
    "bq_crc8": (c_uint8, [_bytes_in, c_size_t, c_uint8, c_uint8]),
    "bq_crc16_ccitt_pub": (c_uint16, [_bytes_in, c_size_t, c_uint16, c_uint16]),
    "bq_compressor_create_v1": (c_uint64, [_bytes_in, c_size_t]),
    "bq_compressor_free_v1": (c_int32, [c_uint64]),
    "bq_compress_fact_v1": (c_int32, [c_uint64, _bytes_in, c_size_t, _text_out, c_size_t]),
    "bq_auto_decompose_input": (c_int32, [_text_in, c_size_t, _bytes_out, c_size_t]),
    "bq_parse_header_min": (c_int32, [_bytes_in, c_size_t, POINTER(c_uint64), c_size_t]),
    "bq_cmd_is_data": (c_int32, [c_uint8]),
    "bq_cmd_normalize_data": (c_uint8, [c_uint8]),
    "bq_cmd_secure_variant": (c_uint8, [c_uint8]),
    "bq_fusion_run_json_v1": (c_int32, [_text_in, c_size_t, _bytes_out, c_size_t]),
    "bq_fusion_relay_json_v1": (c_int32, [_text_in, c_size_t, _bytes_out, c_size_t]),
    "bq_fusion_decompress_json_v1": (c_int32, [_text_in, c_size_t, _text_out, c_size_t]),
    "bq_fusion_state_create_v1": (c_uint64, []),
    "bq_fusion_state_free_v1": (c_int32, [c_uint64]),
    "bq_fusion_state_seed_v1": (c_int32, [c_uint64, _bytes_in, c_size_t]),
    "bq_fusion_state_apply_v1": (c_int32, [c_uint64, _bytes_in, c_size_t, _bytes_out, c_size_t]),
    "bq_fusion_state_receive_apply_v1":
        (c_int32, [c_uint64, _bytes_in, c_size_t, _bytes_out, c_size_t]),
    "bq_pipeline_batch_v1": (c_int32, [_bytes_in, c_size_t, _bytes_out, c_size_t]),
}


def _missing(name: str) -> Callable[..., Any]:
    def call(*_args: Any) -> Any:
        raise UnavailableError(f"{name} is not exported by {LIBRARY_PATH}")

    call.__name__ = name
    return call


def _declare() -> dict[str, Any]:
    functions: dict[str, Any] = {}
    for name, (restype, argtypes) in SIGNATURES.items():
        try:
            fn = getattr(_dll, name)
        except AttributeError:
            functions[name] = _missing(name)
            ABSENT.add(name)
            continue
        fn.restype = restype
        fn.argtypes = argtypes
        functions[name] = fn
    return functions


ABSENT: set[str] = set()
_functions = _declare()


def module_function(name: str) -> Any:
    """A function of the Python module in the library file."""
    fn = getattr(_module, name, None)
    return fn if fn is not None else _missing(name)


def function(name: str) -> Any:
    """The declared ctypes function of an export (a raising stub if absent)."""
    return _functions[name]


def as_bytes_in(data: bytes) -> Any:
    """A ``const uint8_t *`` to the bytes of data (no copy for bytes)."""
    if not isinstance(data, bytes):
        data = bytes(data)
    return ctypes.cast(data, _bytes_in)


# Result buffers are reused per thread: a state-changing call gets a generous
# buffer up front, and reuse keeps that from costing an allocation per call.
_scratch_local = threading.local()
_SCRATCH_KEEP = 1 << 22


def _scratch(element: Any, size: int) -> Any:
    cache: dict[Any, Any] | None = getattr(_scratch_local, "buffers", None)
    if cache is None:
        cache = _scratch_local.buffers = {}
    buffer = cache.get(element)
    if buffer is None or len(buffer) < size:
        buffer = (element * max(size, 1))()
        if size <= _SCRATCH_KEEP:
            cache[element] = buffer
    return buffer


def call_counted(name: str, *args: Any, capacity: int, stateful: bool,
                 refused: str = "returned 0 (unusable arguments or failure)") -> bytes:
    """Call a count-returning export whose last two arguments are (out, capacity).

    A call that answers -n is repeated once with n bytes, unless it is
    stateful (repeating it would apply its input twice): then -n raises
    :class:`BufferTooSmallError`, so such callers pass a capacity that holds
    any result. A result of 0 raises :class:`CallError` with refused.
    """
    fn = function(name)
    element = SIGNATURES[name][1][-2]._type_
    buffer = _scratch(element, capacity)
    count = fn(*args, buffer, len(buffer))
    if count < 0 and not stateful:
        buffer = _scratch(element, -count)
        count = fn(*args, buffer, len(buffer))
    if count > 0:
        return ctypes.string_at(buffer, count)
    if count == 0:
        raise CallError(name, refused)
    if stateful:
        raise BufferTooSmallError(name, -count, len(buffer))
    raise CallError(name, f"asked for {-count} bytes twice")
