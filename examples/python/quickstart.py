import nucore

vocabulary = nucore.Vocabulary(units={"Cel": "C"}, states={"OK": "o", "ON": "1"})
compressor = nucore.Compressor(vocabulary=vocabulary)
facts = [nucore.Fact("node7", "ON", 1700000000123 + 60000 * minute,
                     [nucore.Sensor("t1", "OK", 21.5 + (minute == 2), "Cel")])
         for minute in range(4)]
with nucore.FusionSender() as sender, nucore.FusionReceiver(vocabulary=vocabulary) as receiver:
    for packet in sender.send_batch(compressor, (nucore.BatchItem(7, f) for f in facts)):
        got = receiver.receive_fact(packet)
        print(len(packet), "bytes ->", got.device_id, got.timestamp, got.sensors[0])
