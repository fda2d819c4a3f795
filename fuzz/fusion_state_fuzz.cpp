// The three binary records of the fusion state handles on arbitrary bytes;
// the first input byte picks the record kind, the rest is the record.
// - seed: acceptance against this harness's reading; an accepted seed
//   replaces exactly its device's record (other devices untouched), a
//   rejected one changes nothing; then the seeded record is used by a
//   sending and a receiving state (apply a changed line, receive-apply its
//   DIFF: the receiver rebuilds the sender's line).
// - apply: acceptance, then the record applied three times (new template,
//   same line, one value changed) with every FusionUpdate compared byte for
//   byte with a model of the encoder, and its HEART and DIFF received by a
//   state seeded with the template.
// - receive-apply: acceptance, then the answer and the stored values
//   compared with a model of the receiver holding the known templates.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brenvolquist_nucore.h"
#include "fusion/fusion_state.hpp"
#include "fuzz_support.hpp"
#include "known_templates.hpp"

namespace {

using Templates = std::map<uint32_t, fuzz::SenderModel::Template>;
using Snapshot = std::map<uint32_t, std::pair<Templates, uint32_t>>;  // templates, next_tid

// ---- Records as this harness reads them ----

struct Seed {
  uint32_t aid = 0;
  Templates templates;  // the later entry of a tid wins
  uint32_t next_tid = 1;
};

bool read_vals(fuzz::Cursor &c, std::vector<std::string> &vals) {
  uint32_t count = 0;
  if (!c.u32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view v;
    if (!c.len_bytes(v)) return false;
    vals.emplace_back(v);
  }
  return true;
}

std::optional<Seed> read_seed(std::span<const uint8_t> bytes) {
  fuzz::Cursor c{bytes};
  Seed seed;
  uint32_t count = 0;
  if (!c.u32(seed.aid) || !c.u32(count)) return std::nullopt;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t tid = 0;
    std::string_view sig;
    std::vector<std::string> vals;
    if (!c.u32(tid) || !c.len_bytes(sig) || !read_vals(c, vals)) return std::nullopt;
    seed.templates[tid] = {std::string(sig), std::move(vals)};
    largest = std::max(largest, tid);
  }
  if (c.left() != 0) return std::nullopt;
  seed.next_tid = count == 0 ? 1 : (largest == 0xFFFFFFFFu ? largest : largest + 1);
  return seed;
}

struct Apply {
  uint32_t aid = 0;
  bool force = false;
  std::string sig;
  std::vector<std::string> vals;
};

std::optional<Apply> read_apply(std::span<const uint8_t> bytes) {
  fuzz::Cursor c{bytes};
  Apply a;
  uint8_t force = 0;
  std::string_view sig;
  if (!c.u32(a.aid) || !c.u8(force) || !c.len_bytes(sig) || !read_vals(c, a.vals) || c.left() != 0)
    return std::nullopt;
  a.force = force != 0;
  a.sig = sig;
  return a;
}

struct Receive {
  uint32_t aid = 0;
  uint8_t cmd = 0;
  uint32_t tid = 0;
  std::string_view ts, body;
};

std::optional<Receive> read_receive(std::span<const uint8_t> bytes) {
  fuzz::Cursor c{bytes};
  Receive r;
  if (!c.u32(r.aid) || !c.u8(r.cmd) || !c.u32(r.tid) || !c.len_bytes(r.ts) ||
      !c.len_bytes(r.body) || c.left() != 0)
    return std::nullopt;
  return r;
}

// ---- Handles ----

struct State {
  uint64_t handle = bq_fusion_state_create_v1();
  State() { FUZZ_CHECK(handle != 0); }
  ~State() { FUZZ_CHECK(bq_fusion_state_free_v1(handle) == 1); }
  State(const State &) = delete;
  State &operator=(const State &) = delete;

  void seed(std::string_view record) const {
    FUZZ_CHECK(bq_fusion_state_seed_v1(handle, fuzz::bytes_of(record).data(), record.size()) == 1);
  }
  // The answer of receive-apply; nothing for 0. With size_first the call is
  // first made with no buffer (the state is updated all the same) and then
  // repeated, which must give the same answer: receiving a packet again
  // writes the same values.
  std::optional<std::string> receive(std::string_view record, bool size_first) const {
    const auto *in = fuzz::bytes_of(record).data();
    int32_t need = 0;
    if (size_first) {
      need = bq_fusion_state_receive_apply_v1(handle, in, record.size(), nullptr, 0);
      FUZZ_CHECK(need <= 0);
      if (need == 0) return std::nullopt;
    }
    const auto answer = fuzz::call_into(record.size() * 2 + 4096, [&](char *out, size_t cap) {
      return bq_fusion_state_receive_apply_v1(handle, in, record.size(),
                                              reinterpret_cast<uint8_t *>(out), cap);
    });
    if (size_first) FUZZ_CHECK(answer && static_cast<int32_t>(answer->size()) == -need);
    return answer;
  }

  // Applies a record once and checks its answer against want (nothing: the
  // record fails). With size_first the only call has no buffer and answers
  // minus the size.
  void apply(std::string_view record, const std::optional<std::string> &want,
             bool size_first) const {
    const auto *in = fuzz::bytes_of(record).data();
    if (size_first) {
      const int32_t need = bq_fusion_state_apply_v1(handle, in, record.size(), nullptr, 0);
      FUZZ_CHECK(need == (want ? -static_cast<int32_t>(want->size()) : 0));
      return;
    }
    const auto answer = fuzz::call_into(record.size() + 4096, [&](char *out, size_t cap) {
      return bq_fusion_state_apply_v1(handle, in, record.size(), reinterpret_cast<uint8_t *>(out),
                                      cap);
    });
    FUZZ_CHECK(answer == want);
  }

  [[nodiscard]] Snapshot snapshot() const {
    const auto ctx = nucore::fusion_state_table().acquire(handle);
    FUZZ_CHECK(ctx != nullptr);
    nucore::GuardedMutex::Hold hold(ctx->lock);
    Snapshot out;
    for (const auto &[aid, dev] : ctx->devices) {
      auto &[templates, next] = out[aid];
      next = dev.next_tid;
      for (const nucore::Template &t : dev.all()) {
        templates[t.tid].sig = t.sig;
        if (t.vals) templates[t.tid].vals = t.vals->to_list();
      }
      fuzz::check_lookups(dev);
    }
    return out;
  }

  [[nodiscard]] std::optional<uint32_t> tid_of(uint32_t aid, const std::string &sig) const {
    const auto ctx = nucore::fusion_state_table().acquire(handle);
    nucore::GuardedMutex::Hold hold(ctx->lock);
    const auto dev = ctx->devices.find(aid);
    if (dev == ctx->devices.end()) return std::nullopt;
    return dev->second.tid_of(sig);
  }
};

// The known templates by device, as their lines decompose.
std::map<uint32_t, Templates> known() {
  std::map<uint32_t, Templates> out;
  for (const auto &k : fuzz::known_templates()) {
    const auto d = nucore::decompose_line(k.line);
    out[k.aid][k.tid] = {d->sig, d->vals};
  }
  return out;
}

constexpr std::string_view kTs = "AYvP5lLb";

// A sender seeded with `templates` applies the line of tid with one value
// changed; a receiver seeded alike receives the DIFF and rebuilds that line.
void seeded_round_trip(uint32_t aid, const Templates &templates, uint32_t next_tid,
                       bool size_first) {
  State sender, receiver;
  const std::string record = fuzz::seed_record(aid, templates);
  sender.seed(record);
  receiver.seed(record);
  fuzz::SenderModel model;
  model.devices[aid].next_tid = next_tid;
  model.devices[aid].templates = templates;
  for (const auto &[tid, t] : templates) model.devices[aid].tid_by_sig[t.sig] = tid;
  for (const auto &[tid, t] : templates) {
    if (sender.tid_of(aid, t.sig) != tid) continue;  // another id holds the signature
    model.devices[aid].tid_by_sig[t.sig] = tid;
    std::vector<std::string> vals = t.vals;
    if (!vals.empty()) vals.back() += 'Z';
    const auto want = model.encode(aid, false, t.sig, vals);
    sender.apply(fuzz::apply_record(aid, false, t.sig, vals), want.bytes(), size_first);
    if (want.cmd == 63) break;
    const auto line =
        receiver.receive(fuzz::receive_record(aid, want.cmd, tid, kTs, want.payload), size_first);
    FUZZ_CHECK(line == fuzz::fill(t.sig, kTs, vals));
    break;
  }
}

void fuzz_seed(std::span<const uint8_t> record, bool size_first) {
  State s;
  for (const auto &[aid, templates] : known()) s.seed(fuzz::seed_record(aid, templates));
  const Snapshot before = s.snapshot();
  const auto mine = read_seed(record);
  const int32_t ok = bq_fusion_state_seed_v1(s.handle, record.data(), record.size());
  FUZZ_CHECK(ok == (mine ? 1 : 0));
  Snapshot after = s.snapshot();
  if (!mine) {
    FUZZ_CHECK(after == before);
    return;
  }
  FUZZ_CHECK(after[mine->aid] == std::make_pair(mine->templates, mine->next_tid));
  after.erase(mine->aid);
  Snapshot others = before;
  others.erase(mine->aid);
  FUZZ_CHECK(after == others);
  seeded_round_trip(mine->aid, mine->templates, mine->next_tid, size_first);
}

void fuzz_apply(std::span<const uint8_t> record, bool size_first) {
  State sender;
  const auto mine = read_apply(record);
  const std::string_view text = fuzz::text_of(record.data(), record.size());
  if (!mine) {
    sender.apply(text, std::nullopt, size_first);
    FUZZ_CHECK(sender.snapshot().empty());
    return;
  }
  fuzz::SenderModel model;
  sender.apply(text, model.encode(mine->aid, mine->force, mine->sig, mine->vals).bytes(),
               size_first);
  const auto tid = model.devices[mine->aid].tid_by_sig.at(mine->sig);
  const auto stored = model.devices[mine->aid].templates;

  // The same line again, then with one value changed.
  const auto heart = model.encode(mine->aid, mine->force, mine->sig, mine->vals);
  sender.apply(text, heart.bytes(), size_first);
  std::vector<std::string> vals = mine->vals;
  if (!vals.empty()) vals.front() += 'Z';
  const auto change = model.encode(mine->aid, mine->force, mine->sig, vals);
  sender.apply(fuzz::apply_record(mine->aid, mine->force, mine->sig, vals), change.bytes(),
               size_first);
  FUZZ_CHECK(sender.snapshot().at(mine->aid).first == model.devices[mine->aid].templates);

  // A receiver seeded with the template after the FULL follows both.
  State receiver;
  receiver.seed(fuzz::seed_record(mine->aid, stored));
  for (const auto *u : {&heart, &change}) {
    if (u->cmd == 63) break;
    const auto &line_vals = u == &heart ? mine->vals : vals;
    const auto line =
        receiver.receive(fuzz::receive_record(mine->aid, u->cmd, tid, kTs, u->payload), size_first);
    FUZZ_CHECK(line == fuzz::fill(mine->sig, kTs, line_vals));
    if (!line) break;  // the receiver kept its values; the sender did not
  }
}

void fuzz_receive(std::span<const uint8_t> record, bool size_first) {
  State s;
  auto model = known();
  for (const auto &[aid, templates] : model) s.seed(fuzz::seed_record(aid, templates));
  const Snapshot before = s.snapshot();
  const auto mine = read_receive(record);
  const auto answer = s.receive(fuzz::text_of(record.data(), record.size()), size_first);
  std::optional<std::string> want;
  if (mine && (mine->cmd == 127 || mine->cmd == 170) && model.contains(mine->aid) &&
      model[mine->aid].contains(mine->tid)) {
    auto &t = model[mine->aid][mine->tid];
    auto vals = mine->cmd == 170 ? fuzz::apply_diff(t.vals, mine->body) : t.vals;
    if (vals) want = fuzz::fill(t.sig, mine->ts, *vals);
    if (want) t.vals = *vals;
  }
  FUZZ_CHECK(answer == want);
  Snapshot after = s.snapshot();
  for (auto &[aid, entry] : after) FUZZ_CHECK(entry.first == model[aid]);
  if (!want) FUZZ_CHECK(after == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> record(data + 1, size - 1);
  const bool size_first = data[0] & 0x80;
  switch (data[0] % 3) {
    case 0:
      fuzz_seed(record, size_first);
      break;
    case 1:
      fuzz_apply(record, size_first);
      break;
    default:
      fuzz_receive(record, size_first);
      break;
  }
  return 0;
}
