// The TLS stream over real handshakes on 127.0.0.1: many records in one TLS read, one record over
// many reads and TLS records, and clients we did not write (Python's ssl, openssl s_client with a
// KeyUpdate that asks for ours).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "broker_test_support.h"
#include "protocol/protocol.h"
#include "support/event_sink.h"
#include "support/hex.h"
#include "support/python.h"

namespace zolt::broker::test {
namespace {

using protocol::RecordType;
using zolt::test::ScopedEventSink;

const Principal kAlice{"c1", "alice", "alice-password", {"a/#"}, {"a/#"}};

using zolt::test::hex;

// Bursts below one TLS record and across many: every record is answered, in order, and the
// answers (written as the writer's batches) all arrive.
TEST(BrokerTlsStream, BurstsOfSmallRecordsAreAnsweredInOrder) {
  Broker broker(Mode::kTls);
  auto client = broker.connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->hello().ok());
  int next = 0;
  // The second burst stays under what the outbound queue holds of Pongs (about 2,600).
  for (int count : {200, 2000}) {
    std::string burst;
    for (int i = 0; i < count; ++i)
      burst += plain_record(RecordType::Ping, {{"requestId", std::to_string(next + i)}});
    ASSERT_TRUE(client->send_raw(burst).ok());  // one write: one TLS record, or several in a row
    for (int i = 0; i < count; ++i) {
      auto pong = client->expect(RecordType::Pong);
      ASSERT_TRUE(pong.ok()) << "Pong " << next + i << ": " << pong.error().joined();
      ASSERT_EQ(pong->header["requestId"], std::to_string(next + i));
    }
    next += count;
  }
}

// A Publish near the payload limit sent in small pieces, each its own TLS record and read, is
// handled once complete; its Message leaves as several TLS records and arrives whole.
TEST(BrokerTlsStream, LargeRecordOverManyReadsAndTlsRecords) {
  Broker broker(Mode::kTls, {kAlice});
  auto subscriber = broker.login(kAlice);
  auto publisher = broker.login(kAlice);
  ASSERT_TRUE(subscriber && publisher);
  ASSERT_TRUE(subscriber->subscribe({.filter = "a/#"}).ok());

  std::string payload(65000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  const std::string record =
      plain_record(RecordType::Publish, {{"requestId", "big"}, {"topic", "a/big"}}, payload);
  for (std::size_t at = 0; at < record.size(); at += 4000) {
    ASSERT_TRUE(publisher->send_raw(std::string_view(record).substr(at, 4000)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto ack = publisher->expect(RecordType::PubAck);
  ASSERT_TRUE(ack.ok()) << ack.error().joined();
  EXPECT_EQ(ack->header["requestId"], "big");
  auto message = subscriber->expect(RecordType::Message);
  ASSERT_TRUE(message.ok()) << message.error().joined();
  EXPECT_EQ(message->header["topic"], "a/big");
  EXPECT_TRUE(message->payload == payload);
  // The connection carries on.
  EXPECT_TRUE(publisher->ping().ok());
}

// Python's ssl says Hello and Ping in one write and reads the answers; then it closes cleanly.
TEST(BrokerTlsStream, PythonClientExchangesRecords) {
  ScopedEventSink sink(events::Level::kDebug);
  Broker broker(Mode::kTls);
  const std::string records = plain_record(RecordType::Hello, {{"requestId", "h"}}) +
                              plain_record(RecordType::Ping, {{"requestId", "p"}});
  const std::string out = zolt::test::run_python(R"PY(
import socket, ssl, struct, sys
port = int(sys.argv[1])
records = bytes.fromhex(sys.stdin.read())
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                    server_hostname="localhost")
s.sendall(records)
buf = b""
seen = []
while len(seen) < 2:
    while len(buf) < 11 or len(buf) < 11 + struct.unpack(">H", buf[5:7])[0] + struct.unpack(">I", buf[7:11])[0]:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("closed early")
        buf += chunk
    h, p = struct.unpack(">H", buf[5:7])[0], struct.unpack(">I", buf[7:11])[0]
    seen.append("%s %d %s" % (s.version(), buf[3], buf[11:11 + h].decode()))
    buf = buf[11 + h + p:]
print("\n".join(seen))
try:
    s.unwrap()
except (OSError, ssl.SSLError):
    pass
s.close()
)PY",
                                                 hex(records), {std::to_string(broker.tcp_port())});
  EXPECT_NE(out.find("TLSv1.3 2 {"), std::string::npos) << out;  // HelloAck
  EXPECT_NE(out.find("\"requestId\":\"h\""), std::string::npos) << out;
  EXPECT_NE(out.find("TLSv1.3 9 {\"requestId\":\"p\""), std::string::npos) << out;  // Pong
  ASSERT_TRUE(broker.eventually([&] { return sink->count("ZOLT client disconnected") == 1; }));
  EXPECT_FALSE(sink->first("ZOLT TCP session ended with error"));
}

// A KeyUpdate that asks for ours is answered from the reader's side while the writer has nothing
// to send; records before and after it are read and answered under the right keys.
TEST(BrokerTlsStream, KeyUpdateFromOpensslClientIsAnswered) {
  Broker broker(Mode::kTls);
  const std::string out = zolt::test::run_python(
      R"PY(
import subprocess, sys, time
port, hello, ping = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
p = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1_3", "-brief"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
seen = b""
def wait_for(marker):
    global seen
    data = b""
    deadline = time.time() + 10
    while marker not in data and time.time() < deadline:
        chunk = p.stdout.read1(65536)
        if not chunk:
            break
        data += chunk
    seen += data
    return marker in data
p.stdin.write(hello); p.stdin.flush()
first = wait_for(b'"requestId":"h"')
p.stdin.write(b"K\n"); p.stdin.flush()  # s_client's command: a KeyUpdate that asks for ours
time.sleep(0.5)
p.stdin.write(ping); p.stdin.flush()
second = wait_for(b'"requestId":"p"')
p.kill()
print("first" if first else "", "second" if second else "",
      "updated" if b"KEYUPDATE" in seen else "")
)PY",
      "",
      {std::to_string(broker.tcp_port()),
       hex(plain_record(RecordType::Hello, {{"requestId", "h"}})),
       hex(plain_record(RecordType::Ping, {{"requestId", "p"}}))});
  EXPECT_NE(out.find("first second updated"), std::string::npos) << out;
}

}  // namespace
}  // namespace zolt::broker::test
