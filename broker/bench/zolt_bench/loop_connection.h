// Private to zolt-bench: one established ZOLT/1 connection driven by an event loop. The base cuts
// the byte stream into records (read in large chunks, through the TLS session when the connection
// has one), opens them with the session's stream cipher and writes queued records in batches, one
// write in flight at a time; LoopReceiver and LoopPublisher give the records their meaning. Every
// member runs on the loop's thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "protocol/protocol.h"
#include "support/zolt_client.h"
#include "zolt_bench/header_scan.h"
#include "zolt_bench/options.h"
#include "zolt_bench/run_state.h"
#include "zolt_bench/tls_layer.h"

namespace zolt::bench {

// One received record as the generator needs it; the views live until the next record is read.
struct Incoming {
  protocol::RecordType type = protocol::RecordType::Hello;
  HeaderFields fields;
  std::string_view payload;
};

class LoopConnection {
 public:
  LoopConnection(asio::io_context& ctx, test::ReleasedConnection released,
                 std::size_t max_header_bytes, std::size_t max_payload_bytes);
  virtual ~LoopConnection() = default;
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;

  // Adopts the socket and the TLS session; an error closes the descriptor.
  Status open();
  // Hands over what the blocking client had already read, then starts reading.
  void start();

 protected:
  // One record; false stops the batch (the connection failed or needs no more records).
  virtual bool on_record(const Incoming& record) = 0;
  // After each batch of records from one read, before the queued records are written.
  virtual void on_batch() {}
  // The connection failed: `error` says how. Called once; the connection does nothing afterwards.
  virtual void on_failure(Error error) = 0;
  // Whether to read on after a batch; false leaves the connection idle (complete).
  virtual bool wants_more() const { return true; }

  // Encodes one record (sealed when a cipher is installed) behind the queued ones.
  Status queue_record(protocol::RecordType type, Json header, std::string_view payload = {});
  // Writes the queued records unless a write is in flight; that write's completion writes them.
  void flush();
  // Writes what the socket takes of the queued records at once, unless a write is in flight;
  // flush() writes the rest. A paced record then leaves as soon as it is stamped.
  void send_now();
  // When the read that brought the current records returned: their arrival, before the
  // generator's own work on the records ahead of them in that read.
  std::uint64_t read_ns() const { return read_ns_; }
  void fail(Error error);
  bool failed() const { return failed_; }
  std::size_t queued_bytes() const { return pending_.size() + out_.size(); }
  asio::io_context& context() { return ctx_; }

 private:
  void read();
  void on_read(const asio::error_code& ec, std::size_t n);
  // Moves what the TLS session can open behind the buffered bytes; false (after fail()) when it
  // fails.
  bool take_plain();
  // Moves the queued records to the bytes for the socket, sealed when the connection has TLS;
  // false (after fail()) when sealing fails.
  bool take_pending();
  // Cuts and handles every complete record in the buffer.
  void cut_records();
  // Opens one complete record; false (after fail()) when it does not decode.
  bool open_record(std::string_view bytes, Incoming& out);
  bool open_by_codec(std::string_view bytes, Incoming& out);
  void make_room();

  asio::io_context& ctx_;
  asio::ip::tcp::socket socket_;
  int fd_;
  test::TlsSession tls_session_;  // until open() takes it over
  std::optional<TlsLayer> tls_;
  std::string tls_in_;  // ciphertext of one read
  std::optional<protocol::RecordCipher> cipher_;
  std::deque<protocol::Record> kept_;
  std::size_t max_header_bytes_;
  std::size_t max_payload_bytes_;
  // Only "seq" of a sealed record's header matters to the cipher; one document serves them all.
  Json seq_header_ = Json::object({{"seq", 0}});
  std::string inbound_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string opened_payload_;
  protocol::Record decoded_;
  std::string encoded_;
  std::string pending_;  // queued records
  std::string out_;      // bytes for the socket that no write has taken yet
  std::string writing_;
  bool writing_now_ = false;
  bool reading_now_ = false;
  bool failed_ = false;
  bool read_paused_ = false;
  std::uint64_t read_ns_ = 0;
};

// Acknowledges every Message with a MsgAck, one write per read's worth of records.
class LoopReceiver final : public LoopConnection {
 public:
  LoopReceiver(asio::io_context& ctx, test::ReleasedConnection released, const BenchOptions& o,
               ReceiverState& state, RunShared& shared);

 private:
  bool on_record(const Incoming& record) override;
  void on_batch() override;
  void on_failure(Error error) override;
  bool wants_more() const override { return !state_.complete(); }

  ReceiverState& state_;
  RunShared& shared_;
  std::uint64_t batch_deliveries_ = 0;
  std::uint64_t batch_unique_ = 0;
};

// Keeps the window of unacknowledged publishes full (or paced by a timer at --rate), many Publish
// records per write, and counts PubAcks; gives up after the idle time-out without one.
class LoopPublisher final : public LoopConnection {
 public:
  LoopPublisher(asio::io_context& ctx, test::ReleasedConnection released, const BenchOptions& o,
                PublisherState& state);
  // The run's start: sends the first window. Posted to the loop by go().
  void begin();

 private:
  bool on_record(const Incoming& record) override;
  void on_batch() override;
  void on_failure(Error error) override;
  bool wants_more() const override { return !state_.finished.load(std::memory_order_relaxed); }

  void fill();
  void arm_pace_timer(std::uint64_t due_ns);
  void watch_idle();
  void end(std::optional<Error> error);

  const BenchOptions& o_;
  PublisherState& state_;
  test::PublishOptions publish_options_;
  std::string payload_;
  asio::steady_timer pace_timer_;
  asio::steady_timer idle_timer_;
  bool pace_armed_ = false;
  bool begun_ = false;
  std::uint64_t start_ns_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t last_progress_ns_ = 0;
  double period_ns_ = 0;
};

}  // namespace zolt::bench
