/* Built against an installed library (CMake package or pkg-config) with
 * nothing but the installed headers: the version, one line sent and received
 * through the JSON requests, then one fact through the records header (and
 * one refused by it, naming its field). */
#include <stdio.h>
#include <string.h>

#include <brenvolquist_nucore.h>
#include <brenvolquist_nucore_records.h>

static int records_round_trip(void) {
  const bq_code_pair units[] = {{"Cel", "C"}};
  const bq_vocabulary vocabulary = {4, 0, units, 1, NULL, 0};
  const bq_sensor raw_c = {"t", "OK", 21.5, "C"}; /* would come back as "Cel" */
  const bq_sensor celsius = {"t", "OK", 21.5, "Cel"};
  bq_fact fact = {"node7", "ON", 1700000000123.0, &raw_c, 1, NULL, NULL, NULL};
  bq_bytes blob = {0, 0, 0, 0}, batch = {0, 0, 0, 0};
  bq_error error;
  uint8_t packets[512];
  char request[256], json[512];
  size_t pos = 0, m;
  uint32_t len = 0;
  const uint8_t *packet;
  uint64_t compressor;
  int32_t n;
  if (bq_fact_check(&fact, &vocabulary, &error) || strcmp(error.field, "sensors[1].unit") != 0) {
    fprintf(stderr, "a raw unit \"C\" was not refused\n");
    return 1;
  }
  fact.sensors = &celsius;
  if (!bq_registry_blob(&vocabulary, &blob, &error)) return 1;
  compressor = bq_compressor_create_v1(blob.data, blob.len);
  bq_batch_start(&batch, compressor, 11, 1, NULL);
  if (!bq_batch_item(&batch, 7, 0, &fact, &vocabulary, &error)) return 1;
  if (bq_batch_result_bound(&fact, 1, &vocabulary) > sizeof packets) return 1;
  n = bq_pipeline_batch_v1(batch.data, batch.len, packets, sizeof packets);
  packet = bq_batch_next(packets, n, &pos, &len);
  m = bq_decompress_request(request, sizeof request, 12, packet, len);
  n = bq_fusion_decompress_json_v1(request, m, json, sizeof json);
  bq_bytes_free(&blob);
  bq_bytes_free(&batch);
  bq_compressor_free_v1(compressor);
  if (n <= 0 || strstr(json, "\"s1_u\":\"C\",\"s1_v\":21.5") == NULL) {
    fprintf(stderr, "records round trip gave %d\n", (int)n);
    return 1;
  }
  return 0;
}

int main(void) {
  char version[32];
  const char *send = "{\"ctx_id\":1,\"raw_input\":\"1234;node7.ON.AYvP5Wh7|t1>OK.Cel:TVK|\"}";
  const char *receive =
      "{\"ctx_id\":2,\"packet_b64\":"
      "\"PwEAAATSGAGLz+Voe25vZGU3Lk9OLkFZdlA1V2g3fHQxPk9LLkNlbDpUVkt82nVq\"}";
  uint8_t packet[128];
  char fact[512];
  int32_t n, m;
  if (bq_nucore_version(version, sizeof version) != 1 || strcmp(version, BQ_VERSION_TEXT) != 0) {
    fprintf(stderr, "wrong library version\n");
    return 1;
  }
  n = bq_fusion_run_json_v1(send, strlen(send), packet, sizeof packet);
  if (n != 53 || packet[0] != BQ_CMD_FULL) {
    fprintf(stderr, "send gave %d\n", (int)n);
    return 1;
  }
  /* The same packet in standard Base64, as a receiver gets it. */
  m = bq_fusion_decompress_json_v1(receive, strlen(receive), fact, sizeof fact);
  if (m <= 0 || strstr(fact, "\"s1_v\":21.5") == NULL) {
    fprintf(stderr, "receive gave %d\n", (int)m);
    return 1;
  }
  if (records_round_trip() != 0) return 1;
  printf("%s: %.*s\n", version, (int)m, fact);
  return 0;
}
