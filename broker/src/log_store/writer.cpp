#include <pthread.h>

#include <system_error>
#include <thread>

#include "log_store/store_internal.h"

namespace zolt::log_store {

void run_log_writer(std::shared_ptr<LogChannel> channel, std::filesystem::path directory,
                    std::uint16_t retention_days, std::uint64_t max_file_bytes) {
  PackedEntry entry;
  std::string line;
  while (channel->receive(entry)) {
    line.clear();
    append_stored_line(line, entry);
    // A failed append loses the entry for the day files only; it stays in the ring. Reporting it
    // as an event would feed the failure back into this very queue.
    (void)append_log_line(directory, retention_days, max_file_bytes, entry.timestampMs, line);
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
