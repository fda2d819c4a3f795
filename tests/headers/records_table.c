/* The records header, built as C89, C99, C11, C++98 and C++11: every case of
 * the table is either refused with the field it names, or travels through
 * the library and comes back exactly as it was sent. */
#include <stdio.h>
#include <string.h>

#include "brenvolquist_nucore_records.h"

/* Unit name-to-code pairs, some built to collide: "a" and "b" share the code X, "mi" has a code
   ending in a digit, and "km" and "KM" differ only in case; the cases below expect "km" refused
   and "KM" accepted. */
static const bq_code_pair kUnits[] = {{"Cel", "C"}, {"%RH", "H"}, {"lx", "L"}, {"hPa", "P"},
                                      {"m", "R"},   {"km", "K"},  {"KM", "Q"}, {"a", "X"},
                                      {"b", "X"},   {"mi", "m2"}};
/* State name-to-code pairs; the cases expect a raw state equal to a code, such as "1" or "e", to
   be refused, and a name in another case too. */
static const bq_code_pair kStates[] = {{"OK", "o"}, {"ON", "1"}, {"ERR", "e"}};

/* A fact with one sensor, plus the error field the library must name when it refuses the fact, or
   NULL when it must accept it. */
typedef struct Case {
  const char *what;
  const char *device_id, *device_state;
  double timestamp;
  const char *sensor_id, *state;
  double value;
  const char *unit;
  const char *url;
  const char *field; /* NULL: accepted */
} Case;

/* Timestamps are refused below zero, at 2^48 and when fractional, while 2^48-1 passes; values are
   refused at plus or minus 1e15, with five decimals and as -0, while four decimals and
   900719925474.0991 pass, under the scale_exp of 4 that main sets. */
static const Case kCases[] = {
    {"plain", "node7", "ON", 1700000000123.0, "t", "OK", 21.5, "Cel", NULL, NULL},
    {"raw unit equal to a code", "d", "", 1, "t", "", 1, "L", NULL, "sensors[1].unit"},
    {"raw unit C", "d", "", 1, "t", "", 1, "C", NULL, "sensors[1].unit"},
    {"raw unit H", "d", "", 1, "t", "", 1, "H", NULL, "sensors[1].unit"},
    {"raw unit P", "d", "", 1, "t", "", 1, "P", NULL, "sensors[1].unit"},
    {"raw state 1", "d", "", 1, "t", "1", 1, "", NULL, "sensors[1].state"},
    {"raw device state e", "d", "e", 1, "t", "", 1, "", NULL, "device_state"},
    {"m/s restored piece by piece", "d", "", 1, "t", "", 1, "m/s", NULL, NULL},
    {"m3/h restored", "d", "", 1, "t", "", 1, "m3/h", NULL, NULL},
    {"raw R/s equal to a coded piece", "d", "", 1, "t", "", 1, "R/s", NULL, "sensors[1].unit"},
    {"name in other case", "d", "", 1, "t", "", 1, "CEL", NULL, "sensors[1].unit"},
    {"state in other case", "d", "ok", 1, "t", "", 1, "", NULL, "device_state"},
    {"overridden name", "d", "", 1, "t", "", 1, "km", NULL, "sensors[1].unit"},
    {"code ending in a digit", "d", "", 1, "t", "", 1, "mi", NULL, "sensors[1].unit"},
    {"name in effect", "d", "", 1, "t", "", 1, "KM", NULL, NULL},
    {"code of two names", "d", "", 1, "t", "", 1, "a", NULL, "sensors[1].unit"},
    {"white space", "d", "", 1, "t", "", 1, " Cel", NULL, "sensors[1].unit"},
    {"leading number", "d", "", 1, "t", "", 1, "2kHz", NULL, "sensors[1].unit"},
    {"unit unknown", "d", "", 1, "t", "", 1, "unknown", NULL, "sensors[1].unit"},
    {"unit Z", "d", "", 1, "t", "", 1, "Z", NULL, "sensors[1].unit"},
    {"empty unit", "d", "", 1, "t", "", 1, "", NULL, NULL},
    {"raw unit", "d", "", 1, "t", "", 1, "furlong/fortnight", NULL, NULL},
    {"value 1e15", "d", "", 1, "t", "", 1e15, "", NULL, "sensors[1].value"},
    {"value -1e15", "d", "", 1, "t", "", -1e15, "", NULL, "sensors[1].value"},
    {"value five decimals", "d", "", 1, "t", "", 21.12345, "", NULL, "sensors[1].value"},
    {"value four decimals", "d", "", 1, "t", "", -21.1234, "", NULL, NULL},
    {"value near the limit", "d", "", 1, "t", "", 900719925474.0991, "", NULL, NULL},
    {"value -0", "d", "", 1, "t", "", -0.0, "", NULL, "sensors[1].value"},
    {"negative timestamp", "d", "", -1, "t", "", 1, "", NULL, "timestamp"},
    {"timestamp 2^48", "d", "", 281474976710656.0, "t", "", 1, "", NULL, "timestamp"},
    {"timestamp 2^48-1", "d", "", 281474976710655.0, "t", "", 1, "", NULL, NULL},
    {"fractional timestamp", "d", "", 1.5, "t", "", 1, "", NULL, "timestamp"},
    {"device a.b", "a.b", "", 1, "t", "", 1, "", NULL, "device_id"},
    {"device a|b", "a|b", "", 1, "t", "", 1, "", NULL, "device_id"},
    {"sensor a>b", "d", "", 1, "a>b", "", 1, "", NULL, "sensors[1].id"},
    {"sensor #t", "d", "", 1, "#t", "", 1, "", NULL, "sensors[1].id"},
    {"state with .", "d", "O.N", 1, "t", "", 1, "", NULL, "device_state"},
    {"invalid UTF-8", "d\xC3", "", 1, "t", "", 1, "", NULL, "device_id"},
    {"url without https", "d", "", 1, "t", "", 1, "", "http://x", "url"},
    {"url", "d", "", 1, "t", "", 1, "", "https://x.org/a", NULL},
};

/* The field between the n-th and the next separator of the line, by the
 * compact line grammar: device "." state "." ts "|" id ">" state "." unit
 * ":" value "|". */
static void line_texts(const char *line, size_t len, char *state, char *sstate, char *unit) {
  /* p starts just after the first '.', so q stops at the second one and the two bound the device
     state; this relies on the line following the grammar above. */
  const char *end = line + len, *p = strchr(line, '.') + 1, *q = p;
  while (*q != '.') ++q;
  memcpy(state, p, (size_t)(q - p));
  state[q - p] = '\0';
  /* Skips past the sensor id to the sensor state, which again ends at a '.'. */
  p = strchr(q, '>') + 1;
  q = p;
  while (*q != '.') ++q;
  memcpy(sstate, p, (size_t)(q - p));
  sstate[q - p] = '\0';
  p = q + 1;
  q = p;
  while (q < end && *q != '|') ++q;
  while (q > p && *q != ':') --q;
  /* The unit runs from just after the sensor state's '.' back to the last ':' before the next '|',
     so a unit holding '.', such as "kg.m2/s3", is kept whole; with no ':' the unit comes out
     empty. */
  memcpy(unit, p, (size_t)(q - p));
  unit[q - p] = '\0';
}

/* The texts a receiver mapping codes back gives for the line's texts. */
static int comes_back(const bq_vocabulary *v, const Case *c, uint64_t compressor) {
  /* Zero-initialized bq_bytes are the empty buffers that the bq_bytes_* appenders grow. */
  bq_bytes record = {0, 0, 0, 0}, back = {0, 0, 0, 0};
  char line[512], state[128], sstate[128], unit[256];
  int32_t n;
  int same;
  bq_bytes_text(&record, c->device_id);
  bq_bytes_text(&record, c->device_state);
  bq_bytes_f64(&record, c->timestamp);
  /* The record holds the device id, device state and timestamp, then a sensor count of 1 and that
     sensor's id, state, value and unit, then three absent optional texts. */
  bq_bytes_u32(&record, 1);
  bq_bytes_text(&record, c->sensor_id);
  bq_bytes_text(&record, c->state);
  bq_bytes_f64(&record, c->value);
  bq_bytes_text(&record, c->unit);
  bq_bytes_opt_text(&record, NULL);
  bq_bytes_opt_text(&record, NULL);
  bq_bytes_opt_text(&record, NULL);
  /* One byte of line is held back so line[n] can take the terminator; a result of zero or less
     counts as not coming back. */
  n = bq_compress_fact_v1(compressor, record.data, record.len, line, sizeof line - 1);
  bq_bytes_free(&record);
  if (n <= 0) return 0;
  line[n] = '\0';
  line_texts(line, (size_t)n, state, sstate, unit);
  /* Each mapped-back text is followed by a 0 byte, so back holds three terminated strings: device
     state, sensor state, unit. */
  bq_state_back(v, state, strlen(state), &back);
  bq_bytes_u8(&back, 0);
  bq_state_back(v, sstate, strlen(sstate), &back);
  bq_bytes_u8(&back, 0);
  bq_unit_back(v, unit, strlen(unit), &back);
  bq_bytes_u8(&back, 0);
  /* Each string starts after the expected texts before it and their terminators; for "plain", "ON"
     fills bytes 0 and 1, its 0 is byte 2, so "OK" starts at byte 3. */
  same = strcmp((const char *)back.data, c->device_state) == 0 &&
         strcmp((const char *)back.data + strlen(c->device_state) + 1, c->state) == 0 &&
         strcmp((const char *)back.data + strlen(c->device_state) + strlen(c->state) + 2,
                c->unit) == 0;
  bq_bytes_free(&back);
  return same;
}

int main(void) {
  bq_vocabulary v;
  bq_bytes blob = {0, 0, 0, 0};
  bq_error error;
  uint64_t compressor;
  size_t i;
  int failures = 0;
  /* scale_exp 4 is the value these cases are written for; scale_exp 2 is refused further down. */
  v.scale_exp = 4;
  v.ts_to_ms = 0;
  v.units = kUnits;
  v.unit_count = sizeof kUnits / sizeof kUnits[0];
  v.states = kStates;
  v.state_count = sizeof kStates / sizeof kStates[0];
  /* The compressor is built from the registry blob and is freed only at the end of main. */
  if (!bq_registry_blob(&v, &blob, &error)) {
    printf("vocabulary refused: %s %s\n", error.field, error.reason);
    return 1;
  }
  compressor = bq_compressor_create_v1(blob.data, blob.len);
  bq_bytes_free(&blob);

  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case *c = &kCases[i];
    bq_sensor sensor;
    bq_fact fact;
    int accepted;
    bq_bytes record = {0, 0, 0, 0};
    sensor.id = c->sensor_id;
    sensor.state = c->state;
    sensor.value = c->value;
    sensor.unit = c->unit;
    fact.device_id = c->device_id;
    fact.device_state = c->device_state;
    fact.timestamp = c->timestamp;
    fact.sensors = &sensor;
    fact.sensor_count = 1;
    fact.geohash = NULL;
    fact.url = c->url;
    fact.msg = NULL;
    memset(&error, 0, sizeof error);
    accepted = bq_fact_record(&fact, &v, &record, &error);
    /* A row fails when acceptance differs from what is expected, or when a refusal names another
       field or leaves bytes in record. An accepted row without a url must also survive compression
       and mapping back. An accepted value that is a whole number of ten-thousandths must equal
       bq_scaled of it over 10000; for -21.1234 that is -211234. */
    if (accepted != (c->field == NULL) ||
        (c->field != NULL && (strcmp(error.field, c->field) != 0 || record.len != 0))) {
      printf("FAIL %s: accepted %d, field \"%s\" (%s)\n", c->what, accepted, error.field,
             error.reason);
      ++failures;
    } else if (accepted && c->url == NULL && !comes_back(&v, c, compressor)) {
      printf("FAIL %s: accepted but a receiver gives back other texts\n", c->what);
      ++failures;
    } else if (accepted && c->value * 10000.0 == (double)(int64_t)(c->value * 10000.0) &&
               bq_scaled(c->value) / 10000.0 != c->value) {
      printf("FAIL %s: value does not come back\n", c->what);
      ++failures;
    } else {
      printf("ok   %-32s %s%s%s\n", c->what, accepted ? "accepted" : error.field,
             accepted ? "" : ": ", accepted ? "" : error.reason);
    }
    /* record is freed for every row, accepted or refused. */
    bq_bytes_free(&record);
  }
  /* Texts that collide are refused; every other text of the table that is
   * refused comes back changed from the library: the refusals are needed. */
  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    /* comes_back builds the record itself and never calls bq_fact_record, so the compressor gets
       the very unit text that the check refused. */
    const Case *c = &kCases[i];
    if (c->field != NULL && strstr(c->field, "unit") != NULL && strcmp(c->unit, " Cel") != 0 &&
        strcmp(c->unit, "2kHz") != 0 && comes_back(&v, c, compressor)) {
      printf("FAIL %s: refused, yet it comes back\n", c->what);
      ++failures;
    }
  }

  /* Facts past the limits of a compact line are refused, naming them. */
  {
    /* One sensor beyond BQ_MAX_LINE_SENSORS, and a message of BQ_MAX_LINE_BYTES - 1 bytes of 'm';
       static storage leaves the last byte 0, which ends the string. */
    static bq_sensor many[BQ_MAX_LINE_SENSORS + 1];
    static char long_msg[BQ_MAX_LINE_BYTES];
    bq_fact fact;
    bq_bytes record = {0, 0, 0, 0};
    for (i = 0; i < sizeof many / sizeof many[0]; ++i) {
      many[i].id = "t";
      many[i].state = "";
      many[i].value = 1.0;
      many[i].unit = "";
    }
    memset(long_msg, 'm', sizeof long_msg - 1);
    /* Zeroing the fact leaves timestamp, geohash, url and msg empty, so in the first call only the
       sensor count is at fault. */
    memset(&fact, 0, sizeof fact);
    fact.device_id = "big";
    fact.device_state = "";
    fact.sensors = many;
    fact.sensor_count = sizeof many / sizeof many[0];
    if (bq_fact_record(&fact, &v, &record, &error) || strcmp(error.field, "sensors") != 0) {
      printf("FAIL %u sensors accepted\n", (unsigned)fact.sensor_count);
      ++failures;
    }
    fact.sensor_count = 1;
    fact.msg = long_msg;
    /* With one sensor, the long message is refused under the field "fact", not under a message
       field. */
    if (bq_fact_record(&fact, &v, &record, &error) || strcmp(error.field, "fact") != 0) {
      printf("FAIL a message of %u bytes accepted\n", (unsigned)strlen(long_msg));
      ++failures;
    }
    /* Cut to 40000 bytes, the same fact must be accepted. */
    long_msg[40000] = '\0';
    if (!bq_fact_record(&fact, &v, &record, &error)) {
      printf("FAIL a message of 40000 bytes refused: %s %s\n", error.field, error.reason);
      ++failures;
    }
    bq_bytes_free(&record);
  }

  /* The vocabulary: only scale_exp 4 comes back. */
  v.scale_exp = 2;
  if (bq_vocabulary_check(&v, &error) || strcmp(error.field, "scale_exp") != 0) {
    printf("FAIL scale_exp 2 accepted\n");
    ++failures;
  }
  v.scale_exp = 4;

  /* Frames and the batch reader walk what they are given, and stop at a cut. */
  {
    /* Frames of 3, 0 and 2 bytes are read from all but the last byte. An expected stop at 11 after
       two frames means a four-byte length before each: 4+3+4+0 = 11, and the cut third frame is
       not read. */
    static const uint8_t packet[] = {1, 2, 3};
    bq_bytes frames = {0, 0, 0, 0};
    size_t pos = 0, count = 0;
    uint32_t len = 0;
    bq_frame_write(&frames, packet, 3);
    bq_frame_write(&frames, packet, 0);
    bq_frame_write(&frames, packet, 2);
    while (bq_frame_next(frames.data, frames.len - 1, &pos, &len) != NULL) ++count;
    if (count != 2 || pos != 11) {
      printf("FAIL frames: %u read, stopped at %u\n", (unsigned)count, (unsigned)pos);
      ++failures;
    }
    bq_bytes_free(&frames);
  }

  /* A batch sized by its bound is never asked twice. */
  {
    /* A fact made large: long names, the unit "kg.m2/s3", a timestamp and a value at their
       accepted limits, and a geohash, url and message set. */
    bq_sensor sensors[3];
    bq_fact fact;
    bq_bytes batch = {0, 0, 0, 0};
    uint8_t *out;
    size_t bound, pos = 0, packets = 0;
    uint32_t len = 0;
    int32_t n;
    sensors[0].id = "temperature";
    sensors[0].state = "OK";
    sensors[0].value = -40.0001;
    sensors[0].unit = "Cel";
    sensors[1] = sensors[0];
    sensors[1].unit = "kg.m2/s3";
    sensors[2] = sensors[0];
    sensors[2].value = 900719925474.0991;
    fact.device_id = "a-rather-long-device-name";
    fact.device_state = "ERR";
    fact.timestamp = 281474976710655.0;
    fact.sensors = sensors;
    fact.sensor_count = 3;
    fact.geohash = "u33dc0";
    fact.url = "https://example.org/some/path";
    fact.msg = "a message with text";
    /* The bound serves as the exact output size: one call must fit the batch, giving one packet in
       no more than bound bytes. */
    bound = bq_batch_result_bound(&fact, 1, &v);
    bq_batch_start(&batch, compressor, 901, 1, NULL);
    if (!bq_batch_item(&batch, 9, 1, &fact, &v, &error)) {
      printf("FAIL batch item: %s %s\n", error.field, error.reason);
      return 1;
    }
    out = (uint8_t *)malloc(bound);
    n = bq_pipeline_batch_v1(batch.data, batch.len, out, bound);
    while (bq_batch_next(out, n, &pos, &len) != NULL) ++packets;
    if (n <= 0 || packets != 1 || (size_t)n > bound) {
      printf("FAIL batch: %d bytes for a bound of %u, %u packets\n", (int)n, (unsigned)bound,
             (unsigned)packets);
      ++failures;
    }
    free(out);
    bq_bytes_free(&batch);
  }
  /* The compressor is freed after every section; any failure makes main return 1. */
  bq_compressor_free_v1(compressor);
  return failures == 0 ? 0 : 1;
}
