// The admission counts: thresholds per address and in total, the random ramp between start and
// full against an injected random source, how addresses are grouped, tickets leaving the count,
// and the rate of refusal warnings.
#include <gtest/gtest.h>

#include <vector>

#include "common/admission.h"

namespace zolt {
namespace {

using asio::ip::make_address;
using namespace std::chrono_literals;

// Draws return `next`; each draw is counted so a case can tell whether the ramp was consulted.
struct ScriptedRandom {
  // A draw refuses when it is below the chance in percent, so 99 admits at any chance up to 99.
  std::uint32_t next = 99;
  int draws = 0;
  Admission::Random source() {
    // The lambda keeps a pointer to this object, so it must stay in place and outlive the
    // Admission that draws from it.
    return [this](std::uint32_t bound) {
      EXPECT_EQ(bound, 100u);
      ++draws;
      return next;
    };
  }
};

// The three values are start, chance at start and full. The chance climbs in a straight line to
// 100: with 3 held by an address it is 50 + 50 * 1 / 2 = 75, and with 7 in total 50 + 50 * 1 / 4 =
// 62.5, taken as 62.
AdmissionLimits small_limits() {
  AdmissionLimits limits;
  limits.per_address = {2, 50, 4};  // 50% at 2 held, 75% at 3, refused at 4
  limits.total = {6, 50, 10};       // 50% at 6 held, 62% at 7, ... refused at 10
  return limits;
}

TEST(AdmissionTest, ThresholdsPerAddressAndInTotal) {
  constexpr const char* kFromAddress = "too many test connections from this address";
  constexpr const char* kInTotal = "too many test connections";
  struct Held {
    const char* address;
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    const char* peer;
    std::uint32_t draw;
    bool admitted;
    bool drawn;
    const char* refusal;
  };
  // Draws sit on both sides of each limit: at 50% a draw of 49 refuses and 50 admits. In the case
  // of the higher chance, the address holds 3 (75%) and the total is 6 (50%), so 74 is refused in
  // the address's name.
  const Case cases[] = {
      {"first connection", {}, "127.0.0.2", 0, true, false, ""},
      {"below the address's start", {{"127.0.0.2", 1}}, "127.0.0.2", 0, true, false, ""},
      {"at start, drawn under the rate",
       {{"127.0.0.2", 2}},
       "127.0.0.2",
       49,
       false,
       true,
       kFromAddress},
      {"at start, drawn at the rate", {{"127.0.0.2", 2}}, "127.0.0.2", 50, true, true, ""},
      {"up the ramp, refused", {{"127.0.0.2", 3}}, "127.0.0.2", 74, false, true, kFromAddress},
      {"up the ramp, admitted", {{"127.0.0.2", 3}}, "127.0.0.2", 75, true, true, ""},
      {"address full", {{"127.0.0.2", 4}}, "127.0.0.2", 99, false, false, kFromAddress},
      {"another address is untouched", {{"127.0.0.2", 4}}, "127.0.0.3", 0, true, false, ""},
      {"total at start, refused",
       {{"127.0.0.2", 4}, {"127.0.0.3", 2}},
       "127.0.0.4",
       49,
       false,
       true,
       kInTotal},
      {"total at start, admitted",
       {{"127.0.0.2", 4}, {"127.0.0.3", 2}},
       "127.0.0.4",
       50,
       true,
       true,
       ""},
      {"total full",
       {{"127.0.0.2", 4}, {"127.0.0.3", 4}, {"127.0.0.4", 2}},
       "127.0.0.5",
       99,
       false,
       false,
       kInTotal},
      {"the higher chance decides",
       {{"127.0.0.2", 3}, {"127.0.0.3", 3}},
       "127.0.0.2",
       74,
       false,
       true,
       kFromAddress},
      {"IPv4-mapped is the IPv4 address",
       {{"127.0.0.2", 4}},
       "::ffff:127.0.0.2",
       99,
       false,
       false,
       kFromAddress},
      {"IPv6 counts by /64",
       {{"2001:db8::1", 4}},
       "2001:db8::ffff:2",
       99,
       false,
       false,
       kFromAddress},
      {"another /64 is another address",
       {{"2001:db8::1", 4}},
       "2001:db8:0:1::1",
       0,
       true,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random;
    auto admission = Admission::create("test connections", small_limits(), random.source());
    std::vector<AdmissionTicket> tickets;
    for (const Held& h : c.held) {
      for (int i = 0; i < h.count; ++i) {
        // Filling up goes through the ramp as well; it works because random.next is still 99 here.
        auto d = admission->admit(make_address(h.address));
        ASSERT_TRUE(d.admitted()) << h.address << " #" << i;
        // The ticket must be kept, since dropping it would take the connection out of the count
        // again.
        tickets.push_back(std::move(d.ticket));
      }
    }
    random.next = c.draw;
    // Forgets the draws made while filling, so the check below sees those of the last admit()
    // alone.
    random.draws = 0;
    const auto decision = admission->admit(make_address(c.peer));
    EXPECT_EQ(decision.admitted(), c.admitted);
    // There is one draw at most, even when the address and the total are both on their ramps.
    EXPECT_EQ(random.draws, c.drawn ? 1 : 0);
    EXPECT_EQ(decision.refusal, c.refusal);
  }
}

TEST(AdmissionTest, DefaultsNeverRefuseSixtyFourFromOneAddress) {
  ScriptedRandom random;
  random.next = 0;  // any draw refuses
  auto admission = Admission::create("c", {}, random.source());
  std::vector<AdmissionTicket> tickets;
  // With 0 to 63 held no draw is made, so the default ramp for an address starts at 64 or later.
  for (int i = 0; i < 64; ++i) {
    auto d = admission->admit(make_address("127.0.0.2"));
    ASSERT_TRUE(d.admitted()) << i;
    tickets.push_back(std::move(d.ticket));
  }
  EXPECT_EQ(random.draws, 0);
  // With 64 held the chance is 30%: a draw of 29 refuses and leaves the count at 64, and 30 then
  // admits the 65th.
  random.next = 29;
  EXPECT_FALSE(admission->admit(make_address("127.0.0.2")).admitted());
  random.next = 30;
  auto next = admission->admit(make_address("127.0.0.2"));
  EXPECT_TRUE(next.admitted());
  tickets.push_back(std::move(next.ticket));
  random.next = 99;
  // A draw of 99 gets through up to the last step: on a straight ramp from 30% at 64 to full at
  // 128, the chance with 127 held is 30 + 70 * 63 / 64, just under 99.
  while (admission->counted(make_address("127.0.0.2")) < 128) {
    auto d = admission->admit(make_address("127.0.0.2"));
    if (d.admitted()) tickets.push_back(std::move(d.ticket));
  }
  random.draws = 0;
  EXPECT_FALSE(admission->admit(make_address("127.0.0.2")).admitted());
  EXPECT_EQ(random.draws, 0) << "a full address is refused without a draw";
  // One address at its full mark is below the total's start: nobody else notices.
  random.next = 0;
  EXPECT_TRUE(admission->admit(make_address("127.0.0.3")).admitted());
  EXPECT_EQ(random.draws, 0);
}

TEST(AdmissionTest, TicketsLeaveTheCountOnceWhenReleasedMovedOrDropped) {
  // No random source is passed, and none matters: this test never admits with more than one held,
  // which is below the start of 2.
  auto admission = Admission::create("c", small_limits());
  const auto peer = make_address("127.0.0.2");
  auto first = admission->admit(peer).ticket;
  auto second = admission->admit(peer).ticket;
  EXPECT_EQ(admission->counted(peer), 2u);
  first.release();
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(admission->counted(peer), 1u);
  // Moving hands the place over without changing the count; second no longer holds it.
  AdmissionTicket moved = std::move(second);
  EXPECT_EQ(admission->counted(peer), 1u);
  // Assigning an empty ticket over a held one gives up the held place.
  moved = AdmissionTicket();
  EXPECT_EQ(admission->counted(peer), 0u);
  EXPECT_EQ(admission->counted_total(), 0u);
  {
    auto scoped = admission->admit(peer).ticket;
    EXPECT_EQ(admission->counted_total(), 1u);
  }
  EXPECT_EQ(admission->counted_total(), 0u);
  // A ticket keeps its admission alive.
  auto last = admission->admit(peer).ticket;
  admission.reset();
  last.release();
}

TEST(AdmissionTest, RefusalWarningsComeAtMostOncePerIntervalWithTheirCount) {
  AdmissionLimits limits;
  limits.per_address = {0, 0, 0};  // refuse everything
  limits.warn_interval = 10s;
  auto admission = Admission::create("c", limits);
  const auto peer = make_address("127.0.0.2");
  // Times are passed in relative to t0, so the intervals are tested without sleeping.
  const auto t0 = Admission::Clock::time_point{} + 1000s;
  // Each pair is the time after t0 and the count expected with the warning, 0 meaning none. The
  // refusals at 1, 5, 9 and 10 s make 4, and exactly 10 s is late enough. The next interval runs
  // from that warning, so 12 s is silent and 25 s reports 2.
  const std::pair<std::chrono::seconds, std::uint64_t> refusals[] = {
      {0s, 1}, {1s, 0}, {5s, 0}, {9s, 0}, {10s, 4}, {12s, 0}, {25s, 2}};
  for (const auto& [at, warn] : refusals) {
    const auto d = admission->admit(peer, t0 + at);
    EXPECT_FALSE(d.admitted());
    EXPECT_EQ(d.warn_refusals, warn) << at.count();
  }
}

}  // namespace
}  // namespace zolt
