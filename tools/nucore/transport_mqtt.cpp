// Packets through an MQTT broker with libmosquitto: one binary message per
// packet, QoS 1 by default.
//
// The sink keeps at most --in-flight messages unacknowledged and counts the
// broker's acknowledgements; a lost connection is made again and the
// unacknowledged messages go out again.
//
// The source acknowledges a message only when the receiver says so. The
// client library answers a QoS 1 message with its PUBACK as it reads the
// message, before the application sees it, but in threaded mode it only
// queues that answer: nothing reaches the socket until the application
// calls mosquitto_loop_write. The source therefore drives the network
// itself on one thread: it reads until messages arrive, hands them over,
// and writes the queued answers only in acknowledge(), after the receiver
// has written the facts and the registry is saved. A source asked to
// acknowledge fewer messages than it handed over drops the connection
// unwritten, so that the broker sends the rest again.
#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_set>

#include "transport.hpp"

namespace nucore::tool {
namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
  g_stop = 1;
}

// Asks SIGINT and SIGTERM to end the receiver between messages, and keeps a
// peer that closes its socket from ending the process.
void install_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// One libmosquitto client; lib_init and lib_cleanup are counted by the
// library itself.
class Client {
 public:
  Client(const BrokerOptions &broker, bool clean_session, void *owner, std::string &error)
      : broker_(broker) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(broker.client_id.empty() ? nullptr : broker.client_id.c_str(),
                          clean_session, owner);
    if (mosq_ == nullptr) {
      error = errno == EINVAL ? "the client id is not usable" : "cannot make an MQTT client";
      return;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    int rc = MOSQ_ERR_SUCCESS;
    if (!broker.username.empty()) {
      rc = mosquitto_username_pw_set(mosq_, broker.username.c_str(),
                                     broker.password ? broker.password->c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && broker.tls) {
      rc = mosquitto_tls_set(mosq_, broker.cafile.empty() ? nullptr : broker.cafile.c_str(),
                             broker.cafile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                             nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc);
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
    }
  }
  ~Client() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  [[nodiscard]] mosquitto *get() const { return mosq_; }

  // The first connection attempt; later ones go through reconnect().
  void connect() {
    started_ = true;
    last_attempt_ = Clock::now();
    note(mosquitto_connect(mosq_, broker_.host.c_str(), broker_.port, broker_.keepalive_s));
  }

  // Tries again, at most every 200 ms, when the connection is down.
  void reconnect() {
    if (!down_) return;
    const auto now = Clock::now();
    if (now - last_attempt_ < std::chrono::milliseconds(200)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200) - (now - last_attempt_));
    }
    last_attempt_ = Clock::now();
    note(mosquitto_reconnect(mosq_));
  }

  // Why the last connection failed; empty once the broker has accepted one.
  [[nodiscard]] const std::string &last_error() const { return last_error_; }

  void set_down() { down_ = true; }

  // Notes the answer of a connection attempt or of a round of network work.
  void note(int rc) {
    down_ = rc != MOSQ_ERR_SUCCESS;
    if (down_) {
      last_error_ = "no connection to " + broker_.host + ":" + std::to_string(broker_.port) + ": " +
                    (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    }
  }

  [[nodiscard]] bool down() const { return down_; }
  void connected() { last_error_.clear(); }

 private:
  const BrokerOptions &broker_;
  mosquitto *mosq_ = nullptr;
  bool started_ = false;
  bool down_ = false;
  std::string last_error_;
  Clock::time_point last_attempt_;
};

// A refused CONNECT (bad credentials, a refused client id) ends the
// transport; a lost or refused TCP connection does not.
std::string refusal(int rc) {
  return std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
}

class MqttSink final : public PacketSink {
 public:
  MqttSink(const BrokerOptions &broker, std::string &error)
      : broker_(broker), client_(broker_, true, this, error) {
    if (client_.get() == nullptr) return;
    mosquitto *mosq = client_.get();
    mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(broker_.in_flight));
    mosquitto_connect_callback_set(mosq, [](mosquitto *, void *self, int rc) {
      auto &sink = *static_cast<MqttSink *>(self);
      if (rc == 0) {
        sink.connected_ = true;
        sink.client_.connected();
      } else {
        sink.fatal_ = refusal(rc);
      }
    });
    mosquitto_disconnect_callback_set(mosq, [](mosquitto *, void *self, int) {
      static_cast<MqttSink *>(self)->connected_ = false;
    });
    mosquitto_publish_callback_set(mosq, [](mosquitto *, void *self, int mid) {
      auto &sink = *static_cast<MqttSink *>(self);
      if (sink.pending_.erase(mid) == 1) {
        ++sink.acknowledged_;
        sink.last_progress_ = Clock::now();
      }
    });
    install_signals();
    client_.connect();
    last_progress_ = Clock::now();
    ok_ = true;
  }
  ~MqttSink() override {
    if (client_.get() != nullptr && connected_) {
      mosquitto_disconnect(client_.get());
      for (int i = 0; i < 10 && connected_; ++i) mosquitto_loop(client_.get(), 50, 1);
    }
  }
  MqttSink(const MqttSink &) = delete;
  MqttSink &operator=(const MqttSink &) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

  bool publish(uint32_t aid, std::string_view packet, std::string &error) override {
    while (!connected_ || pending_.size() >= broker_.in_flight) {
      std::string why;
      if (!pump(why)) {
        error = unacknowledged(why) + "; the rest of the input was not sent";
        return false;
      }
    }
    const std::string topic = topic_for(broker_.topic, aid);
    int mid = 0;
    const int rc =
        mosquitto_publish(client_.get(), &mid, topic.c_str(), static_cast<int>(packet.size()),
                          packet.data(), broker_.qos, false);
    // A QoS 1 or 2 message the library could not write, because the
    // connection is down or broke in the write, stays queued in it and goes
    // out again after the next connection.
    const bool queued = broker_.qos > 0 && mid != 0 &&
                        (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ||
                         rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_TLS);
    if (rc != MOSQ_ERR_SUCCESS && !queued) {
      error = std::string("cannot publish on ") + topic + ": " +
              (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
      return false;
    }
    ++published_;
    if (broker_.qos == 0) {
      ++acknowledged_;
    } else {
      pending_.insert(mid);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      connected_ = false;
      client_.note(rc);
    }
    return true;
  }

  // The library writes each message as it is published.
  bool flush(std::string & /*error*/) override { return true; }

  bool finish(std::string &error) override {
    std::string why;
    while (!pending_.empty() && pump(why)) {
    }
    // QoS 0 messages are sent once the library has written them.
    while (broker_.qos == 0 && connected_ && mosquitto_want_write(client_.get()) && pump(why)) {
    }
    if (pending_.empty()) return true;
    error = unacknowledged(why);
    return false;
  }

  uint64_t published() const override { return published_; }
  uint64_t acknowledged() const override { return acknowledged_; }

 private:
  std::string unacknowledged(const std::string &why) const {
    return why + ": " + std::to_string(pending_.size()) + " of " + std::to_string(published_) +
           " messages were not acknowledged by the broker";
  }

  // One round of network work; false once the sink gives up.
  bool pump(std::string &error) {
    if (!fatal_.empty()) {
      error = fatal_;
      return false;
    }
    if (g_stop != 0) {
      error = "stopped by a signal";
      return false;
    }
    if (Clock::now() - last_progress_ > std::chrono::seconds(broker_.ack_timeout_s)) {
      error = "no acknowledgement for " + std::to_string(broker_.ack_timeout_s) + " s";
      if (!client_.last_error().empty()) error += " (" + client_.last_error() + ")";
      return false;
    }
    if (client_.down()) {
      client_.reconnect();
      return true;
    }
    const int rc = mosquitto_loop(client_.get(), 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      connected_ = false;
      client_.note(rc);
    }
    return true;
  }

  BrokerOptions broker_;
  Client client_;
  bool ok_ = false;
  bool connected_ = false;
  std::string fatal_;
  std::unordered_set<int> pending_;
  uint64_t published_ = 0;
  uint64_t acknowledged_ = 0;
  Clock::time_point last_progress_;
};

class MqttSource final : public PacketSource {
 public:
  MqttSource(const BrokerOptions &broker, std::string &error)
      : broker_(broker), client_(broker_, false, this, error) {
    if (client_.get() == nullptr) return;
    mosquitto *mosq = client_.get();
    // Holds every queued packet, the PUBACKs among them, until
    // mosquitto_loop_write; see the top of this file.
    mosquitto_threaded_set(mosq, true);
    mosquitto_connect_callback_set(mosq, [](mosquitto *m, void *self, int rc) {
      auto &source = *static_cast<MqttSource *>(self);
      if (rc != 0) {
        source.fatal_ = refusal(rc);
        return;
      }
      // The session keeps the subscription; asking again is harmless and
      // covers a broker that lost it.
      const int sub =
          mosquitto_subscribe(m, nullptr, source.broker_.topic.c_str(), source.broker_.qos);
      if (sub != MOSQ_ERR_SUCCESS) {
        source.fatal_ = std::string("cannot subscribe to ") + source.broker_.topic + ": " +
                        mosquitto_strerror(sub);
      }
    });
    mosquitto_subscribe_callback_set(
        mosq, [](mosquitto *, void *self, int, int count, const int *granted) {
          auto &source = *static_cast<MqttSource *>(self);
          if (count < 1 || granted[0] > 2) {
            source.fatal_ = "the broker refused the subscription to " + source.broker_.topic;
          } else if (!source.subscribed_) {
            source.subscribed_ = true;
            report("receive", "subscribed to " + source.broker_.topic + " at QoS " +
                                  std::to_string(granted[0]));
          }
        });
    mosquitto_message_callback_set(
        mosq, [](mosquitto *, void *self, const mosquitto_message *message) {
          auto &source = *static_cast<MqttSource *>(self);
          Delivery delivery;
          delivery.key = message->topic;
          delivery.payload.assign(static_cast<const char *>(message->payload),
                                  static_cast<size_t>(message->payloadlen));
          source.inbox_.push_back(std::move(delivery));
        });
    install_signals();
    client_.connect();
    last_message_ = Clock::now();
    ok_ = true;
  }
  ~MqttSource() override {
    // Only acknowledged messages lie in the library's queue here: a clean
    // DISCONNECT after them keeps the session.
    if (client_.get() != nullptr && !client_.down() && handed_ == 0) {
      mosquitto *mosq = client_.get();
      mosquitto_disconnect(mosq);
      for (int i = 0; i < 20 && mosquitto_want_write(mosq); ++i) {
        if (mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) break;
      }
    }
  }
  MqttSource(const MqttSource &) = delete;
  MqttSource &operator=(const MqttSource &) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

  bool next(std::vector<Delivery> &out, std::string &error) override {
    mosquitto *mosq = client_.get();
    if (handed_ != 0) {
      error = "messages handed over before were not acknowledged";
      return false;
    }
    while (inbox_.empty()) {
      if (!fatal_.empty()) {
        error = fatal_;
        return false;
      }
      if (g_stop != 0) return false;
      if (broker_.idle_exit_s != 0 &&
          Clock::now() - last_message_ > std::chrono::seconds(broker_.idle_exit_s)) {
        return false;
      }
      if (client_.down()) {
        client_.reconnect();
        continue;
      }
      // No message is waiting for its acknowledgement here, so whatever the
      // library has queued may go out.
      pollfd fd = {mosquitto_socket(mosq), POLLIN, 0};
      if (mosquitto_want_write(mosq)) fd.events |= POLLOUT;
      const int ready = poll(&fd, 1, 200);
      if (ready < 0 && errno != EINTR) {
        error = "cannot wait for the broker";
        return false;
      }
      int rc = MOSQ_ERR_SUCCESS;
      if (ready > 0 && (fd.revents & POLLOUT) != 0) rc = mosquitto_loop_write(mosq, 1);
      if (rc == MOSQ_ERR_SUCCESS && ready > 0 && (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        rc = mosquitto_loop_read(mosq, 1);
      }
      if (rc == MOSQ_ERR_SUCCESS && inbox_.empty()) rc = mosquitto_loop_misc(mosq);
      if (rc != MOSQ_ERR_SUCCESS) lost();
    }
    last_message_ = Clock::now();
    handed_ = inbox_.size();
    for (Delivery &delivery : inbox_) out.push_back(std::move(delivery));
    inbox_.clear();
    return true;
  }

  bool acknowledge(size_t count, std::string &error) override {
    mosquitto *mosq = client_.get();
    const size_t handed = handed_;
    handed_ = 0;
    if (client_.down()) {
      error =
          "the connection was lost before the acknowledgement; the broker sends the "
          "message again";
      return false;
    }
    if (count < handed) {
      // The queued PUBACKs cover every message handed over: drop them all
      // with the connection.
      shutdown(mosquitto_socket(mosq), SHUT_RDWR);
      mosquitto_loop_read(mosq, 1);
      lost();
      return true;
    }
    while (mosquitto_want_write(mosq)) {
      const int rc = mosquitto_loop_write(mosq, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        lost();
        error = std::string("cannot send the acknowledgement: ") + mosquitto_strerror(rc);
        return false;
      }
      if (!mosquitto_want_write(mosq)) break;
      // The socket is full: what is left goes out in the next round.
      pollfd fd = {mosquitto_socket(mosq), POLLOUT, 0};
      if (poll(&fd, 1, 0) <= 0) break;
    }
    return true;
  }

 private:
  void lost() {
    client_.set_down();
    inbox_.clear();
  }

  BrokerOptions broker_;
  Client client_;
  bool ok_ = false;
  bool subscribed_ = false;
  std::string fatal_;
  std::deque<Delivery> inbox_;
  size_t handed_ = 0;
  Clock::time_point last_message_;
};

}  // namespace

std::unique_ptr<PacketSink> mqtt_sink(const BrokerOptions &broker, std::string &error) {
  auto sink = std::make_unique<MqttSink>(broker, error);
  if (!sink->ok()) return nullptr;
  return sink;
}

std::unique_ptr<PacketSource> mqtt_source(const BrokerOptions &broker, std::string &error) {
  auto source = std::make_unique<MqttSource>(broker, error);
  if (!source->ok()) return nullptr;
  return source;
}

}  // namespace nucore::tool
