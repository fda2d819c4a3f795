// The NATS transport: JetStream publishing with acknowledgements and
// de-duplication ids, and one partition's durable pull consumer.
#include "transport_nats.hpp"

#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nucore::tool {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int kFetchWaitMs = 500;  // how long a receiver's fetch waits for messages

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
  g_stop = 1;
}

void install_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

std::string status_text(natsStatus status, std::string_view what) {
  std::string out(what);
  out += ": ";
  out += natsStatus_GetText(status);
  const char *detail = nats_GetLastError(nullptr);
  if (detail != nullptr && *detail != '\0' &&
      std::string_view(detail) != natsStatus_GetText(status)) {
    out += " (";
    out += detail;
    out += ')';
  }
  return out;
}

// A token of a subject: not empty, no wildcard, no separator, no white space.
bool plain_token(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    if (c == '*' || c == '>' || c == '.' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return false;
    }
  }
  return true;
}

bool plain_subject(std::string_view subject) {
  for (size_t at = 0;;) {
    const size_t dot = subject.find('.', at);
    if (!plain_token(subject.substr(at, dot - at))) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

// A connection and its JetStream context, destroyed together.
struct Connection {
  natsConnection *connection = nullptr;
  jsCtx *js = nullptr;

  Connection() = default;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() {
    jsCtx_Destroy(js);
    if (connection != nullptr) {
      natsConnection_Close(connection);
      natsConnection_Destroy(connection);
    }
  }

  // Connects to the servers of url (comma-separated) and keeps reconnecting
  // to any of them for as long as the process runs.
  bool open(const std::string &url, jsOptions *js_options, std::string &error,
            std::atomic<bool> *reconnected = nullptr) {
    std::vector<std::string> servers;
    for (size_t at = 0;;) {
      const size_t comma = url.find(',', at);
      servers.push_back(url.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    std::vector<const char *> server_list;
    for (const std::string &server : servers) server_list.push_back(server.c_str());
    natsOptions *options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s == NATS_OK) {
      s = natsOptions_SetServers(options, server_list.data(), static_cast<int>(server_list.size()));
    }
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 200);
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options, 64 << 20);
    if (s == NATS_OK) s = natsOptions_SetTimeout(options, 5000);
    if (s == NATS_OK && reconnected != nullptr) {
      s = natsOptions_SetReconnectedCB(
          options,
          [](natsConnection *, void *flag) { static_cast<std::atomic<bool> *>(flag)->store(true); },
          reconnected);
    }
    if (s != NATS_OK) {
      natsOptions_Destroy(options);
      error = status_text(s, "cannot set up the NATS client");
      return false;
    }
    s = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    if (s != NATS_OK) {
      error = status_text(s, "cannot connect to " + url);
      return false;
    }
    s = natsConnection_JetStream(&js, connection, js_options);
    if (s != NATS_OK) {
      error = status_text(s, "cannot open JetStream at " + url);
      return false;
    }
    return true;
  }
};

// Counts the outcome of asynchronous publications; called on the client's
// own thread.
struct AckCounts {
  std::mutex mutex;
  uint64_t stored = 0;
  uint64_t duplicates = 0;
  uint64_t failed = 0;
  std::string last_error;
};

void on_publish_ack(jsCtx *, natsMsg *msg, jsPubAck *ack, jsPubAckErr *failure, void *closure) {
  auto *counts = static_cast<AckCounts *>(closure);
  {
    const std::lock_guard lock(counts->mutex);
    if (ack != nullptr) {
      ++(ack->Duplicate ? counts->duplicates : counts->stored);
    } else {
      ++counts->failed;
      if (failure != nullptr) {
        counts->last_error =
            failure->ErrText != nullptr ? failure->ErrText : natsStatus_GetText(failure->Err);
      }
    }
  }
  natsMsg_Destroy(msg);
}

class NatsSink final : public PacketSink {
 public:
  explicit NatsSink(const NatsOptions &options) : options_(options) {}
  ~NatsSink() override = default;
  NatsSink(const NatsSink &) = delete;
  NatsSink &operator=(const NatsSink &) = delete;

  bool open(std::string &error) {
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.PublishAsync.MaxPending = static_cast<int64_t>(options_.in_flight) + 1;
    js_options.PublishAsync.AckHandler = on_publish_ack;
    js_options.PublishAsync.AckHandlerClosure = &counts_;
    return connection_.open(options_.url, &js_options, error);
  }

  bool publish(uint32_t aid, std::string_view packet, std::string &error) override {
    auto subject = nats_subject_for(options_.subject_template, aid);
    if (!subject) {
      error = "--subject \"" + options_.subject_template + "\" gives no valid subject for device " +
              std::to_string(aid);
      return false;
    }
    window_.push_back({std::move(*subject), std::string(packet),
                       options_.sender_id + "-" + std::to_string(published_)});
    ++published_;
    if (!send(window_.back())) retry_ = true;
    if (window_.size() >= options_.in_flight) return settle(error);
    return true;
  }
  bool flush(std::string &error) override { return settle(error); }
  bool finish(std::string &error) override {
    if (!settle(error)) return false;
    if (duplicates_ > 0) {
      report("send", std::to_string(duplicates_) +
                         " messages were sent again after a failure; the stream had kept them "
                         "already and dropped the copies");
    }
    return true;
  }
  uint64_t published() const override { return published_; }
  uint64_t acknowledged() const override { return acknowledged_; }

 private:
  struct Pending {
    std::string subject;
    std::string packet;
    std::string id;
  };

  bool send(const Pending &message) {
    jsPubOptions publish_options;
    jsPubOptions_Init(&publish_options);
    publish_options.MsgId = message.id.c_str();
    publish_options.MaxWait = 5000;
    return js_PublishAsync(connection_.js, message.subject.c_str(), message.packet.data(),
                           static_cast<int>(message.packet.size()), &publish_options) == NATS_OK;
  }

  // Waits until the stream has acknowledged every message of the window.
  // After a failure the whole window goes out again, with the same ids.
  bool settle(std::string &error) {
    if (window_.empty()) return true;
    const auto start = Clock::now();
    for (int attempt = 0;; ++attempt) {
      jsPubOptions wait_options;
      jsPubOptions_Init(&wait_options);
      wait_options.MaxWait = 10000;
      const natsStatus s = js_PublishAsyncComplete(connection_.js, &wait_options);
      if (s != NATS_OK) {
        natsMsgList left;
        if (js_PublishAsyncGetPendingList(&left, connection_.js) == NATS_OK) {
          natsMsgList_Destroy(&left);
        }
        retry_ = true;
      }
      uint64_t failed, duplicates;
      std::string why;
      {
        const std::lock_guard lock(counts_.mutex);
        failed = counts_.failed;
        duplicates = counts_.duplicates;
        why = counts_.last_error;
        counts_.stored = counts_.duplicates = counts_.failed = 0;
        counts_.last_error.clear();
      }
      if (attempt > 0) duplicates_ += duplicates;
      if (failed > 0) retry_ = true;
      if (!retry_) break;
      if (Clock::now() - start > std::chrono::seconds(options_.ack_timeout_s)) {
        error = std::to_string(window_.size()) + " of " + std::to_string(published_) +
                " messages were not acknowledged by the stream within " +
                std::to_string(options_.ack_timeout_s) + " s" +
                (why.empty() ? std::string() : " (last error: " + why + ")");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * std::min(attempt + 1, 5)));
      retry_ = false;
      for (const Pending &message : window_) {
        if (!send(message)) {
          retry_ = true;
          break;
        }
      }
    }
    acknowledged_ += window_.size();
    window_.clear();
    return true;
  }

  NatsOptions options_;
  Connection connection_;
  AckCounts counts_;
  std::vector<Pending> window_;
  bool retry_ = false;
  uint64_t published_ = 0;
  uint64_t acknowledged_ = 0;
  uint64_t duplicates_ = 0;
};

// A partition's messages through its durable pull consumer. Handed-over
// messages stay with the source until acknowledged; those the receiver did
// not acknowledge are handed over again, in order, before anything new.
//
// The position of the last acknowledged message is kept in the state
// directory before the acknowledgement goes to the server. A message the
// server delivers again that was written already (by a receiver that died
// between writing and acknowledging: at or below the position it left; or
// by this one, whose acknowledgement was lost with a server) is
// acknowledged and skipped.
//
// Order: the server hands new messages to a restarted receiver at once,
// but those its predecessor held unacknowledged only once their
// acknowledgement wait has passed. So when a receiver starts, and after the
// connection comes back, it first asks the consumer how many messages are
// out: while some are out that this receiver does not hold, it keeps back
// every message newer than the newest delivered then, and hands them over
// once the older ones have come back. A message delivered again after newer
// ones were handed over (a delivery lost on the way) is reported.
class NatsSource final : public PacketSource {
 public:
  explicit NatsSource(const NatsOptions &options) : options_(options) {}
  ~NatsSource() override {
    release(held_.size());
    for (const Held &h : deferred_) natsMsg_Destroy(h.msg);
    natsSubscription_Destroy(subscription_);
  }
  NatsSource(const NatsSource &) = delete;
  NatsSource &operator=(const NatsSource &) = delete;

  bool open(std::string &error) {
    if (!options_.state_dir.empty()) {
      position_path_ = options_.state_dir + "/nats-position-" + options_.layout.stream + "-" +
                       ClusterLayout::consumer_name(options_.partition);
      if (!load_position(error)) return false;
    }
    start_position_ = position_;
    if (!connection_.open(options_.url, nullptr, error, &reconnected_)) return false;
    const ClusterLayout &layout = options_.layout;
    const std::string durable = ClusterLayout::consumer_name(options_.partition);
    const std::string filter = layout.partition_filter(options_.partition);
    // The consumer as configured (see cluster-config), else a new one.
    jsSubOptions sub_options;
    jsSubOptions_Init(&sub_options);
    sub_options.Stream = layout.stream.c_str();
    sub_options.Consumer = durable.c_str();
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_PullSubscribe(&subscription_, connection_.js, filter.c_str(), durable.c_str(),
                                    nullptr, &sub_options, &code);
    if (s == NATS_NOT_FOUND || code == JSConsumerNotFoundErr) {
      jsSubOptions_Init(&sub_options);
      sub_options.Stream = layout.stream.c_str();
      sub_options.Config.AckPolicy = js_AckExplicit;
      sub_options.Config.AckWait = static_cast<int64_t>(layout.ack_wait_s) * kNanosPerSecond;
      sub_options.Config.MaxAckPending = static_cast<int64_t>(layout.max_ack_pending);
      s = js_PullSubscribe(&subscription_, connection_.js, filter.c_str(), durable.c_str(), nullptr,
                           &sub_options, &code);
    }
    if (s != NATS_OK) {
      error = status_text(s, "cannot read partition " + std::to_string(options_.partition) +
                                 " (consumer " + durable + " of stream " + layout.stream + ")");
      return false;
    }
    install_stop_signals();
    last_message_ = Clock::now();
    set_barrier();
    return true;
  }

  bool next(std::vector<Delivery> &out, std::string &error) override {
    if (!failure_.empty()) {
      error = failure_;
      return false;
    }
    if (g_stop != 0) return false;
    if (reconnected_.exchange(false)) set_barrier();
    if (barrier_) check_barrier();
    if (handed_ < held_.size()) {
      hand_over(out);
      return true;
    }
    natsMsgList list{};
    const natsStatus s = natsSubscription_Fetch(
        &list, subscription_, static_cast<int>(options_.batch), kFetchWaitMs, nullptr);
    if (s == NATS_CONNECTION_CLOSED || s == NATS_INVALID_SUBSCRIPTION) {
      error = status_text(s, "lost partition " + std::to_string(options_.partition));
      return false;
    }
    if (s != NATS_OK) {
      // A timeout, or a server or leader away for a while: ask again.
      natsMsgList_Destroy(&list);
      if (s != NATS_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (options_.idle_exit_s > 0 &&
          Clock::now() - last_message_ > std::chrono::seconds(options_.idle_exit_s)) {
        return false;
      }
      return true;
    }
    last_message_ = Clock::now();
    for (int i = 0; i < list.Count; ++i) {
      natsMsg *msg = list.Msgs[i];
      list.Msgs[i] = nullptr;
      uint64_t sequence = 0, delivered = 1;
      jsMsgMetaData *meta = nullptr;
      if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
        sequence = meta->Sequence.Stream;
        delivered = meta->NumDelivered;
        jsMsgMetaData_Destroy(meta);
      }
      // A consumer whose leader moved may deliver again what was acknowledged
      // without counting it as a second delivery.
      if (written_.contains(sequence) || (delivered > 1 && sequence <= start_position_)) {
        natsMsg_Ack(msg, nullptr);
        natsMsg_Destroy(msg);
        continue;
      }
      if (delivered > 1 && sequence < highest_handed_) {
        report("receive", "partition " + std::to_string(options_.partition) + ": message " +
                              std::to_string(sequence) + " on " + natsMsg_GetSubject(msg) +
                              " came again after newer ones were written; applied out of order");
      }
      if (barrier_ && sequence > barrier_sequence_) {
        deferred_.push_back({msg, sequence});
        continue;
      }
      held_.push_back({msg, sequence});
    }
    natsMsgList_Destroy(&list);
    hand_over(out);
    return true;
  }

  bool acknowledge(size_t count, std::string &error) override {
    count = std::min(count, held_.size());
    handed_ = 0;  // what is not acknowledged goes out again
    if (count == 0) return true;
    const uint64_t sequence = held_[count - 1].sequence;
    if (sequence > position_) {
      position_ = sequence;
      if (!position_path_.empty() && !save_position(error)) {
        failure_ = error;  // the next call ends the run: nothing is acknowledged
        return false;
      }
    }
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
      written_.insert(held_[i].sequence);
      if (natsMsg_Ack(held_[i].msg, nullptr) != NATS_OK && ok) {
        error = "an acknowledgement did not go out; the server sends those messages again";
        ok = false;
      }
    }
    release(count);
    while (written_.size() > (1 << 20)) written_.erase(written_.begin());
    return ok;
  }

 private:
  struct Held {
    natsMsg *msg;
    uint64_t sequence;
  };

  // Starts keeping back new messages when the consumer has messages out
  // that this receiver does not hold. A fetch of a receiver that died may
  // still be served until it expires; the barrier is set after that.
  void set_barrier() {
    jsConsumerInfo *info = nullptr;
    const std::string durable = ClusterLayout::consumer_name(options_.partition);
    auto ask = [&] {
      jsConsumerInfo_Destroy(info);
      info = nullptr;
      return js_GetConsumerInfo(&info, connection_.js, options_.layout.stream.c_str(),
                                durable.c_str(), nullptr, nullptr) == NATS_OK;
    };
    if (!ask()) {
      reconnected_ = true;  // ask again next time
      return;
    }
    if (static_cast<uint64_t>(info->NumAckPending) > held_.size() + deferred_.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kFetchWaitMs + 500));
      if (!ask()) {
        reconnected_ = true;
        return;
      }
    }
    if (static_cast<uint64_t>(info->NumAckPending) > held_.size() + deferred_.size()) {
      barrier_ = true;
      barrier_sequence_ = std::max(barrier_sequence_, info->Delivered.Stream);
    }
    jsConsumerInfo_Destroy(info);
  }

  // Ends the barrier once every message out is one this receiver holds.
  void check_barrier() {
    jsConsumerInfo *info = nullptr;
    const std::string durable = ClusterLayout::consumer_name(options_.partition);
    if (js_GetConsumerInfo(&info, connection_.js, options_.layout.stream.c_str(), durable.c_str(),
                           nullptr, nullptr) != NATS_OK) {
      return;
    }
    const bool done = static_cast<uint64_t>(info->NumAckPending) <= held_.size() + deferred_.size();
    jsConsumerInfo_Destroy(info);
    if (!done) return;
    barrier_ = false;
    barrier_sequence_ = 0;
    for (const Held &h : deferred_) held_.push_back(h);
    deferred_.clear();
  }

  void hand_over(std::vector<Delivery> &out) {
    for (; handed_ < held_.size(); ++handed_) {
      highest_handed_ = std::max(highest_handed_, held_[handed_].sequence);
      natsMsg *msg = held_[handed_].msg;
      out.push_back(
          {natsMsg_GetSubject(msg),
           std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))});
    }
  }

  void release(size_t count) {
    for (size_t i = 0; i < count; ++i) natsMsg_Destroy(held_[i].msg);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  bool load_position(std::string &error) {
    FILE *file = std::fopen(position_path_.c_str(), "r");
    if (file == nullptr) return true;  // a fresh receiver
    unsigned long long value = 0;
    const bool read = std::fscanf(file, "%llu", &value) == 1;
    std::fclose(file);
    if (!read) {
      error = "cannot read the position in " + position_path_;
      return false;
    }
    position_ = value;
    return true;
  }

  bool save_position(std::string &error) {
    const std::string temporary = position_path_ + ".tmp";
    const std::string text = std::to_string(position_) + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write_all(fd, text);
    if (fd >= 0) close(fd);
    if (!ok || std::rename(temporary.c_str(), position_path_.c_str()) != 0) {
      error = "cannot save the position in " + position_path_;
      return false;
    }
    return true;
  }

  NatsOptions options_;
  Connection connection_;
  natsSubscription *subscription_ = nullptr;
  std::deque<Held> held_;
  std::deque<Held> deferred_;  // newer messages kept back behind the barrier
  size_t handed_ = 0;
  bool barrier_ = false;
  uint64_t barrier_sequence_ = 0;
  std::atomic<bool> reconnected_{false};
  std::set<uint64_t> written_;  // acknowledged by this receiver (the latest 2^20)
  uint64_t highest_handed_ = 0;
  uint64_t start_position_ = 0;
  uint64_t position_ = 0;
  std::string position_path_;
  std::string failure_;
  Clock::time_point last_message_;
};

// 16 hexadecimal digits from the system's random source, else from the clock
// and the process id.
std::string random_sender_id() {
  uint64_t value = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
            (static_cast<uint64_t>(getpid()) << 32);
  }
  if (fd >= 0) close(fd);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  return out + "\"";
}

}  // namespace

std::optional<ClusterLayout> layout_from_options(const Options &options, std::string &error) {
  ClusterLayout layout;
  if (auto prefix = options.get("--prefix")) {
    if (!plain_subject(*prefix)) {
      error = "--prefix needs a subject without wildcards or white space, not \"" + *prefix + "\"";
      return std::nullopt;
    }
    layout.prefix = *prefix;
  }
  if (auto stream = options.get("--stream")) {
    if (!plain_token(*stream) || stream->find_first_of("/\\") != std::string::npos) {
      error = "--stream needs a name without '.', '*', '>', '/' or white space, not \"" + *stream +
              "\"";
      return std::nullopt;
    }
    layout.stream = *stream;
  }
  struct Number {
    const char *name;
    uint64_t min, max;
    uint64_t *target;
  };
  const Number numbers[] = {{"--partitions", 1, 1024, &layout.partitions},
                            {"--replicas", 1, 5, &layout.replicas},
                            {"--dup-window", 1, 86400, &layout.duplicate_window_s},
                            {"--ack-wait", 1, 3600, &layout.ack_wait_s},
                            {"--max-ack-pending", 1, 1 << 20, &layout.max_ack_pending}};
  for (const Number &number : numbers) {
    if (auto text = options.get(number.name)) {
      const auto value = parse_count(*text, number.max);
      if (!value || *value < number.min) {
        error = std::string(number.name) + " needs a whole number from " +
                std::to_string(number.min) + " to " + std::to_string(number.max) + ", not \"" +
                *text + "\"";
        return std::nullopt;
      }
      *number.target = *value;
    }
  }
  return layout;
}

std::string server_mapping_config(const ClusterLayout &layout) {
  return "# Every server of the cluster: a device's packets land in one partition.\n"
         "mappings = {\n  " +
         quoted(layout.prefix + ".*") + ": " +
         quoted(layout.prefix + ".{{partition(" + std::to_string(layout.partitions) +
                ",1)}}.{{wildcard(1)}}") +
         "\n}\n";
}

std::string stream_config_json(const ClusterLayout &layout) {
  return "{\"name\":" + quoted(layout.stream) + ",\"subjects\":[" + quoted(layout.prefix + ".*.*") +
         "],\"retention\":\"workqueue\",\"storage\":\"file\",\"num_replicas\":" +
         std::to_string(layout.replicas) +
         ",\"duplicate_window\":" + std::to_string(layout.duplicate_window_s * kNanosPerSecond) +
         ",\"discard\":\"old\"}";
}

std::string consumer_config_json(const ClusterLayout &layout, uint64_t k) {
  return "{\"stream_name\":" + quoted(layout.stream) +
         ",\"config\":{\"durable_name\":" + quoted(ClusterLayout::consumer_name(k)) +
         ",\"filter_subject\":" + quoted(layout.partition_filter(k)) +
         ",\"deliver_policy\":\"all\",\"ack_policy\":\"explicit\",\"ack_wait\":" +
         std::to_string(layout.ack_wait_s * kNanosPerSecond) +
         ",\"max_ack_pending\":" + std::to_string(layout.max_ack_pending) +
         ",\"num_replicas\":" + std::to_string(layout.replicas) + "}}";
}

bool create_cluster_objects(const std::string &url, const ClusterLayout &layout,
                            std::string &error) {
  Connection connection;
  if (!connection.open(url, nullptr, error)) return false;
  const std::string subjects = layout.prefix + ".*.*";
  const char *subject_list[] = {subjects.c_str()};
  jsStreamConfig stream;
  jsStreamConfig_Init(&stream);
  stream.Name = layout.stream.c_str();
  stream.Subjects = subject_list;
  stream.SubjectsLen = 1;
  stream.Retention = js_WorkQueuePolicy;
  stream.Storage = js_FileStorage;
  stream.Replicas = static_cast<int64_t>(layout.replicas);
  stream.Duplicates = static_cast<int64_t>(layout.duplicate_window_s) * kNanosPerSecond;
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo *info = nullptr;
  natsStatus s = js_AddStream(&info, connection.js, &stream, nullptr, &code);
  jsStreamInfo_Destroy(info);
  if (s != NATS_OK) {
    error = status_text(s, "cannot create the stream " + layout.stream);
    return false;
  }
  for (uint64_t k = 0; k < layout.partitions; ++k) {
    const std::string durable = ClusterLayout::consumer_name(k);
    const std::string filter = layout.partition_filter(k);
    jsConsumerConfig consumer;
    jsConsumerConfig_Init(&consumer);
    consumer.Durable = durable.c_str();
    consumer.FilterSubject = filter.c_str();
    consumer.DeliverPolicy = js_DeliverAll;
    consumer.AckPolicy = js_AckExplicit;
    consumer.AckWait = static_cast<int64_t>(layout.ack_wait_s) * kNanosPerSecond;
    consumer.MaxAckPending = static_cast<int64_t>(layout.max_ack_pending);
    consumer.Replicas = static_cast<int64_t>(layout.replicas);
    jsConsumerInfo *consumer_info = nullptr;
    s = js_AddConsumer(&consumer_info, connection.js, layout.stream.c_str(), &consumer, nullptr,
                       &code);
    jsConsumerInfo_Destroy(consumer_info);
    if (s != NATS_OK) {
      error = status_text(s, "cannot create the consumer " + durable);
      return false;
    }
  }
  return true;
}

std::optional<NatsOptions> nats_from_options(const Options &options, bool for_receive,
                                             std::string &error) {
  const auto url = options.get("--nats");
  if (!url) {
    for (const OptionDef &def : kNatsOptions) {
      if (options.has(def.name)) {
        error = std::string(def.name) + " needs --nats";
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  if (options.has("--mqtt")) {
    error = "--nats and --mqtt exclude each other";
    return std::nullopt;
  }
  for (const char *name : {"--topic", "--client-id", "--qos", "--username", "--password-file",
                           "--cafile", "--keepalive"}) {
    if (options.has(name)) {
      error = std::string(name) + " is an option of --mqtt";
      return std::nullopt;
    }
  }
  NatsOptions nats;
  nats.url = *url;
  if (url->empty() || url->find_first_of(" \t\n") != std::string::npos) {
    error = "--nats needs nats://HOST:PORT[,nats://HOST:PORT...], not \"" + *url + "\"";
    return std::nullopt;
  }
  const auto layout = layout_from_options(options, error);
  if (!layout) return std::nullopt;
  nats.layout = *layout;
  struct Number {
    const char *name;
    uint64_t min, max;
    uint64_t *target;
    bool for_receive;
  };
  const Number numbers[] = {{"--partition", 0, 1023, &nats.partition, true},
                            {"--fetch", 1, 65536, &nats.batch, true},
                            {"--idle-exit", 1, 86400, &nats.idle_exit_s, true},
                            {"--in-flight", 1, 1 << 20, &nats.in_flight, false},
                            {"--ack-timeout", 1, 86400, &nats.ack_timeout_s, false}};
  for (const Number &number : numbers) {
    auto text = options.get(number.name);
    if (!text) continue;
    if (number.for_receive != for_receive) {
      error = std::string(number.name) + " is an option of " +
              (number.for_receive ? "receive" : "send");
      return std::nullopt;
    }
    const auto value = parse_count(*text, number.max);
    if (!value || *value < number.min) {
      error = std::string(number.name) + " needs a whole number from " +
              std::to_string(number.min) + " to " + std::to_string(number.max) + ", not \"" +
              *text + "\"";
      return std::nullopt;
    }
    *number.target = *value;
  }
  if (for_receive) {
    if (!options.has("--partition")) {
      error = "--nats needs --partition K: the partition this receiver reads";
      return std::nullopt;
    }
    if (nats.partition >= nats.layout.partitions && options.has("--partitions")) {
      error = "--partition " + std::to_string(nats.partition) + " is not one of the " +
              std::to_string(nats.layout.partitions) + " partitions";
      return std::nullopt;
    }
    if (options.has("--subject") || options.has("--sender-id")) {
      error = "--subject and --sender-id are options of send";
      return std::nullopt;
    }
    nats.state_dir = options.get("--registry-root").value_or("");
    return nats;
  }
  for (const char *name : {"--partition", "--stream", "--partitions", "--replicas", "--ack-wait",
                           "--max-ack-pending", "--dup-window", "--prefix"}) {
    if (options.has(name)) {
      error = std::string(name) + " is an option of receive or cluster-config";
      return std::nullopt;
    }
  }
  nats.subject_template = options.get("--subject").value_or("sensors.{aid}");
  if (!nats_subject_for(nats.subject_template, 0)) {
    error = "--subject needs a subject template such as sensors.{aid}, not \"" +
            nats.subject_template + "\"";
    return std::nullopt;
  }
  if (auto id = options.get("--sender-id")) {
    if (id->empty() || id->size() > 64 || id->find_first_of(" \t\r\n") != std::string::npos) {
      error = "--sender-id needs 1 to 64 characters without white space";
      return std::nullopt;
    }
    nats.sender_id = *id;
  } else {
    nats.sender_id = random_sender_id();
  }
  return nats;
}

std::optional<std::string> nats_subject_for(std::string_view subject_template, uint32_t aid) {
  std::string subject = topic_for(subject_template, aid);
  if (!plain_subject(subject)) return std::nullopt;
  return subject;
}

std::unique_ptr<PacketSink> nats_sink(const NatsOptions &options, std::string &error) {
  auto sink = std::make_unique<NatsSink>(options);
  if (!sink->open(error)) return nullptr;
  return sink;
}

std::unique_ptr<PacketSource> nats_source(const NatsOptions &options, std::string &error) {
  auto source = std::make_unique<NatsSource>(options);
  if (!source->open(error)) return nullptr;
  return source;
}

}  // namespace nucore::tool
