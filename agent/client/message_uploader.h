// MessageUploader: delivers one turn's output to the controller while the CLI
// still runs. Append cuts the output into chunks of at most 32768 bytes (never
// inside a UTF-8 character), numbers them and queues them (512 at most); a
// thread of its own, started by the first output, sends them in batches of up
// to 50 through Client::UploadChunks, sending the very same batch again after a
// failure flagged toolkit::Error::kRetryable (transport and reading failures,
// authentication failures that a re-registration may cure, 429 and 5xx replies:
// see client.h).
//
// Ownership: the turn owns the uploader; the uploader shares the Client. The
// destructor ends the sending thread (cancelling what is still in flight) and
// joins it, so an uploader never outlives its owner's scope.
// Threads: Append may be called from any thread (a turn calls it from the
// one thread that pumps the CLI's output); Close from one thread after the
// last Append has returned. A full queue blocks Append until the thread takes
// an entry, the uploader stops, or its context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/client/client.h"
#include "model/request.h"
#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/mutex.h"
#include "toolkit/snowflake/id.h"
#include "toolkit/thread_annotations.h"

namespace agent {

inline constexpr size_t kMaxChunkBytes = 32768;
inline constexpr size_t kUploadQueueCapacity = 512;
inline constexpr size_t kUploadBatchSize = 50;

struct UploaderTimings {
  // How long a chunk may wait before a partial batch is sent.
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(250);
  // Pause before the same batch is sent again after a retryable failure.
  std::chrono::steady_clock::duration retry = std::chrono::seconds(2);
};

// The length of the next chunk of data: all of it up to kMaxChunkBytes, else
// the longest prefix of at most kMaxChunkBytes that does not end inside a
// UTF-8 sequence (kMaxChunkBytes when no such prefix exists).
size_t MessageChunkEnd(std::string_view data);

// Sends one batch; Client::UploadChunks in the agent, a fake in tests.
using ChunkSender = std::function<toolkit::Status(
    const toolkit::ContextPtr&, const model::request::MessageChunkUploadRequest&)>;

class MessageUploader {
 public:
  // The first chunk gets first_sequence when that is above 0, else 1. The
  // end of ctx stops the uploader.
  static std::unique_ptr<MessageUploader> New(const toolkit::ContextPtr& ctx,
                                              std::shared_ptr<Client> client,
                                              snowflake::ID message_id, int64_t first_sequence,
                                              UploaderTimings timings = {});
  static std::unique_ptr<MessageUploader> New(const toolkit::ContextPtr& ctx, ChunkSender send,
                                              snowflake::ID message_id, int64_t first_sequence,
                                              UploaderTimings timings = {});
  ~MessageUploader();
  MessageUploader(const MessageUploader&) = delete;
  MessageUploader& operator=(const MessageUploader&) = delete;

  // Queues data as one or more chunks; blocks while the queue is full. Once
  // the uploader has stopped or its context has ended, the rest is dropped.
  // Output past the chunk numbered with the largest int64_t ends the queue:
  // what is queued is still sent, then Close gives "chunk sequence
  // exhausted".
  void Append(std::string_view data) EXCLUDES(append_mu_, mu_);

  // Ends the queue and waits until everything queued has been sent or given
  // up (the thread's result), or until ctx ends (its error). Repeatable.
  toolkit::Status Close(const toolkit::ContextPtr& ctx) EXCLUDES(append_mu_, mu_);

 private:
  MessageUploader(const toolkit::ContextPtr& ctx, ChunkSender send, snowflake::ID message_id,
                  int64_t first_sequence, UploaderTimings timings);
  void Run() EXCLUDES(mu_);
  // Sends the batch with mu_ released; on failure records it and reports false.
  bool SendBatch(std::vector<model::request::MessageChunkEntry>& batch) REQUIRES(mu_);
  toolkit::Status Flush(const std::vector<model::request::MessageChunkEntry>& batch) EXCLUDES(mu_);
  void Finish(std::optional<toolkit::Error> err) REQUIRES(mu_);

  const ChunkSender send_;
  const snowflake::ID message_id_;
  const UploaderTimings timings_;
  const toolkit::Clock::time_point created_ = toolkit::Clock::now();
  // A child of the creator's context, so that the destructor can stop the
  // thread without touching the creator's tree.
  const toolkit::ContextPtr ctx_;

  // Held for the whole of each Append so the chunks of one call are numbered
  // consecutively; Close takes it so it never falls inside an Append.
  // Taken before mu_ when both are held.
  toolkit::Mutex append_mu_ ACQUIRED_BEFORE(mu_);
  int64_t next_ GUARDED_BY(append_mu_);
  // next_ was the largest int64_t and has been given out; nothing wraps.
  bool sequence_exhausted_ GUARDED_BY(append_mu_) = false;

  toolkit::Mutex mu_;
  toolkit::CondVar space_cv_;  // queue has room, stopped, or context ended
  toolkit::CondVar work_cv_;   // entry queued, queue ended, or context ended
  toolkit::CondVar done_cv_;   // stopped, or a Close context ended
  std::deque<model::request::MessageChunkEntry> queue_ GUARDED_BY(mu_);
  bool queue_ended_ GUARDED_BY(mu_) = false;
  bool ctx_done_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::optional<toolkit::Error> run_err_ GUARDED_BY(mu_);  // set once, before stopped_
  // Set when output went past the last sequence number: the result of an
  // otherwise successful drain.
  std::optional<toolkit::Error> exhausted_err_ GUARDED_BY(mu_);

  toolkit::Context::Registration ctx_wake_;
  // Started by the first Append that has data, unless Close came first.
  std::thread thread_ GUARDED_BY(append_mu_);
  bool closed_ GUARDED_BY(append_mu_) = false;
};

}  // namespace agent
