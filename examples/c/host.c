/* A C host, sender and receiver in one process: three nodes report a
 * temperature and a humidity every 4 seconds. The sender compresses, fuses and
 * frames all readings with one batch call; the receiver decodes each packet
 * back into a JSON fact. Sender and receiver use fusion contexts of their
 * own, as two machines would. */
#include <stdio.h>
#include <string.h>

#include <brenvolquist_nucore_records.h>
#include "brenvolquist_nucore.h"

enum { kNodes = 3, kRounds = 4, kSenderCtx = 1, kReceiverCtx = 2 };

static const char *command_name(uint8_t cmd) {
  switch (bq_cmd_normalize_data(cmd)) {
    case BQ_CMD_FULL:
      return "FULL ";
    case BQ_CMD_HEART:
      return "HEART";
    case BQ_CMD_DIFF:
      return "DIFF ";
    default:
      return "?    ";
  }
}

int main(void) {
  /* The compressor: codes for units and states, values scaled by 10^4. */
  const bq_code_pair units[] = {{"Cel", "C"}, {"%RH", "H"}};
  const bq_code_pair states[] = {{"OK", "o"}, {"ON", "1"}};
  const bq_vocabulary vocabulary = {4, 0, units, 2, states, 2};
  bq_bytes blob = {0};
  bq_error error;
  if (!bq_registry_blob(&vocabulary, &blob, &error)) {
    return fprintf(stderr, "vocabulary: %s %s\n", error.field, error.reason), 1;
  }
  const uint64_t compressor = bq_compressor_create_v1(blob.data, blob.len);
  bq_bytes_free(&blob);
  if (compressor == 0) return fprintf(stderr, "vocabulary refused\n"), 1;

  /* Sender: every reading of every node in one batch. */
  bq_bytes batch = {0};
  bq_batch_start(&batch, compressor, kSenderCtx, kNodes * kRounds, NULL);
  size_t bound = 4; /* the result's size, asked once: the batch changes templates */
  for (int round = 0; round < kRounds; ++round) {
    for (int node = 0; node < kNodes; ++node) {
      char device[16];
      snprintf(device, sizeof device, "node%d", node + 1);
      const bq_sensor sensors[] = {
          {"t", "OK", 20.0 + node + (round >= 2 ? 0.25 : 0.0), "Cel"}, /* changes once */
          {"h", "OK", 40.5, "%RH"},                                    /* never changes */
      };
      const bq_fact fact = {device, "ON", 1700000000000.0 + 4000.0 * round, sensors, 2, NULL,
                            NULL,   NULL};
      if (!bq_batch_item(&batch, (uint32_t)(node + 1), 0, &fact, &vocabulary, &error)) {
        return fprintf(stderr, "%s: %s %s\n", device, error.field, error.reason), 1;
      }
      bound += bq_batch_result_bound(&fact, 1, &vocabulary) - 4;
    }
  }
  uint8_t *packets = (uint8_t *)malloc(bound);
  if (packets == NULL || batch.failed) return fprintf(stderr, "out of memory\n"), 1;
  const int32_t n = bq_pipeline_batch_v1(batch.data, batch.len, packets, bound);
  bq_bytes_free(&batch);
  bq_compressor_free_v1(compressor);
  if (n <= 0) return fprintf(stderr, "batch failed: %d\n", (int)n), 1;

  /* Receiver: each packet, as it would arrive, back into a fact. */
  size_t pos = 0;
  uint32_t len = 0;
  int facts = 0, bytes = 0;
  const uint8_t *packet;
  while ((packet = bq_batch_next(packets, n, &pos, &len)) != NULL) {
    static char request[1 << 12], json[1 << 12];
    const size_t m = bq_decompress_request(request, sizeof request, kReceiverCtx, packet, len);
    const int32_t k = bq_fusion_decompress_json_v1(request, m, json, sizeof json - 1);
    json[k > 0 ? k : 0] = '\0';
    if (len == 0 || k <= 0 || strstr(json, "\"error\"") != NULL) {
      fprintf(stderr, "packet %d not decoded: %s\n", facts + 1, json);
      return 1;
    }
    printf("%s %2u bytes -> %s\n", command_name(packet[0]), (unsigned)len, json);
    ++facts;
    bytes += (int)len;
  }
  free(packets);
  printf("%d facts in %d packet bytes\n", facts, bytes);
  return facts == kNodes * kRounds ? 0 : 1;
}
