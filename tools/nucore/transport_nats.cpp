// The NATS transport: JetStream publishing with acknowledgements and
// de-duplication ids, and one partition's durable pull consumer.
#include "transport_nats.hpp"

#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "stop_signal.hpp"

namespace nucore::tool {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int kFetchWaitMs = 500;  // how long a receiver's fetch waits for messages

// Builds "what: status text" and appends the library's last error for this thread in parentheses,
// but only when it is non-empty and says more than the status text itself.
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
  // An empty token fails, so "a..b", a leading or trailing dot and an empty string are all
  // rejected.
  if (token.empty()) return false;
  for (const char c : token) {
    // Every byte at or below space counts as white space or a control character, which also covers
    // tabs and NUL; 0x7f (DEL) is rejected as well.
    if (c == '*' || c == '>' || c == '.' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return false;
    }
  }
  return true;
}

// Splits at each dot and checks every token. For "a.b", "a" is checked, then "b" with dot == npos,
// where substr takes the rest and the loop ends true.
bool plain_subject(std::string_view subject) {
  for (size_t at = 0;;) {
    const size_t dot = subject.find('.', at);
    // When dot is npos, dot - at wraps around, and substr then simply takes everything from at to
    // the end.
    if (!plain_token(subject.substr(at, dot - at))) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

// A connection and its JetStream context, destroyed together.
struct Connection {
  // Both pointers stay owned by this object even after a failed open, so the destructor also
  // cleans up a connection whose JetStream step failed.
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
  bool open(const std::string &url, jsOptions *js_options, std::string &error) {
    std::vector<std::string> servers;
    for (size_t at = 0;;) {
      const size_t comma = url.find(',', at);
      servers.push_back(url.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    // server_list points into the strings of servers, so servers must stay alive until
    // natsOptions_SetServers has been called.
    std::vector<const char *> server_list;
    for (const std::string &server : servers) server_list.push_back(server.c_str());
    natsOptions *options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s == NATS_OK) {
      s = natsOptions_SetServers(options, server_list.data(), static_cast<int>(server_list.size()));
    }
    // -1 means reconnect without limit. The wait between attempts is 200 ms, up to 64 << 20 =
    // 67108864 bytes of outgoing data is buffered while away, and connecting times out after 5000
    // ms.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 200);
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options, 64 << 20);
    if (s == NATS_OK) s = natsOptions_SetTimeout(options, 5000);
    // Any failed option step lands here, and the options object is destroyed either way.
    if (s != NATS_OK) {
      natsOptions_Destroy(options);
      error = status_text(s, "cannot set up the NATS client");
      return false;
    }
    s = natsConnection_Connect(&connection, options);
    // The options are destroyed right after the connect call, whether it succeeded or not.
    natsOptions_Destroy(options);
    if (s != NATS_OK) {
      error = status_text(s, "cannot connect to " + url);
      return false;
    }
    // js_options is null for receivers and carries the asynchronous acknowledgement handler for
    // senders.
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
  // The handler runs on the client's thread while settle reads and resets these counters on the
  // caller's, so every access takes the mutex.
  std::mutex mutex;
  uint64_t stored = 0;
  uint64_t duplicates = 0;
  uint64_t failed = 0;
  std::string last_error;
};

// A stream answer with Duplicate set means the stream already held a message with that MsgId
// inside its duplicate window. A null ack means the publication failed, and its text is kept for
// the timeout error.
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
  // The handler destroys the message it is handed.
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
    // MaxPending is one more than the window, so the in_flight publications of one window fit
    // under the library's limit on outstanding messages.
    js_options.PublishAsync.MaxPending = static_cast<int64_t>(options_.in_flight) + 1;
    js_options.PublishAsync.AckHandler = on_publish_ack;
    // counts_ is a member, so the handler's closure lives exactly as long as the sink and its
    // connection.
    js_options.PublishAsync.AckHandlerClosure = &counts_;
    return connection_.open(options_.url, &js_options, error);
  }

  // The device id is turned into a subject through the template; a template that yields a
  // wildcard, an empty token or white space fails here.
  bool publish(uint32_t aid, std::string_view packet, std::string &error) override {
    auto subject = nats_subject_for(options_.subject_template, aid);
    if (!subject) {
      error = "--subject \"" + options_.subject_template + "\" gives no valid subject for device " +
              std::to_string(aid);
      return false;
    }
    // The id is sender_id, a dash and the running count, e.g. sender "ab12" and its seventh
    // message give "ab12-6". A resend reuses the same id, so the stream drops the copy.
    window_.push_back({std::move(*subject), std::string(packet),
                       options_.sender_id + "-" + std::to_string(published_)});
    ++published_;
    // A failed send is not an error yet: retry_ makes settle send the whole window again.
    if (!send(window_.back())) retry_ = true;
    // With in_flight 100, the hundredth unsettled message blocks until the stream has acknowledged
    // all hundred.
    if (window_.size() >= options_.in_flight) return settle(error);
    return true;
  }
  bool flush(std::string &error) override { return settle(error); }
  bool finish(std::string &error) override {
    if (!settle(error)) return false;
    // Only duplicates seen on resends (attempt > 0 in settle) are counted here.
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

  // MsgId points into message.id, which stays in window_ until settle clears it.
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
    // An empty window costs nothing, so flush and finish may be called at any time.
    if (window_.empty()) return true;
    const auto start = Clock::now();
    for (int attempt = 0;; ++attempt) {
      jsPubOptions wait_options;
      jsPubOptions_Init(&wait_options);
      wait_options.MaxWait = 10000;
      // Waits up to 10 s for every outstanding publication to get its answer.
      const natsStatus s = js_PublishAsyncComplete(connection_.js, &wait_options);
      if (s != NATS_OK) {
        natsMsgList left;
        // On a timeout the still-outstanding publications are taken from the context and
        // discarded, so their late answers are not counted; the whole window is then sent again.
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
        // The counters are reset after each round, so the next round counts only the answers to
        // its own resends.
        counts_.stored = counts_.duplicates = counts_.failed = 0;
        counts_.last_error.clear();
      }
      // On attempt 0 the duplicates are first sends the stream already held; only resends count as
      // copies dropped after a failure.
      if (attempt > 0) duplicates_ += duplicates;
      if (failed > 0) retry_ = true;
      if (!retry_) break;
      // The timeout runs from the first wait, not from each round. With ack_timeout_s 30, retrying
      // stops once 30 s have passed since settle began.
      if (Clock::now() - start > std::chrono::seconds(options_.ack_timeout_s)) {
        error = std::to_string(window_.size()) + " of " + std::to_string(published_) +
                " messages were not acknowledged by the stream within " +
                std::to_string(options_.ack_timeout_s) + " s" +
                (why.empty() ? std::string() : " (last error: " + why + ")");
        return false;
      }
      // Back-off grows by 100 ms per attempt and stops growing at 500 ms: 100, 200, 300, 400, 500,
      // 500, ... ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * std::min(attempt + 1, 5)));
      retry_ = false;
      // A send that fails mid-window stops the round; the next wait and round then send the whole
      // window again, with unchanged ids.
      for (const Pending &message : window_) {
        if (!send(message)) {
          retry_ = true;
          break;
        }
      }
    }
    // Counts reach acknowledged_ only here, once the entire window is settled.
    acknowledged_ += window_.size();
    window_.clear();
    return true;
  }

  NatsOptions options_;
  Connection connection_;
  AckCounts counts_;
  std::vector<Pending> window_;
  // Set by a failed send or a failed or timed-out wait; cleared only before a resend round.
  bool retry_ = false;
  // Doubles as the suffix of the next MsgId, so it must grow by exactly one per published message.
  uint64_t published_ = 0;
  uint64_t acknowledged_ = 0;
  uint64_t duplicates_ = 0;
};

// A partition's messages through its durable pull consumer, one at a time
// and strictly in the order of the stream.
//
// Order: the partition's consumer lets at most one message be out
// unacknowledged (max_ack_pending 1, checked when the receiver starts), and
// the receiver fetches one message at a time. So the server hands out the
// next message only once the one before is acknowledged; a message that
// was out with a receiver that died comes again after the acknowledgement
// wait, before anything newer, to whichever receiver asks. No message can
// overtake another, whatever dies or reconnects, and a consumer leader that
// moves to another server can only hand out again what was out before.
//
// Written once: the stream sequence of the last message written is kept in
// the state directory (written to a temporary file, then renamed) after its
// fact is written and before it is acknowledged. Every message the receiver
// wrote is therefore at or below that position, and every message at or
// below it was written: one that comes again (its acknowledgement lost with
// a dead receiver or server) is acknowledged and skipped. A receiver killed
// between writing and recording writes that one fact again: a duplicate,
// never a gap or a fact out of order.
class NatsSource final : public PacketSource {
 public:
  explicit NatsSource(const NatsOptions &options) : options_(options) {}
  // Any message still held is destroyed unacknowledged, and the server hands it out again after
  // the acknowledgement wait.
  ~NatsSource() override {
    natsMsg_Destroy(held_);
    natsSubscription_Destroy(subscription_);
    if (skipped_ > 0) {
      report("receive", "partition " + std::to_string(options_.partition) + ": " +
                            std::to_string(skipped_) +
                            " messages came again and were skipped: their facts were written "
                            "before");
    }
  }
  NatsSource(const NatsSource &) = delete;
  NatsSource &operator=(const NatsSource &) = delete;

  bool open(std::string &error) {
    // Without a state directory there is no position file: position_ stays 0 and nothing counts as
    // written before, so messages that come again are written again.
    if (!options_.state_dir.empty()) {
      // The stream name is part of the file name, which is why --stream may not contain '/' or
      // '\'.
      position_path_ = options_.state_dir + "/nats-position-" + options_.layout.stream + "-" +
                       ClusterLayout::consumer_name(options_.partition);
      std::error_code failed;
      std::filesystem::create_directories(options_.state_dir, failed);
      if (failed) {
        error = "cannot make the directory " + options_.state_dir + ": " + failed.message();
        return false;
      }
      // The position is loaded before connecting, so an unreadable file stops the receiver before
      // it fetches anything.
      if (!load_position(error)) return false;
    }
    if (!connection_.open(options_.url, nullptr, error)) return false;
    const ClusterLayout &layout = options_.layout;
    const std::string durable = ClusterLayout::consumer_name(options_.partition);
    const std::string filter = layout.partition_filter(options_.partition);
    // The consumer as configured (see cluster-config), else a new one.
    jsSubOptions sub_options;
    jsSubOptions_Init(&sub_options);
    sub_options.Stream = layout.stream.c_str();
    sub_options.Consumer = durable.c_str();
    // code starts at zero so that a not-found answer from the server can be told apart from other
    // failures.
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_PullSubscribe(&subscription_, connection_.js, filter.c_str(), durable.c_str(),
                                    nullptr, &sub_options, &code);
    // A missing consumer is created with explicit acknowledgement, the layout's acknowledgement
    // wait and kMaxAckPending; any other failure falls through to the error below.
    if (s == NATS_NOT_FOUND || code == JSConsumerNotFoundErr) {
      jsSubOptions_Init(&sub_options);
      sub_options.Stream = layout.stream.c_str();
      sub_options.Config.AckPolicy = js_AckExplicit;
      sub_options.Config.AckWait = static_cast<int64_t>(layout.ack_wait_s) * kNanosPerSecond;
      sub_options.Config.MaxAckPending = static_cast<int64_t>(ClusterLayout::kMaxAckPending);
      s = js_PullSubscribe(&subscription_, connection_.js, filter.c_str(), durable.c_str(), nullptr,
                           &sub_options, &code);
    }
    if (s != NATS_OK) {
      error = status_text(s, "cannot read partition " + std::to_string(options_.partition) +
                                 " (consumer " + durable + " of stream " + layout.stream + ")");
      return false;
    }
    // The check runs against the server's configuration whichever branch bound the consumer, so a
    // consumer made elsewhere with other settings is refused.
    jsConsumerInfo *info = nullptr;
    s = js_GetConsumerInfo(&info, connection_.js, layout.stream.c_str(), durable.c_str(), nullptr,
                           nullptr);
    if (s != NATS_OK) {
      error = status_text(s, "cannot read the configuration of consumer " + durable);
      return false;
    }
    // A missing Config reads as max_ack_pending 0 and a non-explicit policy, so it fails the
    // check.
    const int64_t max_ack_pending = info->Config != nullptr ? info->Config->MaxAckPending : 0;
    const bool explicit_ack = info->Config != nullptr && info->Config->AckPolicy == js_AckExplicit;
    jsConsumerInfo_Destroy(info);
    if (max_ack_pending != 1 || !explicit_ack) {
      error = "consumer " + durable + " of stream " + layout.stream +
              " lets more than one message out unacknowledged (max_ack_pending " +
              std::to_string(max_ack_pending) +
              ") or acknowledges other than explicitly: messages could overtake each other; "
              "create it with max_ack_pending 1 and explicit acknowledgement (nucore "
              "cluster-config)";
      return false;
    }
    // SIGINT and SIGTERM are the command's (stop_signal.hpp), caught before
    // the connection is made: a stop that comes while it is made counts too.
    std::signal(SIGPIPE, SIG_IGN);
    // The idle clock starts at open, so --idle-exit also ends a receiver that never gets a single
    // message.
    last_message_ = Clock::now();
    return true;
  }

  // Tells the caller that this source records what was written itself, through the position file.
  bool tracks_written() const override { return true; }

  bool next(std::vector<Delivery> &out, std::string &error) override {
    // A position that could not be saved ends every later call with the same error.
    if (!failure_.empty()) {
      error = failure_;
      return false;
    }
    // A stop returns false without setting error.
    if (stop_signal() != 0) return false;
    if (held_ == nullptr) {
      if (!fetch(error)) return false;
      // An empty fetch is not an error: out stays unchanged and the caller asks again.
      if (held_ == nullptr) return true;
    }
    // While a message is held, each call hands over that same message again; nothing new is
    // fetched until it is acknowledged.
    out.push_back(
        {natsMsg_GetSubject(held_),
         std::string(natsMsg_GetData(held_), static_cast<size_t>(natsMsg_GetDataLength(held_)))});
    return true;
  }

  bool acknowledge(size_t count, std::string &error) override {
    // Not acknowledged: handed over again by the next call, before anything
    // newer (nothing newer comes while it is out).
    if (count == 0 || held_ == nullptr) return true;
    // The position is saved before the acknowledgement. A crash in between leaves the message
    // unacknowledged but recorded, and when it comes again it is skipped.
    if (held_sequence_ > position_) {
      position_ = held_sequence_;
      if (!position_path_.empty() && !save_position(error)) {
        failure_ = error;  // the next call ends the run: nothing is acknowledged
        return false;
      }
    }
    // The message is released whether or not the acknowledgement went out, so the next call
    // fetches again.
    const bool ok = natsMsg_Ack(held_, nullptr) == NATS_OK;
    natsMsg_Destroy(held_);
    held_ = nullptr;
    if (!ok) {
      // The server sends it again after the acknowledgement wait; it is
      // skipped then.
      error = "an acknowledgement did not go out; the server sends that message again";
    }
    return ok;
  }

 private:
  // Asks for the next message; keeps it in held_ unless it was written
  // before (then it is acknowledged and dropped). false when the partition
  // is lost or the receiver has been idle for --idle-exit.
  bool fetch(std::string &error) {
    natsMsgList list{};
    // Asks for one message and waits at most kFetchWaitMs (500 ms).
    const natsStatus s = natsSubscription_Fetch(&list, subscription_, 1, kFetchWaitMs, nullptr);
    // Only a closed connection or an invalid subscription is fatal; every other failure is
    // retried.
    if (s == NATS_CONNECTION_CLOSED || s == NATS_INVALID_SUBSCRIPTION) {
      error = status_text(s, "lost partition " + std::to_string(options_.partition));
      return false;
    }
    if (s != NATS_OK || list.Count == 0) {
      // A timeout, or a server or leader away for a while: ask again.
      natsMsgList_Destroy(&list);
      // A plain timeout already waited 500 ms; any other error sleeps 100 ms so the loop does not
      // spin against an absent server.
      if (s != NATS_OK && s != NATS_TIMEOUT) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // With idle_exit_s 60 and the last message 61 s ago this returns false; idle_exit_s 0 never
      // ends the run.
      return options_.idle_exit_s == 0 ||
             Clock::now() - last_message_ <= std::chrono::seconds(options_.idle_exit_s);
    }
    last_message_ = Clock::now();
    // Each message is taken out of the list, and its slot nulled, so natsMsgList_Destroy below
    // does not destroy the one kept in held_.
    for (int i = 0; i < list.Count; ++i) {
      natsMsg *msg = list.Msgs[i];
      list.Msgs[i] = nullptr;
      uint64_t sequence = 0;
      jsMsgMetaData *meta = nullptr;
      // The stream sequence comes from the JetStream metadata; a message without it keeps sequence
      // 0.
      if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
        sequence = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
      }
      if (sequence == 0) {
        // Not a message of the stream (no acknowledgement subject): dropped.
        natsMsg_Destroy(msg);
      } else if (sequence <= position_ || held_ != nullptr) {
        // Written before (at or below the position); or a second message in
        // one answer, which the consumer does not hand out: it comes again.
        if (held_ == nullptr) {
          // A message at or below position_ is acknowledged so the server stops sending it. A
          // second message in one answer is only destroyed, without acknowledgement, so it comes
          // again after the acknowledgement wait.
          natsMsg_Ack(msg, nullptr);
          ++skipped_;
        }
        natsMsg_Destroy(msg);
      } else {
        held_ = msg;
        held_sequence_ = sequence;
      }
    }
    natsMsgList_Destroy(&list);
    return true;
  }

  bool load_position(std::string &error) {
    FILE *file = std::fopen(position_path_.c_str(), "r");
    // Without a file, position_ stays 0 and every message of the partition counts as new.
    if (file == nullptr) return true;  // a fresh receiver
    unsigned long long value = 0;
    // The file holds one decimal number; anything unreadable stops the receiver rather than
    // guessing a position.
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
    // E.g. position 4711 is written as "4711\n".
    const std::string text = std::to_string(position_) + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write_all(fd, text) && close(fd) == 0;
    if (fd >= 0 && !ok) close(fd);
    // rename replaces the old file in one step on POSIX, so the file always holds either the old
    // or the new position, never a partial one.
    if (!ok || std::rename(temporary.c_str(), position_path_.c_str()) != 0) {
      error = "cannot save the position in " + position_path_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  NatsOptions options_;
  Connection connection_;
  natsSubscription *subscription_ = nullptr;
  natsMsg *held_ = nullptr;  // handed over, not yet acknowledged
  uint64_t held_sequence_ = 0;
  // Only ever raised, in acknowledge, to the sequence of the message being acknowledged.
  uint64_t position_ = 0;  // the stream sequence of the last message written
  uint64_t skipped_ = 0;
  std::string position_path_;
  std::string failure_;
  Clock::time_point last_message_;
};

// 16 hexadecimal digits from the system's random source, else from the clock
// and the process id.
std::string random_sender_id() {
  // Falls back to the clock whenever /dev/urandom cannot be opened or gives fewer than 8 bytes.
  uint64_t value = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
    // The process id is shifted into the upper 32 bits so two senders started at the same tick
    // still differ.
    value = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
            (static_cast<uint64_t>(getpid()) << 32);
  }
  if (fd >= 0) close(fd);
  // 16 hexadecimal digits plus the terminating NUL; %016llx pads with zeros, e.g. 255 gives
  // "00000000000000ff".
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Wraps text in double quotes for the generated configuration and JSON text, without escaping.
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out += text;
  return out + "\"";
}

}  // namespace

std::optional<ClusterLayout> layout_from_options(const Options &options, std::string &error) {
  ClusterLayout layout;
  // The prefix may have several tokens, e.g. "site.sensors", but no wildcards.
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
  // Each option is checked against its own bounds, and an absent option keeps the layout's
  // default.
  const Number numbers[] = {{"--partitions", 1, 1024, &layout.partitions},
                            {"--replicas", 1, 5, &layout.replicas},
                            {"--dup-window", 1, 86400, &layout.duplicate_window_s},
                            {"--ack-wait", 1, 3600, &layout.ack_wait_s}};
  for (const Number &number : numbers) {
    if (auto text = options.get(number.name)) {
      const auto value = parse_count(*text, number.max);
      // A value that parse_count cannot read within max, or one below min, is rejected; e.g.
      // --replicas 0 or 6 fails.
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
  // NATS subject mapping: with prefix "sensors" and 4 partitions, a device subject "sensors.17" is
  // rewritten to "sensors.K.17", where K is a partition from 0 to 3 chosen by hashing the token
  // "17". This keeps each device's packets in one partition.
  return "# Every server of the cluster: a device's packets land in one partition.\n"
         "mappings = {\n  " +
         in_quotes(layout.prefix + ".*") + ": " +
         in_quotes(layout.prefix + ".{{partition(" + std::to_string(layout.partitions) +
                   ",1)}}.{{wildcard(1)}}") +
         "\n}\n";
}

std::string stream_config_json(const ClusterLayout &layout) {
  // The stream takes prefix.*.*, i.e. only the mapped subjects with a partition token. Work-queue
  // retention removes a message once acknowledged.
  return "{\"name\":" + in_quotes(layout.stream) + ",\"subjects\":[" +
         in_quotes(layout.prefix + ".*.*") +
         "],\"retention\":\"workqueue\",\"storage\":\"file\",\"num_replicas\":" +
         std::to_string(layout.replicas) +
         ",\"duplicate_window\":" + std::to_string(layout.duplicate_window_s * kNanosPerSecond) +
         ",\"discard\":\"old\"}";
}

// Describes the same consumer that create_cluster_objects makes for partition k, here as JSON
// text.
std::string consumer_config_json(const ClusterLayout &layout, uint64_t k) {
  return "{\"stream_name\":" + in_quotes(layout.stream) +
         ",\"config\":{\"durable_name\":" + in_quotes(ClusterLayout::consumer_name(k)) +
         ",\"filter_subject\":" + in_quotes(layout.partition_filter(k)) +
         ",\"deliver_policy\":\"all\",\"ack_policy\":\"explicit\",\"ack_wait\":" +
         std::to_string(layout.ack_wait_s * kNanosPerSecond) +
         ",\"max_ack_pending\":" + std::to_string(ClusterLayout::kMaxAckPending) +
         ",\"num_replicas\":" + std::to_string(layout.replicas) + "}}";
}

bool create_cluster_objects(const std::string &url, const ClusterLayout &layout,
                            std::string &error) {
  // The connection is closed by its destructor on every return path.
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
  // The stream info is not used, only destroyed, on success and on failure alike.
  jsStreamInfo_Destroy(info);
  if (s != NATS_OK) {
    error = status_text(s, "cannot create the stream " + layout.stream);
    return false;
  }
  // One durable consumer per partition, 0 to partitions - 1; the first failure stops the loop and
  // leaves those already made in place.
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
    consumer.MaxAckPending = static_cast<int64_t>(ClusterLayout::kMaxAckPending);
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
  // Without --nats the result is empty; the check of NATS-only options may leave a message in
  // error for the caller.
  const auto url = options.get("--nats");
  if (!url) {
    (void)no_stray_options(options, kNatsOptions, "--nats", error);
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
  // Only emptiness and white space are checked here; the servers themselves are checked when
  // connecting.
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
  // The last field marks which command an option belongs to; e.g. --in-flight given to receive
  // fails with "is an option of send".
  const Number numbers[] = {{"--partition", 0, 1023, &nats.partition, true},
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
    // The partition is checked against the count only when --partitions is given on the command
    // line.
    if (nats.partition >= nats.layout.partitions && options.has("--partitions")) {
      error = "--partition " + std::to_string(nats.partition) + " is not one of the " +
              std::to_string(nats.layout.partitions) + " partitions";
      return std::nullopt;
    }
    if (options.has("--subject") || options.has("--sender-id")) {
      error = "--subject and --sender-id are options of send";
      return std::nullopt;
    }
    // --registry-root doubles as the directory of the position file; without it the receiver keeps
    // no position.
    nats.state_dir = options.get("--registry-root").value_or("");
    return nats;
  }
  for (const char *name : {"--partition", "--stream", "--partitions", "--replicas", "--ack-wait",
                           "--dup-window", "--prefix"}) {
    if (options.has(name)) {
      error = std::string(name) + " is an option of receive or cluster-config";
      return std::nullopt;
    }
  }
  // The template is tried with device 0, so a template that can never give a plain subject fails
  // before anything is sent.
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
    // A random id per run keeps the MsgIds of separate senders from colliding inside the stream's
    // duplicate window.
    nats.sender_id = random_sender_id();
  }
  return nats;
}

std::optional<std::string> nats_subject_for(std::string_view subject_template, uint32_t aid) {
  // Whatever topic_for renders must still pass plain_subject, so a device id cannot inject a
  // wildcard or separator.
  std::string subject = topic_for(subject_template, aid);
  if (!plain_subject(subject)) return std::nullopt;
  return subject;
}

std::unique_ptr<PacketSink> nats_sink(const NatsOptions &options, std::string &error) {
  auto sink = std::make_unique<NatsSink>(options);
  // On a failed open the half-opened sink is destroyed here, closing any connection already made.
  if (!sink->open(error)) return nullptr;
  return sink;
}

std::unique_ptr<PacketSource> nats_source(const NatsOptions &options, std::string &error) {
  auto source = std::make_unique<NatsSource>(options);
  // Likewise the source: its destructor releases the subscription and the connection on failure.
  if (!source->open(error)) return nullptr;
  return source;
}

}  // namespace nucore::tool
