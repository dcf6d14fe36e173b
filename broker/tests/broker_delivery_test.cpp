// The Message header text rendered once per message must be byte for byte the compact JSON of the
// whole header object, sealed or not, whatever its texts hold.
#include <gtest/gtest.h>

#include "broker/delivery.h"

namespace zolt::broker {
namespace {

struct Case {
  const char* name;
  Json metadata;
  std::string topic;
  std::string client_id;
  std::string subscription_id;
  std::uint64_t sequence;
  bool replay;
  std::optional<std::uint64_t> seq;
  std::uint64_t received_at = 1734000000123ULL;
};

TEST(BrokerDelivery, RenderedMessageHeaderIsTheCompactJsonOfTheWholeObject) {
  const Case cases[] = {
      {"empty metadata", Json::object(), "a/b", "client", "sub-1", 1, false, std::nullopt},
      {"sealed", Json::object(), "a/b", "client", "sub-1", 7, true, 1},
      {"largest numbers", Json::object(), "t", "c", "s", UINT64_MAX, false, UINT64_MAX},
      {"smallest numbers", Json::object(), "t", "c", "", 0, true, 0, 0},
      {"nested metadata", Json::parse(R"({"z":[1,2.5,null,{"b":true,"a":"x"}],"a":{"k":-3}})"),
       "sensors/+x", "client", "sub", 42, false, 3},
      {"texts to escape", Json{{"note", "tab\there \"quoted\" back\\slash \x01"}},
       "topic/\xC3\xA9t\xC3\xA9", "cli\"ent", "sub\nline", 5, true, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    topics::PublishedMessage message;
    message.metadata = c.metadata;
    message.topic = topics::make_shared_text(c.topic);
    message.publisher_client_id = topics::make_shared_text(c.client_id);
    message.sequence = c.sequence;

    Json expected = {{"topic", c.topic},
                     {"topicSequence", c.sequence},
                     {"publisher", {{"clientId", c.client_id}}},
                     {"metadata", c.metadata},
                     {"subscriptionId", c.subscription_id},
                     {"replay", c.replay},
                     {"receivedAt", c.received_at}};
    if (c.seq) expected["seq"] = *c.seq;

    RoutedMessage routed{message_header_base(message), Json(c.subscription_id).dump(),
                         c.received_at, c.replay};
    std::string text;
    render_message_header(text, routed, c.seq);
    EXPECT_EQ(text, expected.dump());
    render_message_header(text, routed, std::nullopt);
    EXPECT_EQ(rendered_message_header_size(routed), text.size());
  }
}

}  // namespace
}  // namespace zolt::broker
