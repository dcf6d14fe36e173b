// Wake-ups of session writers gathered per handler of a worker thread.
//
// Waking a writer on another worker interrupts that worker's event wait, a system call that cost
// more than the rest of a delivery. A reader that handles several records from one read, or a
// publish that fans out to many subscribers, would wake the same workers again and again. On a
// worker that opted in, wake-ups requested while a handler runs are kept, and one handler posted
// behind it delivers them all when it returns: each writer is woken once per burst, not once per
// record. Elsewhere (test threads, the blocking pool) a wake-up happens at once.
#pragma once

#include <asio/io_context.hpp>
#include <memory>

namespace zolt::broker {

class Wakeable {
 public:
  virtual ~Wakeable() = default;
  virtual void wake() = 0;
};

// Makes the calling thread, which runs `context` alone, gather wake-ups.
void gather_wakes_on_this_thread(asio::io_context& context);

// Wakes `target` at once, or after the running handler when this thread gathers wake-ups.
void wake_soon(std::shared_ptr<Wakeable> target);

// Delivers what this thread has gathered now rather than after the running handler: for a reader
// that has handled every complete record of its reads and is about to wait for more, whose
// handler would otherwise first register that wait and let the event loop look once more. The
// handler posted to deliver them later finds nothing left. `own`, the reader's own connection,
// is woken last: the reader's answers to its own client (a PubAck) then leave after the
// deliveries they caused, for which other clients wait.
void deliver_gathered_now(const Wakeable* own);

// Asked by a target while it is woken: whether it may do its work (a direct write into its
// connection) on this thread. A target whose writer runs on this thread's io_context (`home`)
// always may: its work would be done here anyway. The others of one handler's wake-ups get a few
// such turns; the rest wake their own threads, so that a publish to many subscribers is still
// sealed and sent by many threads rather than all by the publisher's. Always true where wake-ups
// are not gathered.
bool take_direct_turn(const void* home);

// Asked by a queue (`target`, whose writer runs on `home`) before this thread seals large records
// for that writer. Only a worker that gathers wake-ups may, and only for writers on other threads:
// for the first such target as often as it likes, so that one-to-one traffic can share its
// sealing between the two threads; for others only a few times per read, so that a wide fan-out of
// large messages stays sealed by many threads.
bool take_seal_turn(const void* home, const void* target);

}  // namespace zolt::broker
