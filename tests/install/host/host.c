/* Built against an installed library (CMake package or pkg-config): the
 * version, then one line sent and received through the JSON requests. */
#include <stdio.h>
#include <string.h>

#include <brenvolquist_nucore.h>

int main(void) {
  char version[32];
  if (bq_nucore_version(version, sizeof version) != 1 || strcmp(version, BQ_VERSION_TEXT) != 0) {
    fprintf(stderr, "wrong library version\n");
    return 1;
  }
  const char *send = "{\"ctx_id\":1,\"raw_input\":\"1234;node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|\"}";
  uint8_t packet[128];
  const int32_t n = bq_fusion_run_json_v1(send, strlen(send), packet, sizeof packet);
  if (n != 53 || packet[0] != BQ_CMD_FULL) {
    fprintf(stderr, "send gave %d\n", (int)n);
    return 1;
  }
  /* The same packet in standard Base64, as a receiver gets it. */
  const char *receive =
      "{\"ctx_id\":2,\"packet_b64\":"
      "\"PwEAAATSGAGLz+Voe25vZGU3Lk9OLkFZdlA1V2g3fHQxPk9LLkNlbDpUVkt82nVq\"}";
  char fact[512];
  const int32_t m = bq_fusion_decompress_json_v1(receive, strlen(receive), fact, sizeof fact);
  if (m <= 0 || strstr(fact, "\"s1_v\":21.5") == NULL) {
    fprintf(stderr, "receive gave %d\n", (int)m);
    return 1;
  }
  printf("%s: %.*s\n", version, (int)m, fact);
  return 0;
}
