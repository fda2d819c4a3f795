import nucore

compressor = nucore.Compressor(units={"Cel": "C"}, states={"OK": "o", "ON": "1"})
fact = nucore.Fact("node7", "ON", 1700000000123, [nucore.Sensor("t1", "OK", 21.5, "Cel")])
sender, receiver = nucore.FusionSender(ctx_id=1), nucore.FusionReceiver(ctx_id=2)
for packet in sender.send_batch(compressor, [nucore.BatchItem(7, fact)]):
    print(len(packet), "bytes ->", receiver.receive(packet))
