/* A C host with no Python in it: links against the library file at build time
 * and also loads it with dlopen; both must work with LD_BIND_NOW=1. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "brenvolquist_nucore.h"

static int failures = 0;
#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) {                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                 \
    }                                                             \
  } while (0)

static void linked_calls(void) {
  char version[32];
  CHECK(bq_nucore_version(version, sizeof version) == 1);
  CHECK(strcmp(version, "brenvolquist_nucore/0.1.0") == 0);
  char b62[16];
  CHECK(bq_b62_encode_i64(10000, b62, sizeof b62) == 1 && strcmp(b62, "2Bi") == 0);
  int32_t ok = 0;
  CHECK(bq_b62_decode_i64("2Bi", &ok) == 10000 && ok == 1);
  CHECK(bq_crc8((const uint8_t *)"123456789", 9, 0x07, 0x00) == 0xF4);
  CHECK(bq_crc16_ccitt_pub((const uint8_t *)"123456789", 9, 0x1021, 0xFFFF) == 0x29B1);
  uint8_t out[64];
  CHECK(bq_auto_decompose_input("A.B|", 4, out, sizeof out) == 21);
  CHECK(bq_auto_decompose_input("A.B|", 4, NULL, 0) == -21);
  char json[8];
  CHECK(bq_standardize_json_v1(NULL, 0, json, sizeof json) == 2 && memcmp(json, "{}", 2) == 0);
}

static void loaded_calls(const char *path) {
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
    CHECK(crc16((const uint8_t *)"123456789", 9, 0x1021, 0x0000) == 0x31C3);
  }
  /* Internal names stay hidden. */
  CHECK(dlsym(lib, "_ZN6nucore12decompose_lineESt17basic_string_viewIcSt11char_traitsIcEE") == NULL);
  dlclose(lib);
}

int main(int argc, char **argv) {
  linked_calls();
  if (argc > 1) loaded_calls(argv[1]);
  if (failures == 0) printf("c_host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
