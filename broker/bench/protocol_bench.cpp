// Record codec costs: sealing + encoding and decoding + opening with a ~200-byte header, and the
// bare AES-256-GCM of the same payload for comparison.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "protocol/flat_header.h"
#include "protocol/protocol.h"

namespace {

using namespace zolt::protocol;

// Both limits go to every encode and decode in these benchmarks; the largest payload measured,
// 16384 bytes, stays well below 1 << 20 = 1048576.
constexpr std::size_t kMaxHeader = 65535;
constexpr std::size_t kMaxPayload = 1 << 20;

// Returns the same bytes on each call, so that a sender and a receiver constructed separately
// agree on the key.
std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  return key;
}

// A Message header of about 200 bytes once "seq" is added.
zolt::Json message_header() {
  return zolt::Json{{"requestId", "req-0000000001"},
                    {"subscriptionId", "sub-temperature-sensors"},
                    {"topic", "site/42/sensor/temperature"},
                    {"topicSequence", 123456},
                    {"publisherClientId", "sensor-gateway-0042"},
                    {"metadata", {{"contentType", "application/json"}, {"unit", "C"}}}};
}

// Header, payload and output string are built before the loop, so that only the encoder is timed;
// reusing one output string means its allocation need not be repeated.
void BM_SealEncode(benchmark::State& state) {
  RecordCipher cipher(bench_key(), {1, 2, 3, 4}, {5, 6, 7, 8}, false);
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  const zolt::Json header = message_header();
  std::string out;
  for (auto _ : state) {
    auto status = encode_record_into(out, kStreamMagic, RecordType::Message, header, payload,
                                     &cipher, kMaxHeader, kMaxPayload);
    // The results are otherwise unused, and without these calls the compiler could drop the work
    // being measured.
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  // Read from the last record encoded, so it shows the header's real length on the wire rather
  // than that of message_header().
  state.counters["header_bytes"] = static_cast<double>(prefix_header_length(out));
  // Counts payload bytes only: 1000 iterations at Arg(256) report 256000 bytes, without prefix,
  // header or tag.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealEncode)->Arg(256)->Arg(16384);

void BM_DecodeOpen(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  // The two four-byte arguments change places between sender and receiver, so that one side's
  // sending direction is the other's receiving direction.
  RecordCipher sender(bench_key(), {1, 2, 3, 4}, {5, 6, 7, 8}, true);
  RecordCipher receiver(bench_key(), {5, 6, 7, 8}, {1, 2, 3, 4}, true);
  // Datagram rule with fresh numbers each round: the open path without refusals.
  std::vector<std::string> records;
  // All 64 records are sealed by one sender before timing starts, so each has its own sequence
  // number and the loop below measures decoding alone.
  for (int i = 0; i < 64; ++i) {
    records.push_back(encode_record(kDatagramMagic, RecordType::Message, message_header(), payload,
                                    &sender, kMaxHeader, kMaxPayload)
                          .value());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // After record 63 the batch starts over and its sequence numbers repeat. A new receiver has
    // not seen them and accepts them again; the timer is paused so that building it is not
    // counted.
    if (i == records.size()) {
      state.PauseTiming();
      receiver = RecordCipher(bench_key(), {5, 6, 7, 8}, {1, 2, 3, 4}, true);
      i = 0;
      state.ResumeTiming();
    }
    auto record = decode_record(kDatagramMagic, records[i++], &receiver, kMaxHeader, kMaxPayload);
    // A refused record marks the run as failed, so that the time of a refusal is not reported as
    // that of an open.
    if (!record.ok()) state.SkipWithError(record.error().message().c_str());
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeOpen)->Arg(256)->Arg(16384);

// The cipher alone (no framing, no JSON): the floor the codec is measured against.
void BM_SealOnly(benchmark::State& state) {
  RecordCipher cipher(bench_key(), {1, 2, 3, 4}, {5, 6, 7, 8}, false);
  std::string data(static_cast<std::size_t>(state.range(0)), 'p');
  std::array<std::uint8_t, kTagSize> tag{};
  // Split below into 11 and 200 bytes, the second part being about as long as the header in the
  // codec benchmarks.
  const std::string aad(211, 'a');
  // Goes up with each seal, since AES-GCM must not see one nonce twice under the same key.
  std::uint64_t seq = 1;
  for (auto _ : state) {
    // The data is handed over as a mutable span and not refilled, so each round works on what the
    // last one left; the cost depends on the length, not the content.
    auto status = cipher.seal(
        seq++, std::string_view(aad).substr(0, 11), std::string_view(aad).substr(11),
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()), data.size()), tag);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOnly)->Arg(256)->Arg(16384);

// Same header and payload as BM_SealEncode but with a null cipher, so the gap between the two at
// Arg(256) is the price of sealing.
void BM_EncodePlain(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  const zolt::Json header = message_header();
  std::string out;
  for (auto _ : state) {
    auto status = encode_record_into(out, kStreamMagic, RecordType::Message, header, payload,
                                     nullptr, kMaxHeader, kMaxPayload);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_EncodePlain)->Arg(256);

}  // namespace

// A MsgAck header as subscribers send one per delivery: flat, so the fast reader takes it;
// Arg(0) reads it with the general JSON reader for comparison.
void BM_ReadMsgAckHeader(benchmark::State& state) {
  // The two literals join inside the topic's value, giving the single string
  // "site/42/sensor/temperature".
  const std::string text =
      R"({"seq":73412,"subscriptionId":"sub-temperature-sensors","topic":"site/42/sensor/)"
      R"(temperature","topicSequence":123456})";
  // The test inside the loop is the same for both readers, so it does not tilt the comparison.
  const bool flat = state.range(0) == 1;
  for (auto _ : state) {
    if (flat) {
      auto header = zolt::protocol::detail::read_flat_header(text);
      benchmark::DoNotOptimize(header);
    } else {
      auto header = zolt::Json::parse(text);
      benchmark::DoNotOptimize(header);
    }
  }
}
BENCHMARK(BM_ReadMsgAckHeader)->Arg(0)->Arg(1);
