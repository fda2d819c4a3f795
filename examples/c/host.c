/* A C host, sender and receiver in one process: three nodes report a
 * temperature and a humidity every 4 seconds. The sender compresses, fuses and
 * frames all readings with one batch call; the receiver decodes each packet
 * back into a JSON fact. Sender and receiver use fusion contexts of their
 * own, as two machines would. */
#include <stdio.h>
#include <string.h>

#include "brenvolquist_nucore.h"
#include "records.h"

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
  const bq_code units[] = {{"Cel", "C"}, {"%RH", "H"}};
  const bq_code states[] = {{"OK", "o"}, {"ON", "1"}};
  bq_rec vocabulary = {0};
  rec_vocabulary(&vocabulary, 4, units, 2, states, 2);
  const uint64_t compressor = bq_compressor_create_v1(vocabulary.data, vocabulary.len);
  rec_free(&vocabulary);
  if (compressor == 0) return fprintf(stderr, "vocabulary refused\n"), 1;

  /* Sender: every reading of every node in one batch. */
  bq_rec batch = {0};
  rec_batch_start(&batch, compressor, kSenderCtx, kNodes * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    for (int node = 0; node < kNodes; ++node) {
      char device[16];
      snprintf(device, sizeof device, "node%d", node + 1);
      const bq_sensor sensors[] = {
          {"t", "OK", 20.0 + node + (round >= 2 ? 0.25 : 0.0), "Cel"}, /* changes once */
          {"h", "OK", 40.5, "%RH"},                                    /* never changes */
      };
      bq_rec fact = {0};
      rec_fact(&fact, device, "ON", 1700000000000.0 + 4000.0 * round, sensors, 2);
      rec_batch_item(&batch, (uint32_t)(node + 1), &fact);
      rec_free(&fact);
    }
  }
  static uint8_t packets[1 << 16];
  const int32_t n = bq_pipeline_batch_v1(batch.data, batch.len, packets, sizeof packets);
  rec_free(&batch);
  bq_compressor_free_v1(compressor);
  if (n <= 0) return fprintf(stderr, "batch failed: %d\n", (int)n), 1;

  /* Receiver: each packet, as it would arrive, back into a fact. */
  size_t pos = 0;
  uint32_t len = 0;
  int facts = 0, bytes = 0;
  const uint8_t *packet;
  while ((packet = batch_next(packets, n, &pos, &len)) != NULL) {
    static char request[1 << 12], json[1 << 12];
    const size_t m = decompress_request(request, sizeof request, kReceiverCtx, packet, len);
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
  printf("%d facts in %d packet bytes\n", facts, bytes);
  return facts == kNodes * kRounds ? 0 : 1;
}
