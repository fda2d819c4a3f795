/*
 * brenvolquist_nucore: native core of a compact sensor-data transport.
 *
 * A host hands over sensor facts; the library turns each fact into a short
 * compact text line, fuses successive lines of a device against per-device
 * templates into tiny framed binary packets (FULL, HEART or DIFF), and on the
 * receiving side checks packets, rebuilds the lines and answers flat JSON facts.
 *
 * Calling conventions shared by every export
 * ------------------------------------------
 * - Inputs are (pointer, length) pairs; they are never modified or retained.
 * - Outputs go into a caller-owned (pointer, capacity) buffer.
 * - The "count rule": a count result n > 0 means n bytes were written at the
 *   start of the buffer; -n means the result is n bytes long but the buffer was
 *   null or too small, so nothing was written (pass a null buffer to learn the
 *   size); 0 means unusable arguments or a failure without an error text.
 *   Results longer than 0x7FFFFFFF bytes give 0. Bytes beyond n are untouched.
 * - Calls that change library state (fusion, batch) have already done their
 *   work when they return -n: retrying with a larger buffer repeats the work.
 * - JSON-taking calls report request-level failures with the fixed JSON texts
 *   below (BQ_ERR_*), delivered under the same count rule.
 * - Handles are 64-bit; 0 is never a valid handle.
 * - Every export may be called from any thread at any time, also while the
 *   calling thread ends (from a pthread key or thread_local destructor) and
 *   while the process exits (from an atexit handler or a static destructor).
 *   Nothing is ever thrown across this interface; exhausted memory ends the
 *   process.
 * - brenvolquist_nucore_records.h builds the binary records from typed C
 *   structs, refuses every field that would not come back as sent, reads the
 *   batch result and gives safe upper bounds of output sizes.
 * - The header compiles as C89, C99, C11, C++98 and C++11 and later.
 *
 * Fusion contexts (ctx_id)
 * ------------------------
 * - The JSON fusion calls and the batch call name a fusion context by a
 *   64-bit ctx_id. A context holds the templates and last values of every
 *   device it has met. ctx_id 0 is the same context as ctx_id 1.
 * - At most 2,048 contexts are held. Creating one more drops the least
 *   recently used context (the one whose last call lies furthest back)
 *   without notice; a sender's dropped context starts again with FULL
 *   packets, a receiver's no longer decodes DIFF and HEART packets until the
 *   next FULL of each template. A registry_root keeps templates on disk so
 *   that a dropped context is reloaded from its files.
 * - A context not used for 3,600 seconds (wall clock, whole seconds) is
 *   dropped the same way when the table is next looked at.
 * - Sender and receiver need contexts of their own when they share a
 *   process: a FULL packet received into the sender's context replaces its
 *   templates.
 * - Fusion state handles (bq_fusion_state_create_v1, first handle 1000000)
 *   are separate contexts: they are never reached through a ctx_id, never
 *   dropped by age or count, and live until bq_fusion_state_free_v1.
 *
 * Values and timestamps on the wire
 * ---------------------------------
 * - A compressor writes values scaled by 10^scale_exp and rounded to a
 *   whole number; a receiver always divides by 10^4, whatever the sender's
 *   scale. Only scale_exp 4 gives values back as sent: with scale_exp 2,
 *   21.5 comes back as 0.215; with 6, as 2150.
 * - Values whose scaled integer leaves the 64-bit range are clamped; NaN
 *   and infinities travel as 0. Timestamps are cut to whole numbers;
 *   negative ones become 0, and only the low 48 bits travel.
 * - Units and states travel as their codes; a raw text equal to a code
 *   cannot be told from it. bq_fact_check (records header) refuses every
 *   such fact with the field it names.
 *
 * Limits
 * ------
 * - A compact line is at most 65536 bytes (address prefix included) and has
 *   at most 4096 sensor segments; real facts are a few hundred bytes with a
 *   handful of sensors. A line past either limit is refused where it enters,
 *   with the failure result of a text that is no compact line, and changes
 *   nothing: bq_auto_decompose_input gives 0, the fusion run calls
 *   BQ_ERR_AUTO_DECOMPOSE_FAILED; a FULL that carries one, and a HEART or DIFF
 *   whose rebuilt line would pass 65536 bytes, BQ_ERR_RECEIVE_APPLY_FAILED.
 *   So one receive answer is at most about 0.6 MiB, whatever came before.
 * - A registry file is at most 1 MiB (1048576 bytes). A larger one is not
 *   read (its device starts empty, as without a file); a device whose file
 *   would be larger is not written, and its old file is removed so no older
 *   state is read back. A file that holds nothing usable is read again only
 *   once it has changed.
 * - Memory grows with what the contexts hold: about 250 bytes per device and
 *   template beyond the template's signature and values (a 4-sensor template:
 *   75 bytes of them). Nothing bounds the devices and templates of one
 *   context; at most 2048 contexts are kept, and one idle for an hour goes.
 *
 * Trust
 * -----
 * - The library authenticates no sender. Anyone who can deliver a packet to a
 *   receiver can replace any device's templates and values, and a FULL that
 *   claims a sender's own address, received in a context that sender also
 *   sends from, changes that sender's next DIFFs. A receiver facing untrusted
 *   senders must authenticate them in its transport.
 * - One context shared by both directions (the default ctx_id of both
 *   requests) is for tests; a gateway gives its sending and receiving sides
 *   contexts of their own.
 * - Registry files and their directories are created with permission bits
 *   0666 and 0777 before the caller's umask; they are as private as that
 *   umask and the root's own permissions make them. Below the root no
 *   symbolic link is followed (the root itself is the caller's choice);
 *   temporary names carry 64 random bits, and a temporary file left by a
 *   killed save is removed by a later save into its directory.
 */
#ifndef BRENVOLQUIST_NUCORE_H
#define BRENVOLQUIST_NUCORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus) && __cplusplus >= 201103L
#define BQ_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define BQ_NOEXCEPT throw()
#else
#define BQ_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BQ_API __attribute__((visibility("default")))
#define BQ_NODISCARD __attribute__((warn_unused_result))
#else
#define BQ_API
#define BQ_NODISCARD
#endif

#define BQ_VERSION_MAJOR 0
#define BQ_VERSION_MINOR 1
#define BQ_VERSION_PATCH 0
#define BQ_VERSION_TEXT "brenvolquist_nucore/0.1.0"

/* Fixed JSON error texts (no terminating NUL is ever written). */
#define BQ_ERR_INVALID_JSON "{\"error\":\"invalid_json\"}"                        /* 24 */
#define BQ_ERR_AUTO_DECOMPOSE_FAILED "{\"error\":\"auto_decompose_failed\"}"      /* 33 */
#define BQ_ERR_INVALID_PACKET_B64 "{\"error\":\"invalid_packet_b64\"}"            /* 30 */
#define BQ_ERR_PACKET_TOO_SHORT "{\"error\":\"Packet too short\"}"                /* 28 */
#define BQ_ERR_INCOMPLETE_HEADER "{\"error\":\"Incomplete Binary Header\"}"       /* 36 */
#define BQ_ERR_UNKNOWN_COMMAND "{\"error\":\"unknown_command\"}"                  /* 27 */
#define BQ_ERR_RECEIVE_APPLY_FAILED "{\"error\":\"fusion_receive_apply_failed\"}" /* 39 */
#define BQ_ERR_JSON_ENCODE_FAILED "{\"error\":\"json_encode_failed\"}"            /* 30 */

/* Packet command codes. The secure codes are accepted when reading. */
#define BQ_CMD_FULL 63
#define BQ_CMD_FULL_SECURE 64
#define BQ_CMD_HEART 127
#define BQ_CMD_HEART_SECURE 128
#define BQ_CMD_DIFF 170
#define BQ_CMD_DIFF_SECURE 171

/* Flags of a FusionUpdate record (bq_fusion_state_apply_v1). */
#define BQ_FLAG_NEW_TEMPLATE 0x01
#define BQ_FLAG_VALUES_STORED 0x02
#define BQ_FLAG_FULL 0x04

/* The limits of a compact line (see Limits above): its bytes, address prefix
 * included, and its sensor segments. */
#define BQ_MAX_LINE_BYTES 65536
#define BQ_MAX_LINE_SENSORS 4096

/* ---- Version, placeholder and reserved operations ---------------------- */

/* Writes "brenvolquist_nucore/0.1.0" and a NUL (26 bytes).
 * @return 1 on success; 0 (nothing written) if out is null or capacity < 26. */
BQ_API int32_t bq_nucore_version(char *out, size_t capacity) BQ_NOEXCEPT;

/* Placeholder: ignores its input (which may be null) and answers "{}".
 * @return 2, or -2 if out is null or capacity < 2. */
BQ_API int32_t bq_standardize_json_v1(const char *text, size_t len, char *out,
                                      size_t capacity) BQ_NOEXCEPT;

/* Reserved operations: each ignores its input and answers the fixed text
 * {"ok":false,"error":"<name>_not_implemented"} naming itself, under the
 * count rule (64, 63, 64, 63, 63 and 61 bytes respectively). */
BQ_API int32_t bq_handshake_negotiate_v1(const char *text, size_t len, char *out,
                                         size_t capacity) BQ_NOEXCEPT;
BQ_API int32_t bq_node_dispatch_json_v1(const char *text, size_t len, char *out,
                                        size_t capacity) BQ_NOEXCEPT;
BQ_API int32_t bq_node_ensure_id_json_v1(const char *text, size_t len, char *out,
                                         size_t capacity) BQ_NOEXCEPT;
BQ_API int32_t bq_node_transmit_json_v1(const char *text, size_t len, char *out,
                                        size_t capacity) BQ_NOEXCEPT;
BQ_API int32_t bq_transporter_listen_v1(const char *text, size_t len, char *out,
                                        size_t capacity) BQ_NOEXCEPT;
BQ_API int32_t bq_transporter_send_v1(const char *text, size_t len, char *out,
                                      size_t capacity) BQ_NOEXCEPT;

/* ---- Base62 integers ------------------------------------------------------ */

/* Writes the Base62 text of value (alphabet 0-9, a-z, A-Z; '-' for negatives)
 * followed by a NUL. At most 13 bytes are needed.
 * @return 1 when written; 0 (buffer untouched) when out is null or too small. */
BQ_API int32_t bq_b62_encode_i64(int64_t value, char *out, size_t capacity) BQ_NOEXCEPT;

/* Reads a NUL-terminated Base62 text (optional leading '-'). Digits beyond
 * 64 bits wrap modulo 2^64. ok (may be null) is set to 1 only when the whole
 * text was accepted, else 0.
 * @return the value, or 0 when the text is rejected. */
BQ_API int64_t bq_b62_decode_i64(const char *text, int32_t *ok) BQ_NOEXCEPT;

/* ---- CRC checksums (MSB first, no reflection, no final XOR) --------------- */

/* CRC-8 with the given polynomial (without its top bit) and initial value.
 * Packet bodies use poly 0x07, init 0x00. Null or empty data gives init. */
BQ_API uint8_t bq_crc8(const uint8_t *data, size_t len, uint8_t poly, uint8_t init) BQ_NOEXCEPT;

/* CRC-16 likewise. Packets use poly 0x1021, init 0xFFFF. */
BQ_API uint16_t bq_crc16_ccitt_pub(const uint8_t *data, size_t len, uint16_t poly,
                                   uint16_t init) BQ_NOEXCEPT;

/* ---- Compressors and fact compression -------------------------------------- */

/* Creates a compressor from a registry blob: u32 scale_exp (<= 18), u8
 * ts_to_ms, u32 unit pair count, pairs of (name, code) length-prefixed UTF-8
 * strings, u32 state pair count, state pairs; big-endian, nothing after.
 * @return a new handle (the first is 1), or 0 when the blob is rejected
 * (a rejected blob consumes no handle number). */
BQ_API BQ_NODISCARD uint64_t bq_compressor_create_v1(const uint8_t *blob, size_t len) BQ_NOEXCEPT;

/* @return 1 when the compressor was removed; 0 for 0, unknown or freed handles.
 * Calls already using the compressor finish undisturbed. */
BQ_API int32_t bq_compressor_free_v1(uint64_t handle) BQ_NOEXCEPT;

/* Compresses one binary FactRecord into its compact line (no NUL).
 * The record, big-endian: device_id, device_state (u32 length + UTF-8 each),
 * f64 timestamp, u32 sensor count, per sensor (sensor_id, sensor_state,
 * f64 value, unit), then geohash, url and msg, each either 0xFFFFFFFF
 * (absent) or u32 length + UTF-8; nothing may follow msg.
 * The line: device_id "." state "." 8-char base64url timestamp "|", per sensor
 * sensor_id ">" state "." unit ":" base62 value "|", then "&" geohash "|",
 * "#" base64url(url without a leading "https://") "|" and "@" base64url(msg)
 * for the tails that are present. States and units go through the
 * compressor's codes; values are scaled by 10^scale_exp.
 * @return count rule; 0 for handle 0, an unknown or freed handle, a null
 * fact, len 0, or a malformed record (short field, invalid UTF-8, bytes left
 * over). A compressor freed during the call stays intact until it returns. */
BQ_API int32_t bq_compress_fact_v1(uint64_t handle, const uint8_t *fact, size_t len, char *out,
                                   size_t capacity) BQ_NOEXCEPT;

/* ---- Compact line decomposition -------------------------------------------- */

/* Splits a compact line into timestamp text, signature and values, written as
 * u32 ts length, u32 sig length, u32 value count, ts bytes, sig bytes, then
 * the u32 length of every value in order, then the bytes of every value in
 * order (all big-endian). The signature holds "{TS}" for the timestamp and one
 * byte 0x01 per value; there are two values per sensor segment.
 * @return count rule; 0 for null/empty input, invalid UTF-8, or a text that
 * is not a compact line (no '|', or no '.' before the first '|', or past the
 * line limits above). */
BQ_API int32_t bq_auto_decompose_input(const char *text, size_t len, uint8_t *out,
                                       size_t capacity) BQ_NOEXCEPT;

/* ---- Packet frame helpers ---------------------------------------------------- */

/* Reads a packet header into nine slots: cmd, base_cmd, secure, route_count,
 * tid offset, source_aid, tid, timestamp_raw, crc16_ok.
 * @return 1 when written; 0 (nothing written) if packet or out is null,
 * len < 5, slots < 9, or len < 4 * route_count + 12. A CRC-16 mismatch is
 * reported in slot 8, not refused. */
BQ_API int32_t bq_parse_header_min(const uint8_t *packet, size_t len, uint64_t *out,
                                   size_t slots) BQ_NOEXCEPT;

/* 1 for the six data commands (63, 64, 127, 128, 170, 171), else 0. */
BQ_API int32_t bq_cmd_is_data(uint8_t cmd) BQ_NOEXCEPT;
/* Folds a secure data command to its plain code; other codes unchanged. */
BQ_API uint8_t bq_cmd_normalize_data(uint8_t cmd) BQ_NOEXCEPT;
/* Gives the secure code of a plain data command; other codes unchanged. */
BQ_API uint8_t bq_cmd_secure_variant(uint8_t cmd) BQ_NOEXCEPT;

/* ---- Fusion by JSON request -------------------------------------------------- */

/* Sends one compact line: the request is a JSON object
 *   {"ctx_id":u64, "raw_input":"<line>", "strategy":"full"|..., "src_aid":u32|null,
 *    "registry_root":"<dir>"|null}
 * (only raw_input is required), or an array in that order (ctx_id and
 * raw_input required). The device address is src_aid, else the decimal
 * prefix before the line's first ';', else 0. strategy "full" or
 * "full_packet" (ASCII case ignored) forces a FULL packet. With a
 * registry_root the device's templates are kept in
 * <registry_root>/DD/DD/<aid>.json. A line past the line limits is
 * answered BQ_ERR_AUTO_DECOMPOSE_FAILED. Templates and stored values advance
 * even when the result does not fit, so a size query consumes the update.
 * @return the framed packet under the count rule; BQ_ERR_INVALID_JSON or
 * BQ_ERR_AUTO_DECOMPOSE_FAILED (also under the count rule); 0 for a null or
 * empty request, a timestamp text that cannot be framed (nothing changes),
 * a template id above 255 (the template stays registered), or an unusable
 * context lock. */
BQ_API int32_t bq_fusion_run_json_v1(const char *req, size_t len, uint8_t *out,
                                     size_t capacity) BQ_NOEXCEPT;

/* Identical to bq_fusion_run_json_v1. */
BQ_API int32_t bq_fusion_relay_json_v1(const char *req, size_t len, uint8_t *out,
                                       size_t capacity) BQ_NOEXCEPT;

/* Receives one packet: the request is {"ctx_id":u64, "packet_b64":"<standard
 * Base64>", "registry_root":"<dir>"|null} (or an array in that order; only
 * packet_b64 is required). A FULL packet installs its template and values in
 * the context, a HEART or DIFF packet is applied to the stored template and
 * the sender's line rebuilt; the registry file, when a root is given, is
 * rewritten after FULL and after a successful DIFF. A FULL line past the line
 * limits, or a HEART or DIFF line that would be rebuilt past them, is
 * refused with BQ_ERR_RECEIVE_APPLY_FAILED. The answer is the line's
 * fact as compact JSON, keys in byte order, with the packet header under
 * "__packet_meta__". The state changes also when only the size is asked for.
 * @return the fact under the count rule; a
 * {"__packet_meta__":{...},"error":"CRC16 mismatch"} object (nothing decoded);
 * BQ_ERR_INVALID_JSON, BQ_ERR_INVALID_PACKET_B64, BQ_ERR_PACKET_TOO_SHORT,
 * BQ_ERR_INCOMPLETE_HEADER, BQ_ERR_UNKNOWN_COMMAND or
 * BQ_ERR_RECEIVE_APPLY_FAILED (state unchanged); 0 for a null or empty
 * request or an unusable context. */
BQ_API int32_t bq_fusion_decompress_json_v1(const char *req, size_t len, char *out,
                                            size_t capacity) BQ_NOEXCEPT;

/* ---- Fusion state handles ---------------------------------------------------- */

/* @return a new fusion state handle (the first is 1000000), or 0. */
BQ_API BQ_NODISCARD uint64_t bq_fusion_state_create_v1(void) BQ_NOEXCEPT;

/* @return 1 when the state was removed, else 0. */
BQ_API int32_t bq_fusion_state_free_v1(uint64_t handle) BQ_NOEXCEPT;

/* Replaces one device's templates: u32 aid, u32 count, then per template
 * u32 tid, u32 sig length, sig, u32 value count, values (u32 length + bytes).
 * @return 1 on success; 0 on failure, leaving the state unchanged. */
BQ_API int32_t bq_fusion_state_seed_v1(uint64_t handle, const uint8_t *seed,
                                       size_t len) BQ_NOEXCEPT;

/* Encodes one decomposed line: u32 aid, u8 force, u32 sig length, sig, u32
 * value count, values. Result: the FusionUpdate record (u8 command, u32 tid,
 * u8 flags, u32 payload length, payload).
 * @return count rule (the state is updated even when -n is returned); 0 on
 * failure. */
BQ_API int32_t bq_fusion_state_apply_v1(uint64_t handle, const uint8_t *input, size_t len,
                                        uint8_t *out, size_t capacity) BQ_NOEXCEPT;

/* Decodes a HEART (127) or DIFF (170) body: u32 aid, u8 command, u32 tid, u32
 * timestamp text length, text, u32 body length, body. Result: the rebuilt line.
 * @return count rule; 0 on failure (unknown template, other commands). A
 * state's templates are its host's own: its lines have no length limit. */
BQ_API int32_t bq_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t *input, size_t len,
                                                uint8_t *out, size_t capacity) BQ_NOEXCEPT;

/* ---- Batch pipeline ---------------------------------------------------------- */

/* Compresses, fuses and frames many facts under one context lock. Request:
 * u64 compressor handle, u64 ctx_id, u32 item count, u32 root length, root,
 * then items (u32 src_aid, u8 force_full, u32 fact length, FactRecord).
 * Result: u32 item count, then per processed item u32 length + packet (length
 * 0 when the item produced no packet).
 * @return count rule; 0 for a short request, unknown compressor, or no context. */
BQ_API int32_t bq_pipeline_batch_v1(const uint8_t *req, size_t len, uint8_t *out,
                                    size_t capacity) BQ_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* BRENVOLQUIST_NUCORE_H */
