/* Builders of the binary records that brenvolquist_nucore reads, for C hosts.
 *
 * Every integer is big-endian, every double IEEE-754 binary64 big-endian,
 * every text a 32-bit byte count followed by UTF-8 bytes. A record grows as
 * needed; rec_free releases it. Copy this file into your project.
 */
#ifndef NUCORE_EXAMPLE_RECORDS_H
#define NUCORE_EXAMPLE_RECORDS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  uint8_t *data;
  size_t len, cap;
} bq_rec;

typedef struct {
  const char *name, *code;
} bq_code;

typedef struct {
  const char *id, *state;
  double value;
  const char *unit;
} bq_sensor;

static inline void rec_bytes(bq_rec *r, const void *bytes, size_t n) {
  if (r->len + n > r->cap) {
    r->cap = (r->len + n) * 2 + 64;
    r->data = (uint8_t *)realloc(r->data, r->cap);
    if (r->data == NULL) abort();
  }
  if (n > 0) memcpy(r->data + r->len, bytes, n);
  r->len += n;
}

static inline void rec_u8(bq_rec *r, uint8_t v) {
  rec_bytes(r, &v, 1);
}

static inline void rec_u32(bq_rec *r, uint32_t v) {
  const uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  rec_bytes(r, b, 4);
}

static inline void rec_u64(bq_rec *r, uint64_t v) {
  rec_u32(r, (uint32_t)(v >> 32));
  rec_u32(r, (uint32_t)v);
}

static inline void rec_f64(bq_rec *r, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  rec_u64(r, bits);
}

static inline void rec_text(bq_rec *r, const char *text) {
  rec_u32(r, (uint32_t)strlen(text));
  rec_bytes(r, text, strlen(text));
}

/* An optional text: NULL is written as the absent marker. */
static inline void rec_opt_text(bq_rec *r, const char *text) {
  if (text == NULL) {
    rec_u32(r, 0xFFFFFFFFu);
  } else {
    rec_text(r, text);
  }
}

static inline void rec_free(bq_rec *r) {
  free(r->data);
  r->data = NULL;
  r->len = r->cap = 0;
}

/* The registry blob of bq_compressor_create_v1: the value scale 10^scale_exp
 * (receivers divide by 10^4, so use 4), timestamps as given, and the codes
 * written instead of unit and state names. */
static inline void rec_vocabulary(bq_rec *r, uint32_t scale_exp, const bq_code *units,
                                  size_t unit_count, const bq_code *states, size_t state_count) {
  rec_u32(r, scale_exp);
  rec_u8(r, 0); /* ts_to_ms off */
  rec_u32(r, (uint32_t)unit_count);
  for (size_t i = 0; i < unit_count; ++i) {
    rec_text(r, units[i].name);
    rec_text(r, units[i].code);
  }
  rec_u32(r, (uint32_t)state_count);
  for (size_t i = 0; i < state_count; ++i) {
    rec_text(r, states[i].name);
    rec_text(r, states[i].code);
  }
}

/* A FactRecord for bq_compress_fact_v1 and batch items, without the
 * optional geohash, url and msg. */
static inline void rec_fact(bq_rec *r, const char *device_id, const char *device_state,
                            double timestamp, const bq_sensor *sensors, size_t count) {
  rec_text(r, device_id);
  rec_text(r, device_state);
  rec_f64(r, timestamp);
  rec_u32(r, (uint32_t)count);
  for (size_t i = 0; i < count; ++i) {
    rec_text(r, sensors[i].id);
    rec_text(r, sensors[i].state);
    rec_f64(r, sensors[i].value);
    rec_text(r, sensors[i].unit);
  }
  rec_opt_text(r, NULL); /* geohash */
  rec_opt_text(r, NULL); /* url */
  rec_opt_text(r, NULL); /* msg */
}

/* The head of a bq_pipeline_batch_v1 request (no registry files); count
 * items follow, each added with rec_batch_item. */
static inline void rec_batch_start(bq_rec *r, uint64_t compressor, uint64_t ctx_id,
                                   uint32_t count) {
  rec_u64(r, compressor);
  rec_u64(r, ctx_id);
  rec_u32(r, count);
  rec_u32(r, 0); /* registry_root: none */
}

static inline void rec_batch_item(bq_rec *r, uint32_t src_aid, const bq_rec *fact) {
  rec_u32(r, src_aid);
  rec_u8(r, 0); /* let the encoder choose FULL, DIFF or HEART */
  rec_u32(r, (uint32_t)fact->len);
  rec_bytes(r, fact->data, fact->len);
}

/* Walks the result of bq_pipeline_batch_v1, whose count was n: start with
 * *pos = 0; each call gives the next packet and its length (length 0: that
 * fact gave no packet), and NULL at the end or when n was not positive. */
static inline const uint8_t *batch_next(const uint8_t *result, int32_t n, size_t *pos,
                                        uint32_t *packet_len) {
  const size_t len = n > 0 ? (size_t)n : 0;
  if (*pos == 0) *pos = 4; /* the item count */
  if (*pos + 4 > len) return NULL;
  const uint8_t *p = result + *pos;
  *packet_len = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  if (*packet_len > len - *pos - 4) return NULL;
  *pos += 4 + *packet_len;
  return p + 4;
}

/* The bq_fusion_decompress_json_v1 request for one packet:
 * {"ctx_id":N,"packet_b64":"<standard Base64>"}. Returns its length, or 0
 * when out is too small or packet is NULL. */
static inline size_t decompress_request(char *out, size_t cap, uint64_t ctx_id,
                                        const uint8_t *packet, size_t len) {
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (packet == NULL) return 0;
  int head = snprintf(out, cap, "{\"ctx_id\":%llu,\"packet_b64\":\"", (unsigned long long)ctx_id);
  size_t n = (size_t)head;
  if (head < 0 || n + (len + 2) / 3 * 4 + 3 > cap) return 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = (uint32_t)packet[i] << 16;
    if (i + 1 < len) v |= (uint32_t)packet[i + 1] << 8;
    if (i + 2 < len) v |= packet[i + 2];
    out[n++] = b64[v >> 18];
    out[n++] = b64[(v >> 12) & 63];
    out[n++] = i + 1 < len ? b64[(v >> 6) & 63] : '=';
    out[n++] = i + 2 < len ? b64[v & 63] : '=';
  }
  out[n++] = '"';
  out[n++] = '}';
  out[n] = '\0';
  return n;
}

#endif /* NUCORE_EXAMPLE_RECORDS_H */
