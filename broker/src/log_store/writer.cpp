#include <pthread.h>

#include <system_error>
#include <thread>
#include <vector>

#include "log_store/store_internal.h"

namespace zolt::log_store {

void run_log_writer(std::shared_ptr<LogChannel> channel, std::filesystem::path directory,
                    std::uint16_t retention_days, std::uint64_t max_file_bytes) {
  std::vector<PackedEntry> batch;
  std::string lines;
  while (const std::size_t taken = channel->receive_all(batch)) {
    // A failed append loses its entries for the day files only; they stay in the ring. Reporting
    // it as an event would feed the failure back into this very queue. The room the batch left is
    // posted for the producers, who then keep what could not fit out of the channel.
    channel->post_room(append_log_batch(directory, retention_days, max_file_bytes,
                                        std::span<const PackedEntry>(batch.data(), taken), lines));
    // A flood of outsized entries must not keep its buffer for the life of the process.
    if (lines.capacity() > (std::size_t{4} << 20)) std::string().swap(lines);
  }
  channel->mark_finished();
}

Status start_log_writer(const LogStore& store, std::uint16_t retention_days,
                        std::uint64_t max_file_bytes) {
  try {
    // The thread owns its copies and a share of the channel, never the store: it may outlive
    // every handle and must not touch anything destroyed at exit.
    std::thread writer([channel = store.shared().channel, directory = store.shared().directory,
                        retention_days, max_file_bytes]() mutable {
      pthread_setname_np(pthread_self(), "zolt-log-writer");
      run_log_writer(std::move(channel), std::move(directory), retention_days, max_file_bytes);
    });
    writer.detach();
  } catch (const std::system_error& e) {
    return Error(e.code().message()).context("start persistent log writer");
  }
  return {};
}

}  // namespace zolt::log_store
