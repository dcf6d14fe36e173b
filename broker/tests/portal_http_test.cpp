// The head parser, the request reader over bytes, query and percent decoding, and the exact
// response bytes; no socket.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "portal/http.h"

namespace zolt::portal {
namespace {

using Map = std::map<std::string, std::string>;

// Feeds `chunks` in turn; the outcome of the last feed, or the first failure's message.
struct Fed {
  std::string error;  // empty: no failure
  // Set only when the reader reports a whole request; request is filled at that moment and is
  // otherwise left empty.
  bool complete = false;
  // Read only when the chunks ran out with neither a request nor a failure; it tells whether the
  // reader was waiting for body bytes or still for the head.
  bool in_body = false;
  PortalRequest request;
};

// Stops at the first failure or complete request, so later chunks are not fed and a test can't see
// what the reader would do with them.
Fed feed_all(const std::vector<std::string>& chunks) {
  RequestReader reader;
  Fed fed;
  for (const auto& chunk : chunks) {
    auto progress = reader.feed(chunk);
    if (!progress.ok()) {
      fed.error = progress.error().message();
      return fed;
    }
    if (*progress == RequestReader::Progress::kComplete) {
      fed.complete = true;
      fed.request = reader.take();
      return fed;
    }
  }
  fed.in_body = reader.in_body();
  return fed;
}

Fed feed_one(const std::string& bytes) {
  return feed_all({bytes});
}

TEST(PortalHttpTest, RequestLineTargetAndHeaders) {
  struct Case {
    std::string head;
    std::string method;
    std::string path;
    Map query;
    Map headers;
  };
  // The path ends at the first "?", so "q=1?r" keeps the second one in its value. Header names are
  // lower-cased in ASCII only, which leaves the accented name as it is. The last of two equal
  // names wins, a line without a colon is skipped, and values are trimmed of Unicode white space,
  // the no-break space included.
  const Case cases[] = {
      {"GET /?a=1&b=x+y%21 HTTP/1.1", "GET", "/", {{"a", "1"}, {"b", "x y!"}}, {}},
      {"GET", "GET", "", {}, {}},
      {"", "", "", {}, {}},
      // Any version or none; runs of Unicode white space split the line.
      {"POST\t\xe3\x80\x80/api/v1/login   HTTP/9.9 extra", "POST", "/api/v1/login", {}, {}},
      {"get /x?", "get", "/x", {}, {}},
      {"GET /p?q=1?r HTTP/1.0", "GET", "/p", {{"q", "1?r"}}, {}},
      {"GET / HTTP/1.1\r\nCookie: a=1\r\ncookie: b=2", "GET", "/", {}, {{"cookie", "b=2"}}},
      {"GET / HTTP/1.1\r\nX-CSRF-Token: abc\r\nno colon here\r\n  Host :  h:80 \xc2\xa0",
       "GET",
       "/",
       {},
       {{"x-csrf-token", "abc"}, {"host", "h:80"}}},
      {"GET / HTTP/1.1\r\n\xc3\x89t\xc3\xa9: v", "GET", "/", {}, {{"\xc3\x89t\xc3\xa9", "v"}}},
      {"GET / HTTP/1.1\r\n: empty name", "GET", "/", {}, {{"", "empty name"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_request_head(c.head);
    ASSERT_TRUE(parsed.ok()) << c.head;
    EXPECT_EQ(parsed->method, c.method) << c.head;
    EXPECT_EQ(parsed->path, c.path) << c.head;
    EXPECT_EQ(parsed->query, c.query) << c.head;
    EXPECT_EQ(parsed->headers, c.headers) << c.head;
  }
  EXPECT_EQ(parse_request_head("GET /\xff HTTP/1.1").error().message(),
            "portal header is not UTF-8");
}

TEST(PortalHttpTest, ContentLengthAsTheServerReadsIt) {
  // One leading plus is allowed, but no minus, exponent or inner space. The largest 64-bit value
  // is accepted, and one more yields no value instead of wrapping round to 0.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"12", 12},
      {"+12", 12},
      {"0", 0},
      {"-1", {}},
      {"1e3", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"++1", {}},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", {}},
      {"1 2", {}},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_content_length(text), value) << text;
}

TEST(PortalHttpTest, QueryAndPercentDecoding) {
  // The text is split at "&" and then at the first "=", and only then decoded, so %3D and %26 end
  // up inside a name or value: "k%3D=v%26w" is the pair "k=" and "v&w". A piece without "=" is
  // dropped, and a repeated name keeps its last value.
  const std::pair<std::string_view, Map> queries[] = {
      {"a=1&a=2", {{"a", "2"}}},
      {"=x", {{"", "x"}}},
      {"a==b", {{"a", "=b"}}},
      {"flag&&b=%41", {{"b", "A"}}},
      {"", {}},
      {"k%3D=v%26w", {{"k=", "v&w"}}},
  };
  for (const auto& [text, pairs] : queries) EXPECT_EQ(parse_query(text), pairs) << text;

  // A malformed escape keeps its "%" and loses up to two characters after it: "%4g5" gives "%5"
  // and "%4" gives "%". Bytes that are not UTF-8 become U+FFFD, whether they came raw or escaped.
  // A raw "+" is a space, while "%2B" stays a plus.
  const std::pair<std::string_view, std::string_view> decoded[] = {
      {"%41%4a%4A", "AJJ"},     {"%zz1", "%1"},         {"100%", "100%"},        {"%4", "%"},
      {"%4g5", "%5"},           {"%C3%A9", "\xc3\xa9"}, {"%FF", "\xEF\xBF\xBD"}, {"a+b%2B", "a b+"},
      {"\xff", "\xEF\xBF\xBD"},
  };
  for (const auto& [text, out] : decoded) EXPECT_EQ(percent_decode(text), out) << text;
}

TEST(PortalHttpTest, BodyByContentLength) {
  struct Case {
    std::vector<std::string> chunks;
    std::string body;
  };
  // A body may arrive with the head or in later reads: "he" and "llo" make up the 5 bytes
  // announced. The split terminator shows that the search must look across the seam between two
  // reads.
  const Case cases[] = {
      {{"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
      {{"POST /x HTTP/1.1\r\nContent-Length: +5\r\n\r\nhe", "llo"}, "hello"},
      // Not a number, or absent: no body, not an error.
      {{"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\nhello"}, ""},
      {{"POST /x HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n"}, ""},
      {{"POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n"}, ""},
      {{"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, ""},
      // Bytes after the body, a pipelined request among them, are dropped.
      {{"POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.1\r\n\r\n"}, "ok"},
      // The terminator split across reads.
      {{"GET / HTTP/1.1\r", "\n\r", "\n"}, ""},
      {{"\r\n\r\n"}, ""},
  };
  for (const auto& c : cases) {
    Fed fed = feed_all(c.chunks);
    ASSERT_TRUE(fed.complete) << c.chunks.front() << fed.error;
    EXPECT_EQ(fed.request.body, c.body) << c.chunks.front();
  }
}

TEST(PortalHttpTest, ReaderWaitsAndFailsAsTheConnectionWould) {
  Fed short_body = feed_one("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_FALSE(short_body.complete);
  EXPECT_TRUE(short_body.in_body);  // the peer closing now is "portal request body ended early"
  Fed partial_head = feed_one("GET / HTTP/1.1\r\n");
  EXPECT_FALSE(partial_head.complete);
  EXPECT_FALSE(partial_head.in_body);  // the peer closing now ends it without a word

  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: ";
  // The limit is inclusive: 1048576 bytes are accepted. The first chunk ends the head and leaves
  // the reader waiting, and the second brings the whole body.
  Fed at_limit = feed_all({head + "1048576\r\n\r\n", std::string(kMaxBodyBytes, 'b')});
  ASSERT_TRUE(at_limit.complete);
  EXPECT_EQ(at_limit.request.body.size(), kMaxBodyBytes);
  EXPECT_EQ(feed_one(head + "1048577\r\n\r\n").error, "portal body too large");
  // 0xc3 opens a two-byte UTF-8 sequence, but a space follows it, so the head is refused.
  EXPECT_EQ(feed_one("GET /\xc3 HTTP/1.1\r\n\r\n").error, "portal header is not UTF-8");
}

TEST(PortalHttpTest, HeadLimitIsTestedAfterEveryRead) {
  const std::string terminator = "\r\n\r\n";
  const std::string request_line = "GET / HTTP/1.1\r\nX: ";
  // The request line and terminator take 19 and 4 bytes, so total must be at least 23; below that
  // the unsigned subtraction would wrap to a huge length.
  auto padded = [&](std::size_t total) {  // a head of exactly `total` bytes, terminator included
    return request_line + std::string(total - request_line.size() - terminator.size(), 'a') +
           terminator;
  };
  // A head that ends at exactly the limit, in many reads or in one.
  const std::string exact = padded(kMaxHeadBytes);
  std::vector<std::string> reads;
  for (std::size_t i = 0; i < exact.size(); i += kReadChunk)
    reads.push_back(exact.substr(i, kReadChunk));
  EXPECT_TRUE(feed_all(reads).complete);
  EXPECT_TRUE(feed_one(exact).complete);
  // One byte more in the read that brings the terminator fails, terminator or not.
  EXPECT_EQ(feed_one(padded(kMaxHeadBytes + 1)).error, "portal request too large");
  // The first read stays 2 bytes under the limit and the second adds 5, so the head ends 3 bytes
  // over it and fails although its terminator has come.
  EXPECT_EQ(feed_all({std::string(kMaxHeadBytes - 2, 'a'), "a\r\n\r\n"}).error,
            "portal request too large");
  EXPECT_EQ(feed_all({std::string(kMaxHeadBytes, 'a'), "b"}).error, "portal request too large");
  // Exactly at the limit without a terminator is not yet a failure: the reader waits, and the next
  // byte fails, as in the line before.
  EXPECT_FALSE(feed_one(std::string(kMaxHeadBytes, 'a')).complete);
}

TEST(PortalHttpTest, ExactResponseBytes) {
  PortalResponse no_content;
  no_content.status = 204;
  no_content.headers = {{"Set-Cookie", "zolt_portal=; Max-Age=0"}};
  // The response's own headers follow the fixed ones, and an empty body still gets a
  // Content-Length of 0.
  EXPECT_EQ(response_head(no_content),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n"
            "X-Content-Type-Options: nosniff\r\nSet-Cookie: zolt_portal=; Max-Age=0\r\n\r\n");

  // Keys are written sorted, whatever order they were given in, which makes the 15 bytes
  // predictable.
  const PortalResponse payment = json_response(402, Json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(payment.body, R"({"a":"x","b":1})");
  EXPECT_EQ(response_head(payment),
            "HTTP/1.1 402 Error\r\nContent-Length: 15\r\nConnection: close\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Type: application/json; charset=utf-8\r\n"
            "\r\n");

  // A status outside the table gets "Error"; 500 and 302 are such cases.
  const std::pair<std::uint16_t, std::string_view> reasons[] = {
      {200, "OK"},          {201, "Created"},      {204, "No Content"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"},   {500, "Error"},        {302, "Error"},
  };
  for (const auto& [status, reason] : reasons) EXPECT_EQ(reason_phrase(status), reason);

  // The byte 0xff can't be written as JSON. The body is replaced by a fixed error object, while
  // the status passed in stays as it was.
  const PortalResponse unwritable = json_response(200, Json{{"k", "\xff"}});
  EXPECT_EQ(unwritable.body, R"({"error":"serialization failure"})");
  EXPECT_EQ(unwritable.body.size(), 33u);
  EXPECT_EQ(unwritable.status, 200);
}

}  // namespace
}  // namespace zolt::portal
