#include "broker/writer.h"

#include <algorithm>

#include "broker/communication.h"

namespace zolt::broker {

bool session_key_ready(const Session& session) {
  return session.stream_key_ready.load(std::memory_order_acquire);
}

std::size_t record_cost(std::size_t header_bytes, std::size_t payload_bytes, bool sealed,
                        bool routed) {
  return protocol::kPrefixSize + header_bytes + payload_bytes +
         (sealed ? protocol::kTagSize + kLargestSeqMemberBytes : 0) +
         (routed ? kRoutedRecordAllowance : kJsonRecordAllowance);
}

namespace {

std::size_t cost_of(const OutboundRecord& record, std::size_t header_bytes) {
  return record_cost(header_bytes, record.payload ? record.payload->size() : 0, record.encrypted,
                     record.routed.has_value());
}

}  // namespace

Status offer_record(Session& session, OutboundRecord record) {
  const bool sealed = record.encrypted;
  // The header as the writer will serialise it; a header it cannot serialise ends the writer
  // there, whatever it was charged here.
  const std::size_t header_bytes =
      record.header.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  const std::size_t cost = cost_of(record, header_bytes);
  auto offered = session.outbound->offer(std::move(record), cost, sealed,
                                         [](std::uint64_t) { return Status{}; });
  if (!offered.ok()) return std::move(offered).error().context(std::string(kQueueError));
  return {};
}

Status offer_limited_record(Session& session, OutboundRecord record, std::size_t header_bytes,
                            std::size_t& written_header_bytes) {
  const bool sealed = record.encrypted;
  written_header_bytes = header_bytes;
  bool too_large = false;
  const std::size_t cost = cost_of(record, header_bytes);
  auto offered = session.outbound->offer(std::move(record), cost, sealed, [&](std::uint64_t seq) {
    // A sealed header also carries ,"seq":N, which the writer adds with exactly this number.
    if (seq != 0) written_header_bytes += kSeqMemberBytes + decimal_digits(seq);
    too_large = written_header_bytes > session.max_header_bytes;
    return too_large ? Status(Error(std::string(kHeaderTooLarge))) : Status{};
  });
  if (too_large) return offered;  // kHeaderTooLarge itself, not a queue error
  if (!offered.ok()) return std::move(offered).error().context(std::string(kQueueError));
  return {};
}

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

Status queue_record(Session& session, protocol::RecordType type, Json header) {
  OutboundRecord record{std::move(header), nullptr, type, session_key_ready(session), false};
  return offer_record(session, std::move(record));
}

Status queue_plain_record(Session& session, protocol::RecordType type, Json header) {
  OutboundRecord record{std::move(header), nullptr, type, false, false};
  return offer_record(session, std::move(record));
}

namespace {

// Appends the record's wire bytes to `out` (a batch: the payload is copied or sealed straight into
// it, once); on failure `out` is as it was.
Status encode_outbound_tcp_into(std::string& out, std::string& header_text,
                                const BrokerState& state, Session& session, OutboundRecord& record,
                                bool keep_header) {
  if (record.udp) return Error("TCP writer received UDP record");
  const std::string_view payload = record.payload ? std::string_view(*record.payload) : "";
  const auto& limits = state.record_limits;
  std::lock_guard lock(session.stream_cipher_mutex);
  protocol::RecordCipher* cipher =
      record.encrypted && session.stream_cipher ? &*session.stream_cipher : nullptr;
  if (record.routed) {
    std::optional<std::uint64_t> seq;
    if (cipher != nullptr) {
      auto taken = cipher->take_send_sequence();
      if (!taken.ok()) return taken.error().to_error();
      seq = taken.value();
    }
    render_message_header(header_text, *record.routed, seq);
    auto encoded = protocol::append_record_text(out, protocol::kStreamMagic, record.record_type,
                                                header_text, payload, cipher, seq.value_or(0),
                                                limits.max_header_bytes, limits.max_payload_bytes);
    if (!encoded.ok()) return encoded.error().to_error();
    return {};
  }
  // The header is copied only when its communication event will read it after the write.
  auto encoded =
      protocol::append_record(out, protocol::kStreamMagic, record.record_type,
                              keep_header ? Json(record.header) : std::move(record.header), payload,
                              cipher, limits.max_header_bytes, limits.max_payload_bytes);
  if (!encoded.ok()) return encoded.error().to_error();
  return {};
}

// What the communication event reads of a record's header.
const Json& logged_header(const OutboundRecord& record, Json& scratch) {
  if (!record.routed) return record.header;
  scratch = Json{{"topic", *record.routed->base->topic}};
  return scratch;
}

// Records taken from the queue per write: enough to turn a burst into one system call, few enough
// that the first of them is not held back long. The bytes bound keeps the writer's buffer small
// when records are large: it is memory the session holds beyond its queue once the batch is
// written.
constexpr std::size_t kBatchRecords = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;

struct Written {
  bool encrypted;
  std::size_t header_bytes;
  std::size_t wire_bytes;
};

}  // namespace

asio::awaitable<Status> run_session_writer(asio::ip::tcp::endpoint remote,
                                           std::shared_ptr<Outbound> queue,
                                           std::shared_ptr<BrokerState> state, SessionPtr session,
                                           std::shared_ptr<ByteStream> stream) {
  std::vector<OutboundRecord> batch;
  std::vector<Written> written;
  std::string bytes;
  std::string header_text;
  Json header_scratch;
  for (;;) {
    batch = co_await queue->next_batch(std::move(batch), kBatchRecords, kBatchBytes);
    if (batch.empty()) co_return Status{};
    const bool logged = communication_logged();
    bytes.clear();
    written.clear();
    // Encoded in order until one fails: what precedes it is written as a lone record would have
    // been, and then the failure ends the writer.
    std::optional<Error> failed;
    std::size_t encoded = 0;
    for (OutboundRecord& record : batch) {
      const std::size_t start = bytes.size();
      Status status =
          encode_outbound_tcp_into(bytes, header_text, *state, *session, record, logged);
      if (!status.ok()) {
        failed = std::move(status).error();
        break;
      }
      const std::string_view wire = std::string_view(bytes).substr(start);
      written.push_back({wire[4] == 1, protocol::prefix_header_length(wire), wire.size()});
      ++encoded;
    }
    if (encoded > 0) {
      auto [ec, n] = co_await stream->write_all(asio::buffer(bytes));
      if (ec) co_return Error(ec.message()).context("write ZOLT record");
      if (n == 0) co_return Error("write ZOLT record: no bytes accepted");
    }
    if (logged) {
      for (std::size_t i = 0; i < encoded; ++i) {
        const OutboundRecord& record = batch[i];
        log_communication("sent", "tcp", remote.address(), remote.port(), *session,
                          logged_header(record, header_scratch), record.record_type,
                          written[i].encrypted, written[i].header_bytes,
                          record.payload ? record.payload->size() : 0, written[i].wire_bytes);
      }
    }
    if (failed) co_return std::move(*failed);
  }
}

}  // namespace zolt::broker
