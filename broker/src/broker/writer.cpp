#include "broker/writer.h"

#include <algorithm>

#include "broker/communication.h"

namespace zolt::broker {

bool session_key_ready(const Session& session) {
  std::lock_guard lock(session.stream_cipher_mutex);
  return session.stream_cipher.has_value();
}

Status offer_record(Session& session, OutboundRecord record) {
  auto offered = session.outbound->offer(std::move(record));
  if (!offered.ok()) return std::move(offered).error().context(std::string(kQueueError));
  return {};
}

Status queue_record(Session& session, protocol::RecordType type, Json header) {
  OutboundRecord record{std::move(header), nullptr, type, session_key_ready(session), false};
  return offer_record(session, std::move(record));
}

Status queue_plain_record(Session& session, protocol::RecordType type, Json header) {
  OutboundRecord record{std::move(header), nullptr, type, false, false};
  return offer_record(session, std::move(record));
}

std::size_t outbound_capacity(const config::LimitsConfig& limits) {
  const std::uint64_t per_record = static_cast<std::uint64_t>(limits.max_header_bytes) +
                                   static_cast<std::uint64_t>(limits.max_payload_bytes) + 16;
  const std::uint64_t budget = limits.max_outbound_queue_bytes;
  if (budget < per_record) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(budget / per_record, 512));
}

Result<std::string> encode_outbound_tcp(const BrokerState& state, Session& session,
                                        const OutboundRecord& record) {
  if (record.udp) return Error("TCP writer received UDP record");
  const std::string_view payload = record.payload ? std::string_view(*record.payload) : "";
  std::lock_guard lock(session.stream_cipher_mutex);
  protocol::RecordCipher* cipher =
      record.encrypted && session.stream_cipher ? &*session.stream_cipher : nullptr;
  auto encoded = protocol::encode_record(protocol::kStreamMagic, record.record_type, record.header,
                                         payload, cipher, state.record_limits.max_header_bytes,
                                         state.record_limits.max_payload_bytes);
  if (!encoded.ok()) return encoded.error().to_error();
  return std::move(encoded).value();
}

asio::awaitable<Status> run_session_writer(asio::ip::tcp::endpoint remote,
                                           std::shared_ptr<Outbound> queue,
                                           std::shared_ptr<BrokerState> state, SessionPtr session,
                                           std::shared_ptr<ByteStream> stream) {
  for (;;) {
    std::optional<OutboundRecord> record = co_await queue->next();
    if (!record) co_return Status{};
    ZOLT_CO_TRY(std::string bytes, encode_outbound_tcp(*state, *session, *record));
    auto [ec, written] = co_await stream->write_all(asio::buffer(bytes));
    if (ec) co_return Error(ec.message()).context("write ZOLT record");
    if (written == 0) co_return Error("write ZOLT record: no bytes accepted");
    log_communication("sent", "tcp", remote.address(), remote.port(), *session, record->header,
                      record->record_type, bytes.size() > 4 && bytes[4] == 1,
                      protocol::prefix_header_length(bytes),
                      record->payload ? record->payload->size() : 0, bytes.size());
  }
}

}  // namespace zolt::broker
