#include <stdio.h>
#include "brenvolquist_nucore.h"
#include "records.h" /* examples/c/records.h: builds the binary records */

int main(void) {
  const bq_code units[] = {{"Cel", "C"}}, states[] = {{"OK", "o"}, {"ON", "1"}};
  const bq_sensor temperature = {"t1", "OK", 21.5, "Cel"};
  static bq_rec vocabulary, fact, batch; /* records start empty */
  rec_vocabulary(&vocabulary, 4, units, 1, states, 2);
  rec_fact(&fact, "node7", "ON", 1700000000123.0, &temperature, 1);
  uint64_t compressor = bq_compressor_create_v1(vocabulary.data, vocabulary.len);
  rec_batch_start(&batch, compressor, /* sender ctx_id */ 1, /* facts */ 1);
  rec_batch_item(&batch, /* src_aid */ 7, &fact);
  static uint8_t packets[4096];
  static char request[8192], json[8192];
  int32_t n = bq_pipeline_batch_v1(batch.data, batch.len, packets, sizeof packets);
  size_t pos = 0;
  uint32_t len = 0;
  const uint8_t *packet = batch_next(packets, n, &pos, &len); /* the first packet */
  size_t m = decompress_request(request, sizeof request, /* receiver ctx_id */ 2, packet, len);
  n = bq_fusion_decompress_json_v1(request, m, json, sizeof json);
  printf("%u-byte packet -> %.*s\n", (unsigned)len, n > 0 ? (int)n : 0, json);
  return n > 0 ? 0 : 1;
}
