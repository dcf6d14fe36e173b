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
// Renders `record.header` into `record.header_text` as the writer will encode it, once; returns
// its size (without "seq").
std::size_t render_header_text(OutboundRecord& record);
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
// As queue_record for a header already written as compact JSON text, members in ascending order
// of their names; `seq_at` is where a sealed header takes its "seq" member: just after the last
// member named before "seq" (1 when none is).
Status queue_text_record(Session& session, protocol::RecordType type, std::string header_text,
                         std::size_t seq_at);

// What a queued record holds in memory besides its bytes: the queue's entry, the record and what
// its header owns, with the allocator's overhead. BM_QueuedRecordMemory measures both forms: about
// 160 bytes for a Message, whose header text is shared by the deliveries of its message, and about
// 1,060 for a PubAck, whose header is a JSON object of six members.
inline constexpr std::size_t kRoutedRecordAllowance = 256;
inline constexpr std::size_t kJsonRecordAllowance = 1536;
// The largest "seq" member a sealed header can carry: ,"seq": and 20 digits.
inline constexpr std::size_t kLargestSeqMemberBytes = kSeqMemberBytes + 20;
// What a record costs its session's outbound budget: its encoded size (prefix, header, payload,
// and for a sealed record its tag and the largest "seq" member) plus the allowance of its form
// (`routed`: a Message's header around shared text; otherwise a JSON header).
std::size_t record_cost(std::size_t header_bytes, std::size_t payload_bytes, bool sealed,
                        bool routed);

// Writes queued records until the queue is closed and drained (success), aborted, or a failure.
// Runs on the connection's executor. On plain TCP it lets other threads write records into the
// connection themselves while it is parked with nothing queued (outbound_queue.h).
asio::awaitable<Status> run_session_writer(asio::ip::tcp::endpoint remote,
                                           std::shared_ptr<Outbound> queue,
                                           std::shared_ptr<BrokerState> state, SessionPtr session,
                                           std::shared_ptr<ByteStream> stream);

}  // namespace zolt::broker
