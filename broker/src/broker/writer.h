// Queueing records for a session and the session writer task.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "broker/state.h"
#include "broker/stream.h"

namespace zolt::broker {

inline constexpr std::string_view kQueueError = "session outbound queue full or closed";

// Whether the session's stream cipher is installed.
bool session_key_ready(const Session& session);
// Offers without waiting; a full or closed queue is "session outbound queue full or closed".
Status offer_record(Session& session, OutboundRecord record);
// The same for a record routed here from elsewhere (Message, Gap) whose header without "seq" is
// `header_bytes` long: refused with kHeaderTooLarge, nothing queued, when the header as written
// for this session (with the "seq" it will carry when sealed) would pass its limit. That size is
// left in `written_header_bytes`.
Status offer_limited_record(Session& session, OutboundRecord record, std::size_t header_bytes,
                            std::size_t& written_header_bytes);

// Message and Gap records whose header could not be written to their target are skipped with
// this error, never queued: left on the queue they would end the target's writer.
inline constexpr std::string_view kHeaderTooLarge = "routed record header exceeds ZOLT limit";
// The bytes of ,"seq": that sealing adds to a header, before the number's digits.
inline constexpr std::size_t kSeqMemberBytes = 7;
std::size_t decimal_digits(std::uint64_t n);
// Sealed exactly when the stream cipher is installed now.
Status queue_record(Session& session, protocol::RecordType type, Json header);
// Never sealed.
Status queue_plain_record(Session& session, protocol::RecordType type, Json header);

// The session's outbound queue capacity for the configured limits (1 to 512).
std::size_t outbound_capacity(const config::LimitsConfig& limits);

// Writes queued records until the queue is closed and drained (success), aborted, or a failure.
// Runs on the connection's executor.
asio::awaitable<Status> run_session_writer(asio::ip::tcp::endpoint remote,
                                           std::shared_ptr<Outbound> queue,
                                           std::shared_ptr<BrokerState> state, SessionPtr session,
                                           std::shared_ptr<ByteStream> stream);

}  // namespace zolt::broker
