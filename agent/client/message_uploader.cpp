#include "agent/client/message_uploader.h"

#include <limits>
#include <utility>

#include "agent/client/client.h"

namespace agent {

using model::request::MessageChunkEntry;
using model::request::MessageChunkUploadRequest;
using toolkit::Clock;
using toolkit::Context;
using toolkit::ContextPtr;
using toolkit::Error;
using toolkit::Status;

size_t MessageChunkEnd(std::string_view data) {
  if (data.size() <= kMaxChunkBytes) return data.size();
  size_t cut = kMaxChunkBytes;
  // Walk back while the byte after the cut continues a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 ? kMaxChunkBytes : cut;
}

std::unique_ptr<MessageUploader> MessageUploader::New(const ContextPtr& ctx, ChunkSender send,
                                                      snowflake::ID message_id,
                                                      int64_t first_sequence,
                                                      UploaderTimings timings) {
  return std::unique_ptr<MessageUploader>(
      new MessageUploader(ctx, std::move(send), message_id, first_sequence, timings));
}

MessageUploader::MessageUploader(const ContextPtr& ctx, ChunkSender send, snowflake::ID message_id,
                                 int64_t first_sequence, UploaderTimings timings)
    : send_(std::move(send)),
      message_id_(message_id),
      timings_(timings),
      ctx_(Context::WithCancel(ctx)),
      next_(first_sequence > 0 ? first_sequence : 1) {
  // Takes only mu_, which no thread holds while it waits on a context.
  ctx_wake_ = ctx_->OnDone([this] {
    toolkit::MutexLock lock(&mu_);
    ctx_done_ = true;
    space_cv_.SignalAll();
    work_cv_.SignalAll();
    done_cv_.SignalAll();
  });
}

MessageUploader::~MessageUploader() {
  ctx_->Cancel();
  if (thread_.joinable()) thread_.join();
  ctx_wake_.Reset();
}

void MessageUploader::Append(std::string_view data) {
  toolkit::MutexLock append_lock(&append_mu_);
  // A turn that prints nothing never pays for the thread.
  if (!data.empty() && !thread_.joinable() && !closed_) thread_ = std::thread([this] { Run(); });
  while (!data.empty()) {
    if (sequence_exhausted_) {
      // The largest sequence number has been given out: this chunk has no
      // number. What is queued still goes out, then the uploads end with the
      // error; the rest of the output is dropped.
      toolkit::MutexLock lock(&mu_);
      if (!exhausted_err_) exhausted_err_ = Error("chunk sequence exhausted");
      queue_ended_ = true;
      work_cv_.Signal();
      return;
    }
    size_t n = MessageChunkEnd(data);
    MessageChunkEntry entry{next_, std::string(data.substr(0, n))};
    toolkit::MutexLock lock(&mu_);
    while (queue_.size() >= kUploadQueueCapacity && !ctx_done_ && !stopped_) {
      space_cv_.Wait(&mu_);
    }
    if (ctx_done_ || stopped_) return;
    queue_.push_back(std::move(entry));
    work_cv_.Signal();
    lock.Unlock();
    if (next_ == std::numeric_limits<int64_t>::max()) {
      sequence_exhausted_ = true;
    } else {
      ++next_;
    }
    data.remove_prefix(n);
  }
}

Status MessageUploader::Close(const ContextPtr& ctx) {
  {
    toolkit::MutexLock append_lock(&append_mu_);
    closed_ = true;
    toolkit::MutexLock lock(&mu_);
    queue_ended_ = true;
    work_cv_.Signal();
    // Nothing was ever queued: the end is known here, as the thread would
    // have found it.
    if (!thread_.joinable()) Finish(ctx_done_ ? ctx_->Err() : std::optional<Error>());
  }
  // Registered before taking mu_: an ended context runs the callback at once.
  auto wake = ctx->OnDone([this] {
    toolkit::MutexLock lock(&mu_);
    done_cv_.SignalAll();
  });
  toolkit::MutexLock lock(&mu_);
  while (!stopped_ && !ctx->Done()) done_cv_.Wait(&mu_);
  if (stopped_) {
    if (run_err_) return toolkit::Fail(*run_err_);
    return {};
  }
  return toolkit::Fail(*ctx->Err());
}

void MessageUploader::Finish(std::optional<Error> err) {
  if (stopped_) return;
  run_err_ = std::move(err);
  stopped_ = true;
  space_cv_.SignalAll();
  done_cv_.SignalAll();
}

bool MessageUploader::SendBatch(std::vector<MessageChunkEntry>& batch) {
  mu_.Unlock();
  Status status = Flush(batch);
  mu_.Lock();
  if (!status) {
    Finish(status.error());
    return false;
  }
  batch.clear();
  return true;
}

void MessageUploader::Run() {
  std::vector<MessageChunkEntry> batch;
  batch.reserve(kUploadBatchSize);
  // Ticks keep the rhythm they have had since the uploader was made, as if
  // the thread had run from then on.
  Clock::time_point next_tick = created_ + timings_.tick;
  if (const Clock::time_point now = Clock::now(); next_tick <= now) {
    next_tick += ((now - next_tick) / timings_.tick + 1) * timings_.tick;
  }

  toolkit::MutexLock lock(&mu_);
  for (;;) {
    while (!ctx_done_ && queue_.empty() && !queue_ended_ && Clock::now() < next_tick) {
      work_cv_.WaitUntil(&mu_, next_tick);
    }
    if (ctx_done_) {
      Finish(*ctx_->Err());
      return;
    }
    Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      // Ticks missed while a batch was in flight are not made up.
      while (next_tick <= now) next_tick += timings_.tick;
      if (!batch.empty() && !SendBatch(batch)) return;
      continue;
    }
    if (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      space_cv_.Signal();
      if (batch.size() == kUploadBatchSize && !SendBatch(batch)) return;
      continue;
    }
    // The queue has been ended and is drained.
    lock.Unlock();
    Status status = Flush(batch);
    lock.Lock();
    Finish(status ? exhausted_err_ : std::optional<Error>(status.error()));
    return;
  }
}

Status MessageUploader::Flush(const std::vector<MessageChunkEntry>& batch) {
  if (batch.empty()) return {};
  MessageChunkUploadRequest request{message_id_, batch};
  for (;;) {
    Status status = send_(ctx_, request);
    if (status) return {};
    if (!status.error().Has(Error::kRetryable)) return status;
    if (!toolkit::SleepFor(ctx_, timings_.retry)) {
      return toolkit::Fail(Error::Join(status.error(), *ctx_->Err()));
    }
  }
}

}  // namespace agent
