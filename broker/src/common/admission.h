// Admission of connections that have not yet proved who they are (a management connection before
// its login, a client before Auth, a portal request before its last byte), in the manner of
// OpenSSH's MaxStartups: counted per peer address and in total, each count admitting everything
// below its start, refusing everything at its full mark, and refusing at random in between, with a
// probability that rises from the rate at start to certainty at full. A connection holds an
// `AdmissionTicket` while it counts; releasing it (authenticated) or dropping it (ended) leaves
// the count. Thread-safe: tickets may be taken and released on any thread.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

namespace zolt {

struct AdmissionThresholds {
  std::size_t start = 0;           // below this many counted, always admitted
  std::uint32_t rate_percent = 0;  // chance of refusal once `start` are counted
  std::size_t full = 0;            // with this many counted, always refused
};

struct AdmissionLimits {
  // One address may hold 64 unproved connections untouched, and at most 128: half the total's
  // start, so that a single address never causes anybody else a refusal.
  AdmissionThresholds per_address{64, 30, 128};
  // OpenSSH's 10:30:100 with room for several busy addresses (a NAT, a fleet restarting) before
  // anyone is refused, and a bound on what a flood from many addresses can hold.
  AdmissionThresholds total{256, 30, 1024};
  // At most one refusal warning per interval; the refusals between two warnings are counted.
  std::chrono::steady_clock::duration warn_interval = std::chrono::seconds(10);
};

class Admission;

// One counted connection. Movable; releases its place once, at `release()` or destruction.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  AdmissionTicket(AdmissionTicket&& other) noexcept;
  AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;
  ~AdmissionTicket() { release(); }

  bool held() const { return owner_ != nullptr; }
  void release();

 private:
  friend class Admission;
  using Key = std::array<std::uint8_t, 16>;
  AdmissionTicket(std::shared_ptr<Admission> owner, Key key)
      : owner_(std::move(owner)), key_(key) {}

  std::shared_ptr<Admission> owner_;
  Key key_{};
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // Uniform in [0, bound); the default draws from a generator seeded by the system.
  using Random = std::function<std::uint32_t(std::uint32_t bound)>;
  using Clock = std::chrono::steady_clock;

  // `what` names the counted connections in refusal texts, e.g. "unauthenticated connections".
  static std::shared_ptr<Admission> create(std::string what, AdmissionLimits limits = {},
                                           Random random = {});

  struct Decision {
    AdmissionTicket ticket;  // held when admitted
    // Refused: why ("too many {what} from this address" or "too many {what}").
    std::string refusal;
    // Refused: when a warning is due now, the refusals it reports (this one included, and those
    // since the last warning); 0 when it is to be left unlogged.
    std::uint64_t warn_refusals = 0;
    bool admitted() const { return ticket.held(); }
  };

  // Counts a new connection from `peer`, or refuses it. IPv4-mapped IPv6 addresses count as
  // IPv4; IPv6 addresses count by their /64 prefix, which a single host usually holds whole.
  Decision admit(const asio::ip::address& peer, Clock::time_point now = Clock::now());

  std::size_t counted(const asio::ip::address& peer) const;
  std::size_t counted_total() const;

  // Use `create`; public for std::make_shared.
  struct Private {};
  Admission(Private, std::string what, AdmissionLimits limits, Random random);

 private:
  friend class AdmissionTicket;
  using Key = AdmissionTicket::Key;
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  static Key key_of(const asio::ip::address& peer);
  // Refusal chance in percent for `count` already counted under `t`: 0, 100, or the ramp.
  static std::uint32_t refusal_percent(const AdmissionThresholds& t, std::size_t count);
  void leave(const Key& key);

  const std::string what_;
  const AdmissionLimits limits_;
  mutable std::mutex mutex_;  // guards everything below, for a count or a draw only
  Random random_;
  std::mt19937 generator_;
  std::unordered_map<Key, std::size_t, KeyHash> per_address_;
  std::size_t total_ = 0;
  std::uint64_t unreported_ = 0;
  std::optional<Clock::time_point> last_warning_;
};

}  // namespace zolt
