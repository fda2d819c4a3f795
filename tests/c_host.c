/* A C host with no Python in it: links against the library file at build time
 * and also loads it with dlopen; both must work with LD_BIND_NOW=1. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "brenvolquist_nucore.h"

/* Counts failed checks, so main can report every failure before exiting. */
static int failures = 0;
/* A failed check is printed and counted but does not stop the run, so later checks still execute. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static void linked_calls(void) {
  char version[32];
  CHECK(bq_nucore_version(version, sizeof version) == 1);
  CHECK(strcmp(version, "brenvolquist_nucore/0.1.0") == 0);
  char b62[16];
  /* 10000 = 2·62² + 37·62 + 18, giving the digits 2, B and i. */
  CHECK(bq_b62_encode_i64(10000, b62, sizeof b62) == 1 && strcmp(b62, "2Bi") == 0);
  int32_t ok = 0;
  CHECK(bq_b62_decode_i64("2Bi", &ok) == 10000 && ok == 1);
  /* These are the standard check values of "123456789" for CRC-8 with polynomial 0x07 and
     CRC-16/CCITT with initial value 0xFFFF. */
  CHECK(bq_crc8((const uint8_t *)"123456789", 9, 0x07, 0x00) == 0xF4);
  CHECK(bq_crc16_ccitt_pub((const uint8_t *)"123456789", 9, 0x1021, 0xFFFF) == 0x29B1);
  uint8_t out[64];
  CHECK(bq_auto_decompose_input("A.B|", 4, out, sizeof out) == 21);
  /* A null buffer makes the call report the needed size as a negative number. */
  CHECK(bq_auto_decompose_input("A.B|", 4, NULL, 0) == -21);
  char json[8];
  CHECK(bq_standardize_json_v1(NULL, 0, json, sizeof json) == 2 && memcmp(json, "{}", 2) == 0);
}

/* In a fresh process the first handles are fixed: compressors count from 1
 * (a rejected blob consumes none), fusion states from 1000000. */
static void first_handles(void) {
  const uint8_t bad[12] = {0};
  const uint8_t empty_blob[13] = {0};
  /* A 12-byte blob is rejected without taking a handle, so the 13-byte blob still gets handle 1. */
  CHECK(bq_compressor_create_v1(bad, sizeof bad) == 0);
  uint64_t compressor = bq_compressor_create_v1(empty_blob, sizeof empty_blob);
  CHECK(compressor == 1);
  CHECK(bq_compressor_free_v1(compressor) == 1);
  /* A second free of the same handle finds nothing and returns 0. */
  CHECK(bq_compressor_free_v1(compressor) == 0);
  uint64_t state = bq_fusion_state_create_v1();
  CHECK(state == 1000000);
  CHECK(bq_fusion_state_free_v1(state) == 1);
  CHECK(bq_fusion_state_free_v1(state) == 0);
}

/* The sending and receiving path through the C interface only. */
static void fusion_round_trip(void) {
  const char *send = "{\"ctx_id\":11,\"raw_input\":\"1234;node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|\"}";
  uint8_t packet[128];
  int32_t n = bq_fusion_run_json_v1(send, strlen(send), packet, sizeof packet);
  CHECK(n == 16 + 37); /* the whole line is the body of a FULL */
  if (n <= 0) return;
  uint64_t slots[9];
  CHECK(bq_parse_header_min(packet, (size_t)n, slots, 9) == 1);
  /* Slot 0 holds the command and slot 5 the source aid, 1234 from the line's prefix. */
  CHECK(slots[0] == BQ_CMD_FULL && slots[5] == 1234 && slots[6] == 24 && slots[8] == 1);
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char req[256];
  size_t len = (size_t)sprintf(req, "{\"ctx_id\":12,\"packet_b64\":\"");
  /* Base64-encodes the packet by hand, three bytes to four characters, padding the last group with
     '='. */
  for (int32_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)packet[i] << 16;
    if (i + 1 < n) v |= (uint32_t)packet[i + 1] << 8;
    if (i + 2 < n) v |= packet[i + 2];
    req[len++] = b64[(v >> 18) & 63];
    req[len++] = b64[(v >> 12) & 63];
    req[len++] = i + 1 < n ? b64[(v >> 6) & 63] : '=';
    req[len++] = i + 2 < n ? b64[v & 63] : '=';
  }
  len += (size_t)sprintf(req + len, "\"}");
  char fact[512];
  /* Context 12 never saw context 11's template, so the FULL alone must carry enough to rebuild the
     fact. */
  int32_t m = bq_fusion_decompress_json_v1(req, len, fact, sizeof fact);
  CHECK(m > 0);
  if (m > 0) {
    fact[m] = '\0';
    CHECK(strstr(fact, "\"id\":\"node7\"") != NULL);
    CHECK(strstr(fact, "\"s1_v\":21.5") != NULL);
  }
}

static void loaded_calls(const char *path) {
  /* RTLD_NOW resolves every symbol at load time, as LD_BIND_NOW=1 does for the linked calls. */
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    ++failures;
    return;
  }
  int32_t (*version)(char *, size_t) = (int32_t(*)(char *, size_t))dlsym(lib, "bq_nucore_version");
  uint16_t (*crc16)(const uint8_t *, size_t, uint16_t, uint16_t) =
      (uint16_t(*)(const uint8_t *, size_t, uint16_t, uint16_t))dlsym(lib, "bq_crc16_ccitt_pub");
  CHECK(version != NULL && crc16 != NULL);
  if (version != NULL && crc16 != NULL) {
    char text[32];
    CHECK(version(text, sizeof text) == 1 && strcmp(text, BQ_VERSION_TEXT) == 0);
    /* With initial value 0 the same CRC-16 gives 0x31C3 instead of 0x29B1. */
    CHECK(crc16((const uint8_t *)"123456789", 9, 0x1021, 0x0000) == 0x31C3);
  }
  /* Internal names stay hidden. */
  CHECK(dlsym(lib, "_ZN6nucore12decompose_lineESt17basic_string_viewIcSt11char_traitsIcEE") ==
        NULL);
  dlclose(lib);
}

int main(int argc, char **argv) {
  /* first_handles runs before any other call because its handle numbers hold only in a fresh
     process. */
  first_handles();
  linked_calls();
  fusion_round_trip();
  if (argc > 1) loaded_calls(argv[1]);
  if (failures == 0) printf("c_host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
