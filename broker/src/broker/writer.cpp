#include "broker/writer.h"

#include <algorithm>

#include "broker/communication.h"
#include "common/event.h"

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

// The end of the JSON value that starts at `i` in compact text: the index of the ',' or '}'
// that follows it in its object.
std::size_t end_of_value(std::string_view text, std::size_t i) {
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return i;
}

// Where "seq" goes in a compact object's text, whose members are in ascending order of their
// names: after the last member named before it. None when the text is no object, or has a name
// that is escaped or is "seq" itself.
std::optional<std::size_t> seq_position(std::string_view text) {
  if (text.size() < 2 || text.front() != '{') return std::nullopt;
  std::size_t at = 1;
  std::size_t i = 1;
  while (i < text.size() && text[i] == '"') {
    const std::size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (name.find('\\') != std::string_view::npos || name == "seq") return std::nullopt;
    if (name > "seq") break;
    at = end_of_value(text, close + 2);
    if (at >= text.size() || text[at] != ',') break;
    i = at + 1;
  }
  return at;
}

}  // namespace

std::size_t render_header_text(OutboundRecord& record) {
  record.header_text.clear();
  try {
    record.header_text = record.header.dump();
  } catch (const Json::exception&) {
    // Not valid UTF-8: charged as the replacement characters would be, and left to the writer,
    // whose encoding refuses it.
    return record.header.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  }
  const std::size_t size = record.header_text.size();
  if (auto at = seq_position(record.header_text))
    record.seq_at = *at;
  else
    record.header_text.clear();
  return size;
}

Status offer_record(Session& session, OutboundRecord record) {
  const bool sealed = record.encrypted;
  const std::size_t cost = cost_of(record, render_header_text(record));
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

Status queue_text_record(Session& session, protocol::RecordType type, std::string header_text,
                         std::size_t seq_at) {
  OutboundRecord record{Json(), nullptr, type, session_key_ready(session), false};
  const std::size_t cost = cost_of(record, header_text.size());
  record.header_text = std::move(header_text);
  record.seq_at = seq_at;
  const bool sealed = record.encrypted;
  auto offered = session.outbound->offer(std::move(record), cost, sealed,
                                         [](std::uint64_t) { return Status{}; });
  if (!offered.ok()) return std::move(offered).error().context(std::string(kQueueError));
  return {};
}

Status queue_plain_record(Session& session, protocol::RecordType type, Json header) {
  OutboundRecord record{std::move(header), nullptr, type, false, false};
  return offer_record(session, std::move(record));
}

namespace {

// The header text of a JSON record as sealed with `seq`: the "seq" member in its place.
void insert_seq(std::string& out, const OutboundRecord& record, std::uint64_t seq) {
  const std::string_view text = record.header_text;
  out.assign(text.substr(0, record.seq_at));
  out += record.seq_at == 1 ? "\"seq\":" : ",\"seq\":";
  out += std::to_string(seq);
  if (record.seq_at == 1 && text.size() > 2) out += ',';
  out += text.substr(record.seq_at);
}

// Appends the record's wire bytes to `out` (a batch: the payload is copied or sealed straight into
// it, once); on failure `out` is as it was. Sealed records take the next send number under the
// cipher lock, so numbers rise in the order records are encoded, whichever thread encodes them.
// The record itself is left as it was.
Status encode_outbound_tcp_into(std::string& out, std::string& header_text,
                                const RecordLimits& limits, Session& session,
                                const OutboundRecord& record) {
  if (record.udp) return Error("TCP writer received UDP record");
  const std::string_view payload = record.payload ? std::string_view(*record.payload) : "";
  std::lock_guard lock(session.stream_cipher_mutex);
  protocol::RecordCipher* cipher =
      record.encrypted && session.stream_cipher ? &*session.stream_cipher : nullptr;
  if (record.routed || !record.header_text.empty()) {
    std::optional<std::uint64_t> seq;
    if (cipher != nullptr) {
      auto taken = cipher->take_send_sequence();
      if (!taken.ok()) return taken.error().to_error();
      seq = taken.value();
    }
    std::string_view text = record.header_text;
    if (record.routed) {
      render_message_header(header_text, *record.routed, seq);
      text = header_text;
    } else if (seq) {
      insert_seq(header_text, record, *seq);
      text = header_text;
    }
    auto encoded = protocol::append_record_text(out, protocol::kStreamMagic, record.record_type,
                                                text, payload, cipher, seq.value_or(0),
                                                limits.max_header_bytes, limits.max_payload_bytes);
    if (!encoded.ok()) return encoded.error().to_error();
    return {};
  }
  auto encoded =
      protocol::append_record(out, protocol::kStreamMagic, record.record_type, Json(record.header),
                              payload, cipher, limits.max_header_bytes, limits.max_payload_bytes);
  if (!encoded.ok()) return encoded.error().to_error();
  return {};
}

// What reading a record's header text for its event leaves behind; the views refer into it.
struct HeaderScratch {
  protocol::FlatHeader flat;
  Json json;
};

// What the communication event reads of a record's header. A header queued only as text is read
// back from it, into `scratch`, which costs only when the event is logged.
LoggedHeader logged_header(const OutboundRecord& record, HeaderScratch& scratch) {
  if (record.routed) return {.topic = *record.routed->base->topic};
  if (record.header.is_null() && !record.header_text.empty()) {
    // A text the broker wrote, a PubAck's for every message: flat as a rule, and read as views
    // rather than parsed into an object only to find two members.
    if (scratch.flat.read(record.header_text)) return logged_header_of(scratch.flat);
    auto parsed = protocol::parse_header(record.header_text);
    scratch.json = parsed.ok() ? std::move(parsed).value() : Json();
    return logged_header_of(scratch.json);
  }
  return logged_header_of(record.header);
}

struct Written {
  bool encrypted;
  std::size_t header_bytes;
  std::size_t wire_bytes;
};

Written written_of(std::string_view record) {
  return {record.size() > 4 && record[4] == 1, protocol::prefix_header_length(record),
          record.size()};
}

void log_sent(const asio::ip::tcp::endpoint& remote, const Session& session,
              const LoggedPrincipal& principal, const OutboundRecord& record,
              const Written& written, HeaderScratch& scratch) {
  log_communication("sent", "tcp", remote.address(), remote.port(), session, principal,
                    logged_header(record, scratch), record.record_type, written.encrypted,
                    written.header_bytes, record.payload ? record.payload->size() : 0,
                    written.wire_bytes);
}

// Writes for other threads into a plain TCP connection whose writer is parked. It refers to its
// session weakly: the session holds the queue, which holds this.
class SessionDirectWriter final : public DirectWriter<OutboundRecord> {
 public:
  SessionDirectWriter(const SessionPtr& session, RecordLimits limits,
                      std::shared_ptr<DirectSocket> socket)
      : session_(session), limits_(limits), socket_(std::move(socket)) {}

  std::size_t write_now(std::vector<OutboundRecord>& records) override {
    SessionPtr session = session_.lock();
    if (!session) return 0;
    // The buffers of the thread that writes; one direct write runs per thread at a time.
    thread_local Buffers buffers;
    Buffers& b = buffers;
    b.bytes.clear();
    b.ends.clear();
    b.written.clear();
    // Encoded in order until one fails: the writer meets that one again and ends with it.
    for (const OutboundRecord& record : records) {
      if (record.rest) break;
      const std::size_t start = b.bytes.size();
      if (!encode_outbound_tcp_into(b.bytes, b.header_text, limits_, *session, record).ok()) break;
      b.written.push_back(written_of(std::string_view(b.bytes).substr(start)));
      b.ends.push_back(b.bytes.size());
    }
    const std::size_t encoded = b.ends.size();
    if (encoded == 0) return 0;
    const std::size_t taken = socket_->send_now(b.bytes);
    std::size_t sent = 0;
    while (sent < encoded && b.ends[sent] <= taken) ++sent;
    if (communication_logged()) {
      const events::EventBatch together;
      const LoggedPrincipal principal(*session);
      for (std::size_t i = 0; i < sent; ++i)
        log_sent(session->remote_addr, *session, principal, records[i], b.written[i], b.header);
    }
    // Sealed records keep the bytes they were sealed into: their numbers are spent.
    for (std::size_t i = sent; i < encoded; ++i) {
      const std::size_t from = std::max(taken, i == 0 ? std::size_t{0} : b.ends[i - 1]);
      records[i].rest = std::make_unique<EncodedRest>(
          EncodedRest{b.bytes.substr(from, b.ends[i] - from), b.written[i].encrypted,
                      b.written[i].header_bytes, b.written[i].wire_bytes});
    }
    return sent;
  }

  bool encode_now(OutboundRecord& record) override {
    if (record.rest) return false;
    SessionPtr session = session_.lock();
    if (!session) return false;
    thread_local std::string header_text;
    std::string bytes;
    if (!encode_outbound_tcp_into(bytes, header_text, limits_, *session, record).ok()) return false;
    const Written written = written_of(bytes);
    record.rest = std::make_unique<EncodedRest>(
        EncodedRest{std::move(bytes), written.encrypted, written.header_bytes, written.wire_bytes});
    return true;
  }

 private:
  struct Buffers {
    std::string bytes;
    std::string header_text;
    std::vector<std::size_t> ends;  // where each record's bytes end in `bytes`
    std::vector<Written> written;
    HeaderScratch header;
  };

  const std::weak_ptr<Session> session_;
  const RecordLimits limits_;
  const std::shared_ptr<DirectSocket> socket_;
};

// Records taken from the queue per write: enough to turn a burst into one system call, few enough
// that the first of them is not held back long. The bytes bound keeps the writer's buffer small
// when records are large: it is memory the session holds beyond its queue once the batch is
// written.
constexpr std::size_t kBatchRecords = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;

}  // namespace

asio::awaitable<Status> run_session_writer(asio::ip::tcp::endpoint remote,
                                           std::shared_ptr<Outbound> queue,
                                           std::shared_ptr<BrokerState> state, SessionPtr session,
                                           std::shared_ptr<ByteStream> stream) {
  if (auto socket = stream->direct_socket())
    queue->allow_direct_writes(
        std::make_shared<SessionDirectWriter>(session, state->record_limits, std::move(socket)));
  std::vector<OutboundRecord> batch;
  std::vector<Written> written;
  std::string bytes;
  std::string header_text;
  HeaderScratch header_scratch;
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
      if (record.rest) {
        bytes.append(record.rest->bytes);
        written.push_back(
            {record.rest->encrypted, record.rest->header_bytes, record.rest->wire_bytes});
        ++encoded;
        continue;
      }
      const std::size_t start = bytes.size();
      Status status =
          encode_outbound_tcp_into(bytes, header_text, state->record_limits, *session, record);
      if (!status.ok()) {
        failed = std::move(status).error();
        break;
      }
      written.push_back(written_of(std::string_view(bytes).substr(start)));
      ++encoded;
    }
    queue->batch_encoded();
    if (encoded > 0) {
      auto [ec, n] = co_await stream->write_all(asio::buffer(bytes));
      if (ec) co_return Error(ec.message()).context("write ZOLT record");
      if (n == 0) co_return Error("write ZOLT record: no bytes accepted");
    }
    if (logged) {
      const events::EventBatch together;
      const LoggedPrincipal principal(*session);
      for (std::size_t i = 0; i < encoded; ++i)
        log_sent(remote, *session, principal, batch[i], written[i], header_scratch);
    }
    if (failed) co_return std::move(*failed);
  }
}

}  // namespace zolt::broker
