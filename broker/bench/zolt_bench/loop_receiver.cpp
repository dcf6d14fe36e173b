/*
 * Records each Message in the receiver's state and queues its MsgAck, while totals gathered per
 * read reach the counters shared between loops in on_batch().
 */
#include "zolt_bench/loop_connection.h"
#include "zolt_bench/payload.h"

namespace zolt::bench {

using protocol::RecordType;

LoopReceiver::LoopReceiver(asio::io_context& ctx, test::ReleasedConnection released,
                           const BenchOptions&, ReceiverState& state, RunShared& shared)
    : LoopConnection(ctx, std::move(released), state.client->options().max_header_bytes,
                     state.client->options().max_payload_bytes),
      state_(state),
      shared_(shared) {}

bool LoopReceiver::on_record(const Incoming& record) {
  if (record.type == RecordType::Gap) {
    ++state_.gaps;
    return true;
  }
  if (record.type != RecordType::Message) return true;
  const std::string_view topic = record.fields.topic.value_or("");
  // A repeated message is still counted as a delivery and acknowledged, but not as unique: five
  // messages with one repeat add 5 and 4.
  if (state_.record_delivery(topic, record.payload, read_ns())) ++batch_unique_;
  ++batch_deliveries_;
  Json ack = Json::object();
  ack["subscriptionId"] = record.fields.subscription_id.value_or("");
  ack["topic"] = topic;
  ack["topicSequence"] = record.fields.topic_sequence.value_or(0);
  if (auto queued = queue_record(RecordType::MsgAck, std::move(ack)); !queued) {
    fail(std::move(queued).error());
    return false;
  }
  // Tested after the ack is queued, so the message that completes the run is acknowledged too.
  return !state_.complete();
}

void LoopReceiver::on_batch() {
  // One update of the shared counters per read, not per record: they are contended by every loop.
  if (batch_deliveries_ > 0) shared_.deliveries.fetch_add(batch_deliveries_, std::memory_order_relaxed);
  if (batch_unique_ > 0) shared_.unique.fetch_add(batch_unique_, std::memory_order_relaxed);
  // Cleared so that the next call, perhaps from on_failure(), does not add the same deliveries
  // twice.
  batch_deliveries_ = 0;
  batch_unique_ = 0;
}

void LoopReceiver::on_failure(Error error) {
  // Deliveries handled before the failure in the same read would otherwise be missing from the
  // shared counters.
  on_batch();
  state_.error = std::move(error).context("receive as {}", state_.plan->subscription_id);
}

}  // namespace zolt::bench
