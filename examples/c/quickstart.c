#include <brenvolquist_nucore_records.h> /* typed records, checks and bounds */
#include <stdio.h>

int main(void) {
  const bq_code_pair units[] = {{"Cel", "C"}}, states[] = {{"OK", "o"}, {"ON", "1"}};
  const bq_vocabulary vocabulary = {4, 0, units, 1, states, 2};
  const bq_sensor temperature = {"t1", "OK", 21.5, "Cel"};
  const bq_fact fact = {"node7", "ON", 1700000000123.0, &temperature, 1, NULL, NULL, NULL};
  bq_bytes blob = {0}, batch = {0};
  bq_error error; /* names the field of a fact that would not come back as sent */
  if (!bq_registry_blob(&vocabulary, &blob, &error)) return fprintf(stderr, "%s\n", error.field);
  uint64_t compressor = bq_compressor_create_v1(blob.data, blob.len);
  bq_batch_start(&batch, compressor, /* sender ctx_id */ 1, /* facts */ 1, NULL);
  if (!bq_batch_item(&batch, /* src_aid */ 7, /* force_full */ 0, &fact, &vocabulary, &error))
    return fprintf(stderr, "%s %s\n", error.field, error.reason);
  static uint8_t packets[4096]; /* at least bq_batch_result_bound(&fact, 1, &vocabulary) */
  static char request[8192], json[8192];
  int32_t n = bq_pipeline_batch_v1(batch.data, batch.len, packets, sizeof packets);
  size_t pos = 0;
  uint32_t len = 0;
  const uint8_t *packet = bq_batch_next(packets, n, &pos, &len); /* the first packet */
  size_t m = bq_decompress_request(request, sizeof request, /* receiver ctx_id */ 2, packet, len);
  n = bq_fusion_decompress_json_v1(request, m, json, sizeof json);
  printf("%u-byte packet -> %.*s\n", (unsigned)len, n > 0 ? (int)n : 0, json);
  bq_bytes_free(&blob);
  bq_bytes_free(&batch);
  return n > 0 ? 0 : 1;
}
