/*
 * brenvolquist_nucore_records.h: typed builders and readers of the binary
 * records of brenvolquist_nucore, for C and C++ hosts.
 *
 * Inline functions only: including this header adds no symbol to the
 * library and needs nothing beyond brenvolquist_nucore.h and the C library.
 * It compiles as C89 and later and as C++98 and later.
 *
 * What it gives
 * -------------
 * - Typed records: bq_vocabulary (the compressor's codes), bq_fact with its
 *   bq_sensor array, and the batch request of bq_pipeline_batch_v1.
 * - Checks that refuse every text or number that a receiver would not give
 *   back exactly as it was sent; each failure names its field
 *   ("sensors[2].unit") and, where it can, what the field would have become.
 *   They are the checks of the nucore tool.
 * - Builders of the registry blob, the FactRecord and the batch request into
 *   a growing bq_bytes buffer; each build checks first and writes nothing
 *   when a check fails.
 * - A reader of the batch result, and the JSON request of
 *   bq_fusion_decompress_json_v1 for one packet.
 * - Safe upper bounds of output sizes (bq_line_bound, bq_packet_bound,
 *   bq_batch_result_bound), so that a host sizes its buffer once: a stateful
 *   call that is asked for its size has already done its work.
 *
 * What comes back as sent
 * -----------------------
 * A receiver rebuilds the sender's compact line and reports its texts as they
 * travelled: states and units as their codes, values divided by 10^4 and
 * timestamps as whole 48-bit numbers. A host that maps codes back to names
 * with the same vocabulary (as "nucore receive --format facts" does) gets
 * back the sent fact exactly when bq_fact_check accepts it:
 * - device_id holds none of . | ; @, sensor ids none of > | ; @ and do not
 *   start with # or &, no text holds the byte 0x01 or "{TS}", every text is
 *   valid UTF-8;
 * - a state or unit comes back through the vocabulary's codes as it was:
 *   not a raw text that equals a code ("L" when "lx" travels as "L"), not a
 *   name in other letter case, no white space at the ends of a unit piece,
 *   no leading number in a unit piece (it travels as a multiplier), not the
 *   unit "unknown" nor a unit written "Z" (both come back empty);
 * - a value is finite and has at most four decimals, |value| * 10^4 <= 2^53;
 * - a timestamp (times 1000 below 1e11 with ts_to_ms) is a whole number from
 *   0 to 2^48 - 1;
 * - the url starts with "https://" (receivers put it back in front).
 * bq_vocabulary_check refuses a scale_exp other than 4 (receivers always
 * divide by 10^4), empty codes and codes that hold a separator.
 *
 * Frames of packets in a byte stream
 * ----------------------------------
 * Where packets travel one after another in a byte stream (a file, a pipe,
 * "nucore send --output-format binary"), each is preceded by its length as
 * a 4-byte big-endian number: u32 length, then length packet bytes.
 * bq_frame_write and bq_frame_next write and read that framing.
 */
#ifndef BRENVOLQUIST_NUCORE_RECORDS_H
#define BRENVOLQUIST_NUCORE_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "brenvolquist_nucore.h"

#if defined(__cplusplus)
#define BQ_RECORDS_FN static inline
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#define BQ_RECORDS_FN static inline
#elif defined(__GNUC__)
#define BQ_RECORDS_FN static __inline__
#else
#define BQ_RECORDS_FN static
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Typed records -------------------------------------------------------- */

typedef struct bq_code_pair {
  const char *name; /* what the host writes, e.g. "Cel" */
  const char *code; /* what travels, e.g. "C" */
} bq_code_pair;

typedef struct bq_vocabulary {
  uint32_t scale_exp; /* must be 4: receivers divide values by 10^4 */
  int ts_to_ms;       /* nonzero: timestamps below 1e11 are seconds */
  const bq_code_pair *units;
  size_t unit_count;
  const bq_code_pair *states;
  size_t state_count;
} bq_vocabulary;

typedef struct bq_sensor {
  const char *id;
  const char *state; /* NULL is "" */
  double value;
  const char *unit; /* NULL is "" */
} bq_sensor;

typedef struct bq_fact {
  const char *device_id;
  const char *device_state; /* NULL is "" */
  double timestamp;         /* milliseconds (seconds below 1e11 with ts_to_ms) */
  const bq_sensor *sensors;
  size_t sensor_count;
  const char *geohash; /* NULL: absent */
  const char *url;     /* NULL: absent; else must start with "https://" */
  const char *msg;     /* NULL: absent */
} bq_fact;

/* Why a record was not built: the field ("sensors[2].unit") and the reason,
 * both NUL-terminated and cut to fit. */
typedef struct bq_error {
  char field[64];
  char reason[192];
} bq_error;

/* A growing byte buffer: start with all members zero, release with
 * bq_bytes_free. failed is set (and stays set) when memory ran out. */
typedef struct bq_bytes {
  uint8_t *data;
  size_t len;
  size_t cap;
  int failed;
} bq_bytes;

/* ---- Small pieces ----------------------------------------------------------- */

BQ_RECORDS_FN void bq_bytes_free(bq_bytes *b) {
  free(b->data);
  b->data = NULL;
  b->len = 0;
  b->cap = 0;
  b->failed = 0;
}

BQ_RECORDS_FN void bq_bytes_put(bq_bytes *b, const void *bytes, size_t n) {
  if (b->failed) return;
  if (n > b->cap - b->len) {
    size_t cap = b->cap < 64 ? 64 : b->cap;
    uint8_t *grown;
    while (cap - b->len < n) {
      if (cap > (size_t)-1 / 2) {
        b->failed = 1;
        return;
      }
      cap *= 2;
    }
    grown = (uint8_t *)realloc(b->data, cap);
    if (grown == NULL) {
      b->failed = 1;
      return;
    }
    b->data = grown;
    b->cap = cap;
  }
  if (n > 0) memcpy(b->data + b->len, bytes, n);
  b->len += n;
}

BQ_RECORDS_FN void bq_bytes_u8(bq_bytes *b, uint8_t v) {
  bq_bytes_put(b, &v, 1);
}

BQ_RECORDS_FN void bq_bytes_u32(bq_bytes *b, uint32_t v) {
  uint8_t p[4];
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
  bq_bytes_put(b, p, 4);
}

BQ_RECORDS_FN void bq_bytes_u64(bq_bytes *b, uint64_t v) {
  bq_bytes_u32(b, (uint32_t)(v >> 32));
  bq_bytes_u32(b, (uint32_t)(v & 0xFFFFFFFFu));
}

BQ_RECORDS_FN void bq_bytes_f64(bq_bytes *b, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  bq_bytes_u64(b, bits);
}

BQ_RECORDS_FN void bq_bytes_text(bq_bytes *b, const char *text) {
  const size_t n = text == NULL ? 0 : strlen(text);
  bq_bytes_u32(b, (uint32_t)n);
  bq_bytes_put(b, text, n);
}

BQ_RECORDS_FN void bq_bytes_opt_text(bq_bytes *b, const char *text) {
  if (text == NULL) {
    bq_bytes_u32(b, 0xFFFFFFFFu);
  } else {
    bq_bytes_text(b, text);
  }
}

BQ_RECORDS_FN uint32_t bq_get_u32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* Copies text into a fixed field of a bq_error, cut to fit. */
BQ_RECORDS_FN void bq_error_copy(char *to, size_t cap, const char *a, const char *b,
                                 const char *c) {
  const char *parts[3];
  size_t n = 0, i;
  parts[0] = a;
  parts[1] = b;
  parts[2] = c;
  for (i = 0; i < 3; ++i) {
    const char *p = parts[i];
    while (p != NULL && *p != '\0' && n + 1 < cap) to[n++] = *p++;
  }
  to[n] = '\0';
}

/* Sets err (when not NULL) and returns 0. */
BQ_RECORDS_FN int bq_fail(bq_error *err, const char *field, const char *reason, const char *shown,
                          const char *after) {
  if (err != NULL) {
    bq_error_copy(err->field, sizeof err->field, field, NULL, NULL);
    bq_error_copy(err->reason, sizeof err->reason, reason, shown, after);
  }
  return 0;
}

/* "sensors[<i+1>].<member>" */
BQ_RECORDS_FN void bq_sensor_field(char *out, size_t i, const char *member) {
  char digits[24];
  size_t n = 0, k = 0;
  size_t v = i + 1;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  memcpy(out, "sensors[", 8);
  k = 8;
  while (n > 0) out[k++] = digits[--n];
  out[k++] = ']';
  out[k++] = '.';
  bq_error_copy(out + k, 63 - k, member, NULL, NULL);
}

BQ_RECORDS_FN int bq_utf8_valid(const char *text, size_t len) {
  const unsigned char *p = (const unsigned char *)text;
  size_t i = 0;
  while (i < len) {
    const unsigned c = p[i];
    size_t n, k;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return 0;
    }
    if (len - i - 1 < n) return 0;
    for (k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return 0;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return 0;
    }
    i += n + 1;
  }
  return 1;
}

/* Whether text holds a byte of separators, 0x01 or "{TS}"; the reason in
 * err (field named) when it does. */
BQ_RECORDS_FN int bq_text_ok(const char *field, const char *text, const char *separators,
                             bq_error *err) {
  const char *p;
  char shown[2];
  if (!bq_utf8_valid(text, strlen(text))) return bq_fail(err, field, "is not valid UTF-8", 0, 0);
  for (p = text; *p != '\0'; ++p) {
    if (strchr(separators, *p) != NULL) {
      shown[0] = *p;
      shown[1] = '\0';
      return bq_fail(err, field, "must not contain '", shown,
                     "' (it separates the fields of a compact line)");
    }
    if (*p == '\x01' || strncmp(p, "{TS}", 4) == 0) {
      return bq_fail(err, field,
                     "must not contain the byte 0x01 or \"{TS}\" (template placeholders)", 0, 0);
    }
  }
  return 1;
}

BQ_RECORDS_FN char bq_fold(char c) {
  return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

/* Equal when folded (ASCII letters without case). */
BQ_RECORDS_FN int bq_same_folded(const char *a, size_t an, const char *b, size_t bn) {
  size_t i;
  if (an != bn) return 0;
  for (i = 0; i < an; ++i) {
    if (bq_fold(a[i]) != bq_fold(b[i])) return 0;
  }
  return 1;
}

/* The pair that decides the code of name: the last one whose name equals it
 * when folded; NULL when none does. */
BQ_RECORDS_FN const bq_code_pair *bq_pair_of_name(const bq_code_pair *pairs, size_t count,
                                                  const char *name, size_t len) {
  size_t i = count;
  while (i > 0) {
    --i;
    if (bq_same_folded(pairs[i].name, strlen(pairs[i].name), name, len)) return &pairs[i];
  }
  return NULL;
}

/* Whether pair decides the code of its own name (no later pair has the same
 * folded name). */
BQ_RECORDS_FN int bq_pair_in_effect(const bq_code_pair *pairs, size_t count, size_t index) {
  return bq_pair_of_name(pairs, count, pairs[index].name, strlen(pairs[index].name)) ==
         &pairs[index];
}

/* The name a receiver gives back for the code text (len bytes): the name of
 * the one pair in effect with that code; NULL when there is none or more
 * than one (the code then comes back as it is). */
BQ_RECORDS_FN const char *bq_name_of_code(const bq_code_pair *pairs, size_t count, const char *code,
                                          size_t len) {
  const char *found = NULL;
  size_t i;
  for (i = 0; i < count; ++i) {
    if (strlen(pairs[i].code) != len || memcmp(pairs[i].code, code, len) != 0) continue;
    if (!bq_pair_in_effect(pairs, count, i)) continue;
    if (found != NULL) return NULL; /* two names share the code */
    found = pairs[i].name;
  }
  return found;
}

/* ---- States and units as they travel and come back -------------------------- */

/* Appends the state text a compressor writes for state. */
BQ_RECORDS_FN void bq_state_written(const bq_vocabulary *v, const char *state, bq_bytes *out) {
  const bq_code_pair *pair = bq_pair_of_name(v->states, v->state_count, state, strlen(state));
  const char *text = pair != NULL ? pair->code : state;
  bq_bytes_put(out, text, strlen(text));
}

/* Appends the state a receiver mapping codes back gives for text. */
BQ_RECORDS_FN void bq_state_back(const bq_vocabulary *v, const char *text, size_t len,
                                 bq_bytes *out) {
  const char *name = bq_name_of_code(v->states, v->state_count, text, len);
  if (name != NULL) {
    bq_bytes_put(out, name, strlen(name));
  } else {
    bq_bytes_put(out, text, len);
  }
}

/* Whether a unit piece's name (the piece before its exponent digits)
 * starts with a decimal number or "inf"/"nan" in any case: such a piece
 * travels as a multiplier and is rewritten. */
BQ_RECORDS_FN int bq_starts_with_number(const char *p, size_t len) {
  size_t i = 0;
  if (i < len && (p[i] == '+' || p[i] == '-')) ++i;
  if (len - i >= 3 && (bq_same_folded(p + i, 3, "inf", 3) || bq_same_folded(p + i, 3, "nan", 3))) {
    return 1;
  }
  if (i < len && p[i] >= '0' && p[i] <= '9') return 1;
  return i + 1 < len && p[i] == '.' && p[i + 1] >= '0' && p[i + 1] <= '9';
}

/* Unicode white space at the start (at_end 0) or end of a piece. */
BQ_RECORDS_FN int bq_space_at(const unsigned char *p, size_t len, int at_end) {
  const unsigned char *q;
  if (len == 0) return 0;
  q = at_end ? p + len - 1 : p;
  if ((*q >= 0x09 && *q <= 0x0D) || *q == 0x20) return 1;
  if (len >= 2) {
    q = at_end ? p + len - 2 : p;
    if (q[0] == 0xC2 && (q[1] == 0x85 || q[1] == 0xA0)) return 1;
  }
  if (len >= 3) {
    q = at_end ? p + len - 3 : p;
    if (q[0] == 0xE1 && q[1] == 0x9A && q[2] == 0x80) return 1;
    if (q[0] == 0xE2 && q[1] == 0x80 &&
        (q[2] <= 0x8A || q[2] == 0xA8 || q[2] == 0xA9 || q[2] == 0xAF))
      return 1;
    if (q[0] == 0xE2 && q[1] == 0x81 && q[2] == 0x9F) return 1;
    if (q[0] == 0xE3 && q[1] == 0x80 && q[2] == 0x80) return 1;
  }
  return 0;
}

/* Appends the unit text a compressor writes for unit. Returns 0 (nothing
 * exact can be said) for a piece with a leading number or white space at an
 * end, which the compressor rewrites. */
BQ_RECORDS_FN int bq_unit_written(const bq_vocabulary *v, const char *unit, bq_bytes *out) {
  const char *piece = unit;
  if (unit[0] == '\0' || strcmp(unit, "unknown") == 0) {
    bq_bytes_u8(out, 'Z');
    return 1;
  }
  for (;;) {
    const char *slash = strchr(piece, '/');
    const size_t len = slash != NULL ? (size_t)(slash - piece) : strlen(piece);
    size_t base = len;
    const bq_code_pair *pair;
    while (base > 0 && piece[base - 1] >= '0' && piece[base - 1] <= '9') --base;
    if (bq_space_at((const unsigned char *)piece, len, 0) ||
        bq_space_at((const unsigned char *)piece, len, 1) || bq_starts_with_number(piece, base)) {
      return 0;
    }
    pair = bq_pair_of_name(v->units, v->unit_count, piece, base);
    if (pair != NULL) {
      bq_bytes_put(out, pair->code, strlen(pair->code));
    } else {
      bq_bytes_put(out, piece, base);
    }
    bq_bytes_put(out, piece + base, len - base);
    if (slash == NULL) return 1;
    bq_bytes_u8(out, '/');
    piece = slash + 1;
  }
}

/* Appends the unit a receiver mapping codes back gives for text: "Z" is
 * empty; otherwise each '/' piece's name (before its trailing exponent
 * digits) is turned back when it is the code of exactly one name. */
BQ_RECORDS_FN void bq_unit_back(const bq_vocabulary *v, const char *text, size_t len,
                                bq_bytes *out) {
  size_t start = 0;
  if (len == 1 && text[0] == 'Z') return;
  for (;;) {
    size_t end = start, base;
    const char *name;
    while (end < len && text[end] != '/') ++end;
    base = end;
    while (base > start && text[base - 1] >= '0' && text[base - 1] <= '9') --base;
    name = bq_name_of_code(v->units, v->unit_count, text + start, base - start);
    if (name != NULL) {
      bq_bytes_put(out, name, strlen(name));
    } else {
      bq_bytes_put(out, text + start, base - start);
    }
    bq_bytes_put(out, text + base, end - base);
    if (end == len) return;
    bq_bytes_u8(out, '/');
    start = end + 1;
  }
}

/* Whether a state (kind 0) or unit (kind 1) text comes back as sent; else
 * the reason, with what it would become, in err. */
BQ_RECORDS_FN int bq_code_text_ok(const bq_vocabulary *v, int kind, const char *field,
                                  const char *text, bq_error *err) {
  bq_bytes written = {0, 0, 0, 0}, back = {0, 0, 0, 0};
  int exact, ok;
  if (kind == 0) {
    bq_state_written(v, text, &written);
    exact = 1;
  } else {
    exact = bq_unit_written(v, text, &written);
  }
  if (!exact) {
    bq_bytes_free(&written);
    return bq_fail(err, field, "\"", text,
                   "\" would come back rewritten (a unit piece with a leading number or white "
                   "space at an end does not travel as written)");
  }
  bq_bytes_u8(&written, 0);
  if (!written.failed &&
      !bq_text_ok(field, (const char *)written.data, kind == 0 ? ".|;@" : "|;@", err)) {
    bq_bytes_free(&written);
    return 0;
  }
  if (kind == 0) {
    bq_state_back(v, (const char *)written.data, written.len - 1, &back);
  } else {
    bq_unit_back(v, (const char *)written.data, written.len - 1, &back);
  }
  bq_bytes_u8(&back, 0);
  ok = !written.failed && !back.failed && strcmp((const char *)back.data, text) == 0;
  if (!ok && err != NULL) {
    bq_error_copy(err->field, sizeof err->field, field, NULL, NULL);
    if (written.failed || back.failed) {
      bq_error_copy(err->reason, sizeof err->reason, "out of memory", NULL, NULL);
    } else {
      bq_error_copy(err->reason, sizeof err->reason, "\"", text, "\" would come back as \"");
      bq_error_copy(err->reason + strlen(err->reason), sizeof err->reason - strlen(err->reason),
                    (const char *)back.data, "\" through the vocabulary's codes", NULL);
    }
  }
  bq_bytes_free(&written);
  bq_bytes_free(&back);
  return ok;
}

/* ---- Numbers as they travel --------------------------------------------------- */

/* The compressor's rounding of x * 10^4: half to even within a narrow band. */
BQ_RECORDS_FN double bq_scaled(double x) {
  const double y = x * 10000.0;
  double f, d, half;
  if (y != y || y - y != 0) return 0; /* NaN or infinite */
  f = (double)(int64_t)y;
  if (f > y) f -= 1; /* floor for |y| < 2^63, which the caller ensures */
  d = y - f;
  if (d < 0.499999999999) return f;
  if (d > 0.500000000001) return f + 1;
  half = f / 2;
  return (double)(int64_t)half == half ? f : f + 1;
}

/* Whether value comes back as sent. */
BQ_RECORDS_FN int bq_value_ok(const char *field, double value, bq_error *err) {
  const double limit = 9007199254740992.0; /* 2^53 */
  double k;
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  if (value == 0 && bits != 0) return bq_fail(err, field, "is -0, which comes back as 0", 0, 0);
  if (value != value || value - value != 0) {
    return bq_fail(err, field, "must be a finite number (NaN and infinities travel as 0)", 0, 0);
  }
  if (value * 10000.0 > limit || value * 10000.0 < -limit) {
    return bq_fail(err, field,
                   "is outside what the wire carries exactly (|value| * 10^4 at most 2^53)", 0, 0);
  }
  k = bq_scaled(value);
  if (k / 10000.0 != value) {
    return bq_fail(err, field,
                   "has more than four decimals (values travel as whole multiples of 10^-4 and "
                   "come back rounded)",
                   0, 0);
  }
  return 1;
}

/* Whether the timestamp comes back as sent (as milliseconds with ts_to_ms). */
BQ_RECORDS_FN int bq_timestamp_ok(const bq_vocabulary *v, double timestamp, bq_error *err) {
  double t = timestamp;
  if (t != t || t - t != 0) return bq_fail(err, "timestamp", "must be a finite number", 0, 0);
  if (v->ts_to_ms && t < 1e11) t *= 1000;
  if (t < 0 || t >= 281474976710656.0) {
    return bq_fail(err, "timestamp",
                   "is outside what the wire carries (whole numbers from 0 to 2^48-1; it would "
                   "come back as 0 or cut)",
                   0, 0);
  }
  if ((double)(int64_t)t != t) {
    return bq_fail(err, "timestamp",
                   "is not a whole number of milliseconds (it would come back cut)", 0, 0);
  }
  return 1;
}

/* ---- Checks -------------------------------------------------------------------- */

/* Accepts a vocabulary whose blob the library takes and whose codes and
 * scale a receiver restores: scale_exp 4, non-empty codes free of
 * separators, all texts valid UTF-8. */
BQ_RECORDS_FN int bq_vocabulary_check(const bq_vocabulary *v, bq_error *err) {
  size_t i;
  int table;
  if (v->scale_exp != 4) {
    return bq_fail(err, "scale_exp",
                   "must be 4: receivers read every value divided by 10^4, so another scale "
                   "would not come back (21.5 with scale 2 comes back as 0.215)",
                   0, 0);
  }
  for (table = 0; table < 2; ++table) {
    const bq_code_pair *pairs = table == 0 ? v->units : v->states;
    const size_t count = table == 0 ? v->unit_count : v->state_count;
    const char *field = table == 0 ? "units" : "states";
    for (i = 0; i < count; ++i) {
      if (pairs[i].name == NULL || pairs[i].code == NULL || pairs[i].code[0] == '\0') {
        return bq_fail(err, field, "every pair needs a name and a non-empty code", 0, 0);
      }
      if (!bq_utf8_valid(pairs[i].name, strlen(pairs[i].name))) {
        return bq_fail(err, field, "a name is not valid UTF-8", 0, 0);
      }
      if (!bq_text_ok(field, pairs[i].code, table == 0 ? "|;@" : ".|;@", err)) return 0;
    }
  }
  return 1;
}

/* ---- Output bounds ------------------------------------------------------------------ */

/* The longest code of the vocabulary. */
BQ_RECORDS_FN size_t bq_longest_code(const bq_vocabulary *v) {
  size_t i, longest = 0;
  for (i = 0; i < v->unit_count; ++i)
    if (strlen(v->units[i].code) > longest) longest = strlen(v->units[i].code);
  for (i = 0; i < v->state_count; ++i)
    if (strlen(v->states[i].code) > longest) longest = strlen(v->states[i].code);
  return longest;
}

/* A safe upper bound of the compact line bq_compress_fact_v1 writes for f. */
BQ_RECORDS_FN size_t bq_line_bound(const bq_fact *f, const bq_vocabulary *v) {
  const size_t code = bq_longest_code(v);
  size_t i, n;
  const char *s;
#define BQ_AT_LEAST(len) ((len) > code ? (len) : code)
  n = strlen(f->device_id) + BQ_AT_LEAST(f->device_state ? strlen(f->device_state) : 0) + 11;
  for (i = 0; i < f->sensor_count; ++i) {
    const bq_sensor *x = &f->sensors[i];
    n += strlen(x->id) + BQ_AT_LEAST(x->state ? strlen(x->state) : 0) + 17 + 1;
    /* each unit piece: a multiplier of up to 12 characters and ',', the code
     * or the name with a two-letter prefix, the exponent digits, a '/' */
    s = x->unit ? x->unit : "";
    for (;;) {
      const char *slash = strchr(s, '/');
      const size_t piece = slash ? (size_t)(slash - s) : strlen(s);
      n += 16 + BQ_AT_LEAST(piece + 2) + piece;
      if (slash == NULL) break;
      s = slash + 1;
    }
  }
#undef BQ_AT_LEAST
  if (f->geohash) n += strlen(f->geohash) + 2;
  if (f->url) n += (strlen(f->url) * 4 + 2) / 3 + 2;
  if (f->msg) n += (strlen(f->msg) * 4 + 2) / 3 + 2;
  return n + 16;
}

/* Accepts a fact that a receiver gives back exactly as sent, through the
 * codes of vocabulary v (see the top of this header). */
BQ_RECORDS_FN int bq_fact_check(const bq_fact *f, const bq_vocabulary *v, bq_error *err) {
  size_t i;
  char field[64];
  if (f->device_id == NULL) return bq_fail(err, "device_id", "is required", 0, 0);
  if (f->sensor_count > 0 && f->sensors == NULL) {
    return bq_fail(err, "sensors", "is NULL with a nonzero sensor_count", 0, 0);
  }
  if (!bq_text_ok("device_id", f->device_id, ".|;@", err)) return 0;
  if (!bq_code_text_ok(v, 0, "device_state", f->device_state ? f->device_state : "", err)) return 0;
  if (!bq_timestamp_ok(v, f->timestamp, err)) return 0;
  for (i = 0; i < f->sensor_count; ++i) {
    const bq_sensor *s = &f->sensors[i];
    bq_sensor_field(field, i, "id");
    if (s->id == NULL) return bq_fail(err, field, "is required", 0, 0);
    if (!bq_text_ok(field, s->id, ">|;@", err)) return 0;
    if (s->id[0] == '#' || s->id[0] == '&') {
      return bq_fail(err, field, "must not start with '#' or '&' (they mark tail segments)", 0, 0);
    }
    bq_sensor_field(field, i, "state");
    if (!bq_code_text_ok(v, 0, field, s->state ? s->state : "", err)) return 0;
    bq_sensor_field(field, i, "value");
    if (!bq_value_ok(field, s->value, err)) return 0;
    bq_sensor_field(field, i, "unit");
    if (!bq_code_text_ok(v, 1, field, s->unit ? s->unit : "", err)) return 0;
  }
  if (f->geohash != NULL && !bq_text_ok("geohash", f->geohash, "|;@", err)) return 0;
  if (f->url != NULL) {
    if (strncmp(f->url, "https://", 8) != 0) {
      return bq_fail(err, "url",
                     "must start with https:// (it travels without it and comes back with it)", 0,
                     0);
    }
    if (!bq_utf8_valid(f->url, strlen(f->url)))
      return bq_fail(err, "url", "is not valid UTF-8", 0, 0);
  }
  if (f->msg != NULL && !bq_utf8_valid(f->msg, strlen(f->msg))) {
    return bq_fail(err, "msg", "is not valid UTF-8", 0, 0);
  }
  if (f->sensor_count > BQ_MAX_LINE_SENSORS) {
    return bq_fail(err, "sensors", "are more than the 4096 a fact may carry", 0, 0);
  }
  /* Room for an address prefix of up to 11 bytes. */
  if (bq_line_bound(f, v) + 11 > BQ_MAX_LINE_BYTES) {
    return bq_fail(err, "fact",
                   "could make a compact line of more than 65525 bytes, the most a "
                   "packet carries",
                   0, 0);
  }
  return 1;
}

/* ---- Builders -------------------------------------------------------------------- */

/* Appends the registry blob of bq_compressor_create_v1. 1 when built; 0
 * with err set (nothing appended) when the vocabulary is refused. */
BQ_RECORDS_FN int bq_registry_blob(const bq_vocabulary *v, bq_bytes *out, bq_error *err) {
  size_t i;
  if (!bq_vocabulary_check(v, err)) return 0;
  bq_bytes_u32(out, v->scale_exp);
  bq_bytes_u8(out, (uint8_t)(v->ts_to_ms ? 1 : 0));
  bq_bytes_u32(out, (uint32_t)v->unit_count);
  for (i = 0; i < v->unit_count; ++i) {
    bq_bytes_text(out, v->units[i].name);
    bq_bytes_text(out, v->units[i].code);
  }
  bq_bytes_u32(out, (uint32_t)v->state_count);
  for (i = 0; i < v->state_count; ++i) {
    bq_bytes_text(out, v->states[i].name);
    bq_bytes_text(out, v->states[i].code);
  }
  return out->failed ? bq_fail(err, "memory", "out of memory", 0, 0) : 1;
}

/* Appends the FactRecord of bq_compress_fact_v1 and of batch items. 1 when
 * built; 0 with err set (nothing appended) when bq_fact_check refuses it. */
BQ_RECORDS_FN int bq_fact_record(const bq_fact *f, const bq_vocabulary *v, bq_bytes *out,
                                 bq_error *err) {
  size_t i;
  if (!bq_fact_check(f, v, err)) return 0;
  bq_bytes_text(out, f->device_id);
  bq_bytes_text(out, f->device_state);
  bq_bytes_f64(out, f->timestamp);
  bq_bytes_u32(out, (uint32_t)f->sensor_count);
  for (i = 0; i < f->sensor_count; ++i) {
    bq_bytes_text(out, f->sensors[i].id);
    bq_bytes_text(out, f->sensors[i].state);
    bq_bytes_f64(out, f->sensors[i].value);
    bq_bytes_text(out, f->sensors[i].unit);
  }
  bq_bytes_opt_text(out, f->geohash);
  bq_bytes_opt_text(out, f->url);
  bq_bytes_opt_text(out, f->msg);
  return out->failed ? bq_fail(err, "memory", "out of memory", 0, 0) : 1;
}

/* A safe upper bound of one packet for a line of line_len bytes, whichever
 * of FULL, DIFF or HEART it becomes: 16 frame bytes, up to 11 for the
 * "<aid>;" a FULL line carries, and a DIFF's mask and length bytes (at most
 * 128 slots). */
BQ_RECORDS_FN size_t bq_packet_bound(size_t line_len) {
  return line_len + 16 + 11 + 16 + 128;
}

/* A safe upper bound of the result of bq_pipeline_batch_v1 for these facts. */
BQ_RECORDS_FN size_t bq_batch_result_bound(const bq_fact *facts, size_t count,
                                           const bq_vocabulary *v) {
  size_t i, n = 4;
  for (i = 0; i < count; ++i) n += 4 + bq_packet_bound(bq_line_bound(&facts[i], v));
  return n;
}

/* ---- Batch requests and results ------------------------------------------------------ */

/* Appends the head of a bq_pipeline_batch_v1 request; root may be NULL (no
 * registry files). count items must follow (bq_batch_item). */
BQ_RECORDS_FN void bq_batch_start(bq_bytes *out, uint64_t compressor, uint64_t ctx_id,
                                  uint32_t count, const char *root) {
  bq_bytes_u64(out, compressor);
  bq_bytes_u64(out, ctx_id);
  bq_bytes_u32(out, count);
  bq_bytes_text(out, root);
}

/* Appends one checked batch item; force_full nonzero forces a FULL packet.
 * 1 when appended; 0 with err set (nothing appended) when refused. */
BQ_RECORDS_FN int bq_batch_item(bq_bytes *out, uint32_t src_aid, int force_full, const bq_fact *f,
                                const bq_vocabulary *v, bq_error *err) {
  size_t at, size;
  if (!bq_fact_check(f, v, err)) return 0;
  bq_bytes_u32(out, src_aid);
  bq_bytes_u8(out, (uint8_t)(force_full ? 1 : 0));
  at = out->len;
  bq_bytes_u32(out, 0);
  if (!bq_fact_record(f, v, out, err)) return 0;
  if (out->failed) return bq_fail(err, "memory", "out of memory", 0, 0);
  size = out->len - at - 4;
  out->data[at] = (uint8_t)(size >> 24);
  out->data[at + 1] = (uint8_t)(size >> 16);
  out->data[at + 2] = (uint8_t)(size >> 8);
  out->data[at + 3] = (uint8_t)size;
  return 1;
}

/* Walks the result of bq_pipeline_batch_v1 whose count was n: start with
 * *pos = 0; each call gives the next packet and its length (length 0: that
 * fact gave no packet), and NULL at the end, on a damaged result or when n
 * was not positive. */
BQ_RECORDS_FN const uint8_t *bq_batch_next(const uint8_t *result, int32_t n, size_t *pos,
                                           uint32_t *packet_len) {
  const size_t len = n > 0 ? (size_t)n : 0;
  const uint8_t *p;
  if (*pos == 0) *pos = 4; /* the item count */
  if (len < 4 || *pos > len - 4) return NULL;
  p = result + *pos;
  *packet_len = bq_get_u32(p);
  if (*packet_len > len - *pos - 4) return NULL;
  *pos += 4 + *packet_len;
  return p + 4;
}

/* ---- Receiving ------------------------------------------------------------------------- */

/* Bytes of the request bq_decompress_request writes for a packet of len
 * bytes (the terminating NUL included). */
BQ_RECORDS_FN size_t bq_decompress_request_size(size_t len) {
  return 32 + 20 + (len + 2) / 3 * 4 + 3;
}

/* Writes the bq_fusion_decompress_json_v1 request for one packet,
 * {"ctx_id":N,"packet_b64":"<standard Base64>"}, NUL-terminated. Returns
 * its length without the NUL, or 0 when packet is NULL or cap is below
 * bq_decompress_request_size(len). The decompress call may be repeated with
 * a larger answer buffer: applying the same packet twice gives the same
 * state. */
BQ_RECORDS_FN size_t bq_decompress_request(char *out, size_t cap, uint64_t ctx_id,
                                           const uint8_t *packet, size_t len) {
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char head[] = "{\"ctx_id\":";
  static const char middle[] = ",\"packet_b64\":\"";
  char digits[24];
  size_t n = 0, d = 0, i;
  if (packet == NULL || out == NULL || cap < bq_decompress_request_size(len)) return 0;
  do {
    digits[d++] = (char)('0' + (int)(ctx_id % 10));
    ctx_id /= 10;
  } while (ctx_id != 0);
  memcpy(out, head, sizeof head - 1);
  n = sizeof head - 1;
  while (d > 0) out[n++] = digits[--d];
  memcpy(out + n, middle, sizeof middle - 1);
  n += sizeof middle - 1;
  for (i = 0; i < len; i += 3) {
    uint32_t w = (uint32_t)packet[i] << 16;
    if (i + 1 < len) w |= (uint32_t)packet[i + 1] << 8;
    if (i + 2 < len) w |= packet[i + 2];
    out[n++] = b64[w >> 18];
    out[n++] = b64[(w >> 12) & 63];
    out[n++] = i + 1 < len ? b64[(w >> 6) & 63] : '=';
    out[n++] = i + 2 < len ? b64[w & 63] : '=';
  }
  out[n++] = '"';
  out[n++] = '}';
  out[n] = '\0';
  return n;
}

/* ---- Length-prefixed frames ------------------------------------------------------------ */

/* Appends one frame: u32 big-endian length, then the packet. */
BQ_RECORDS_FN void bq_frame_write(bq_bytes *out, const uint8_t *packet, uint32_t len) {
  bq_bytes_u32(out, len);
  bq_bytes_put(out, packet, len);
}

/* Walks frames in data[0, len): start with *pos = 0; gives the next packet
 * and its length, or NULL at the end or at a frame cut short (then *pos <
 * len). */
BQ_RECORDS_FN const uint8_t *bq_frame_next(const uint8_t *data, size_t len, size_t *pos,
                                           uint32_t *packet_len) {
  if (*pos > len || len - *pos < 4) return NULL;
  *packet_len = bq_get_u32(data + *pos);
  if (*packet_len > len - *pos - 4) return NULL;
  *pos += 4;
  *pos += *packet_len;
  return data + *pos - *packet_len;
}

#ifdef __cplusplus
}
#endif

#endif /* BRENVOLQUIST_NUCORE_RECORDS_H */
