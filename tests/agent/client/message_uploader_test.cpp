/*
 * Tests the message uploader, which cuts appended text into numbered chunks and sends them in
 * batches through a sender callback. A FakeSender replaces the network: it records each request
 * under a mutex, wakes waiting tests, and answers from a script of HTTP statuses or with one fixed
 * failure. The tests cover cuts at UTF-8 boundaries, numbering from a first value up to the int64
 * limit, and batches that go out when full, on a tick or at Close. They also cover resending a
 * batch after a retryable failure, and how a refusal, a full queue or an ended context stops the
 * uploader. Most tests use kNoTick, so when a batch goes out depends only on its size and on
 * Close.
 */
#include "agent/client/message_uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/client.h"

using namespace std::chrono_literals;
using agent::MessageUploader;
using agent::UploaderTimings;
using model::request::MessageChunkUploadRequest;
using toolkit::Context;
using toolkit::ContextPtr;
using toolkit::Error;

namespace {

// A refusal flagged as the client flags it (retryable for 429 and 5xx).
Error ApiFailure(int status, std::string message, std::string code = "0") {
  return agent::MakeApiError(std::move(message), std::move(code), status);
}

// Records every batch and answers from a script of HTTP statuses (200 is
// success; success once it runs out), or always with the given failure.
class FakeSender {
 public:
  // Replaces any earlier script; statuses are used front first, one per call.
  void Script(std::vector<int> statuses) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.assign(statuses.begin(), statuses.end());
  }
  void FailAlways(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    always_ = err;
  }

  agent::ChunkSender Sender() {
    // The lambda captures this, so the FakeSender must outlive the uploader's sending. Each
    // request is recorded and waiters woken before the answer is chosen, so failed attempts also
    // count in Requests and WaitCalls.
    return [this](const ContextPtr&, const MessageChunkUploadRequest& request) -> toolkit::Status {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      cv_.notify_all();
      // A fixed failure wins over any script.
      if (always_) return toolkit::Fail(*always_);
      if (script_.empty()) return {};
      int status = script_.front();
      script_.pop_front();
      // With {503, 503, 200} the first two calls fail, the third succeeds, and every later call
      // finds the script empty and succeeds.
      if (status == 200) return {};
      return toolkit::Fail(ApiFailure(status, "scripted failure"));
    };
  }

  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives false after 10 s without n requests, so a test fails instead of hanging.
    return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
  }

  std::vector<MessageChunkUploadRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so callers read it without holding the lock.
    return requests_;
  }

  // Every chunk of every request, in order.
  std::vector<model::request::MessageChunkEntry> Chunks() {
    std::vector<model::request::MessageChunkEntry> all;
    // A resent batch appears once per attempt, so retried chunks repeat here.
    for (const auto& request : Requests()) {
      all.insert(all.end(), request.chunks.begin(), request.chunks.end());
    }
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MessageChunkUploadRequest> requests_;
  std::deque<int> script_;
  std::optional<Error> always_;
};

// A tick that never comes, so batches go out only when full or at Close.
constexpr UploaderTimings kNoTick{std::chrono::hours(1), 10ms};

}  // namespace

// The limit is 32768 bytes, and a cut may only fall before a character's first byte. With 32767
// 'a' and then the two-byte é, é would end at 32769, so the cut falls back to 32767. With 32766
// 'a', é ends exactly at 32768 and fits. A four-byte emoji after 32766 'a' would end at 32770, so
// the cut is 32766. Text made only of continuation bytes has no start byte to fall back to and is
// cut at the limit.
TEST(MessageChunkEnd, NeverSplitsAUTF8Character) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    const char* name;
    std::string data;
    size_t want;
  } cases[] = {
      {"short text is taken whole", std::string(10, 'a'), 10},
      {"exactly the limit", std::string(32768, 'a'), 32768},
      {"ascii over the limit", std::string(40000, 'a'), 32768},
      {"two-byte character across the cut", std::string(32767, 'a') + e_acute + "b", 32767},
      {"two-byte character ending at the cut", std::string(32766, 'a') + e_acute + "b", 32768},
      {"four-byte character across the cut", std::string(32766, 'a') + emoji, 32766},
      {"only continuation bytes", std::string(40000, '\x80'), 32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::MessageChunkEnd(c.data), c.want) << c.name;
  }
}

// A first value of 0 or -5 starts the numbering at 1, and 7 starts it at 7. The empty Append
// queues no chunk, so three chunks remain. They fit one batch, which goes out only at Close.
TEST(MessageUploader, NumbersChunksFromTheFirstSequence) {
  struct Case {
    int64_t first;
    int64_t want_first;
  } cases[] = {{0, 1}, {-5, 1}, {7, 7}};
  for (const auto& c : cases) {
    FakeSender sender;
    auto ctx = Context::WithCancel(Context::Background());
    auto uploader = MessageUploader::New(ctx, sender.Sender(), snowflake::ID(42), c.first, kNoTick);
    uploader->Append("one ");
    uploader->Append("");
    uploader->Append("two ");
    uploader->Append("three");
    ASSERT_TRUE(uploader->Close(Context::Background()));
    auto requests = sender.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].message_id, snowflake::ID(42));
    auto chunks = requests[0].chunks;
    ASSERT_EQ(chunks.size(), 3u) << "an empty piece queues nothing";
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].sequence, c.want_first + static_cast<int64_t>(i));
    }
    EXPECT_EQ(chunks[0].content + chunks[1].content + chunks[2].content, "one two three");
  }
}

// Numbering near the top of the int64 range: the chunk numbered with the
// largest value is still sent; the next chunk has no number, so the uploads
// end with an error after what is queued has gone out, and nothing wraps.
TEST(MessageUploader, ChunkSequenceNeverWrapsPastTheLargestValue) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t first;
    std::vector<std::string> pieces;
    std::vector<int64_t> want_sequences;
    bool want_exhausted;
  } cases[] = {
      {"ends exactly at the largest value", kMax - 1, {"a", "b"}, {kMax - 1, kMax}, false},
      {"one piece too many", kMax - 1, {"a", "b", "c", "d"}, {kMax - 1, kMax}, true},
      {"starts at the largest value", kMax, {"a", "b"}, {kMax}, true},
      {"one large piece crosses it", kMax - 1, {std::string(100000, 'x')}, {kMax - 1, kMax}, true},
  };
  // With kMax - 1 and pieces a, b, c, d, a gets kMax - 1 and b gets kMax. c has no number, so only
  // two chunks are sent. The 100000-byte piece would make four chunks, but only its first two can
  // be numbered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender sender;
    auto ctx = Context::WithCancel(Context::Background());
    auto uploader = MessageUploader::New(ctx, sender.Sender(), snowflake::ID(3), c.first, kNoTick);
    for (const auto& piece : c.pieces) uploader->Append(piece);
    auto closed = uploader->Close(Context::Background());
    std::vector<int64_t> sequences;
    for (const auto& chunk : sender.Chunks()) sequences.push_back(chunk.sequence);
    EXPECT_EQ(sequences, c.want_sequences);
    // The exhaustion error comes from Close, after the chunks already numbered have been sent.
    if (c.want_exhausted) {
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().message(), "chunk sequence exhausted");
    } else {
      EXPECT_TRUE(closed) << closed.error().message();
    }
  }
}

// Each Append is cut on its own. 100000 bytes give 3 × 32768 + 1696, and that 1696-byte rest is
// not merged with the next piece. The second piece is 32767 + 2 + 4 = 32773 bytes. The cut falls
// before é at 32767, leaving 6 bytes, and the numbering runs on from 5 across both pieces.
TEST(MessageUploader, CutsLargeOutputIntoConsecutiveChunks) {
  FakeSender sender;
  auto ctx = Context::WithCancel(Context::Background());
  auto uploader = MessageUploader::New(ctx, sender.Sender(), snowflake::ID(1), 5, kNoTick);
  std::string ascii(100000, 'x');
  std::string utf8 = std::string(32767, 'a') + "\xC3\xA9" + "tail";
  uploader->Append(ascii);
  uploader->Append(utf8);
  ASSERT_TRUE(uploader->Close(Context::Background()));
  auto chunks = sender.Chunks();
  std::vector<size_t> sizes;
  for (const auto& chunk : chunks) sizes.push_back(chunk.content.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696, 32767, 6}));
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].sequence, 5 + int64_t(i));
  EXPECT_EQ(chunks[5].content, "\xC3\xA9tail");
}

// The batch size is 50. The 50th Append fills a batch that is sent before Close, and the 51st
// chunk, numbered 51 from a start of 1, goes out at Close.
TEST(MessageUploader, SendsAtFiftyAndTheRestAtClose) {
  FakeSender sender;
  auto ctx = Context::WithCancel(Context::Background());
  auto uploader = MessageUploader::New(ctx, sender.Sender(), snowflake::ID(1), 1, kNoTick);
  for (int i = 0; i < 51; ++i) uploader->Append("x");
  ASSERT_TRUE(sender.WaitCalls(1)) << "a full batch goes out without a tick";
  ASSERT_TRUE(uploader->Close(Context::Background()));
  auto requests = sender.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].chunks.size(), 50u);
  ASSERT_EQ(requests[1].chunks.size(), 1u);
  EXPECT_EQ(requests[1].chunks[0].sequence, 51);
}

TEST(MessageUploader, TickSendsAPartialBatchWithoutClose) {
  FakeSender sender;
  auto ctx = Context::WithCancel(Context::Background());
  // A 20 ms tick sends the lone chunk without Close, so Close finds nothing left to send.
  auto uploader =
      MessageUploader::New(ctx, sender.Sender(), snowflake::ID(1), 1, UploaderTimings{20ms, 10ms});
  uploader->Append("early");
  ASSERT_TRUE(sender.WaitCalls(1));
  EXPECT_EQ(sender.Requests()[0].chunks[0].content, "early");
  ASSERT_TRUE(uploader->Close(Context::Background()));
  EXPECT_EQ(sender.Requests().size(), 1u) << "nothing left to send at Close";
}

// Two 503s and then success give three requests, each carrying the same two chunks numbered 3 and
// 4. A retry resends the batch unchanged instead of renumbering it.
TEST(MessageUploader, ResendsTheSameBatchAfterRetryableFailures) {
  FakeSender sender;
  sender.Script({503, 503, 200});
  auto ctx = Context::WithCancel(Context::Background());
  auto uploader = MessageUploader::New(ctx, sender.Sender(), snowflake::ID(9), 3, kNoTick);
  uploader->Append("alpha");
  uploader->Append("beta");
  ASSERT_TRUE(uploader->Close(Context::Background()));
  auto requests = sender.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    ASSERT_EQ(request.chunks.size(), 2u);
    EXPECT_EQ(request.chunks[0].sequence, 3);
    EXPECT_EQ(request.chunks[0].content, "alpha");
    EXPECT_EQ(request.chunks[1].sequence, 4);
    EXPECT_EQ(request.chunks[1].content, "beta");
  }
}

// A 400 is not retried, so only one request is ever made.
TEST(MessageUploader, RefusalStopsTheUploaderAndLaterOutputIsDropped) {
  FakeSender sender;
  sender.FailAlways(ApiFailure(400, "bad batch"));
  auto ctx = Context::WithCancel(Context::Background());
  auto uploader = MessageUploader::New(ctx, sender.Sender(), snowflake::ID(1), 1, kNoTick);
  for (int i = 0; i < 50; ++i) uploader->Append("x");
  ASSERT_TRUE(sender.WaitCalls(1));
  // More than the queue and a batch hold: this would block if the uploader still ran.
  for (int i = 0; i < 600; ++i) uploader->Append("y");
  // Close is called twice to show a repeated Close gives the same refusal with its status.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto closed = uploader->Close(Context::Background());
    ASSERT_FALSE(closed);
    const auto* api = closed.error().As<agent::ApiError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status_code, 400);
  }
  EXPECT_EQ(sender.Requests().size(), 1u);
}

// A 503 on every call and hour-long timings keep the first batch in retry, so nothing drains the
// queue.
TEST(MessageUploader, FullQueueBlocksAppendUntilTheContextEnds) {
  FakeSender sender;
  sender.FailAlways(ApiFailure(503, "unavailable"));
  auto ctx = Context::WithCancel(Context::Background());
  auto uploader =
      MessageUploader::New(ctx, sender.Sender(), snowflake::ID(1), 1,
                           UploaderTimings{std::chrono::hours(1), std::chrono::hours(1)});
  std::mutex mu;
  std::condition_variable cv;
  int appended = 0;
  std::thread writer([&] {
    for (int i = 0; i < 600; ++i) {
      uploader->Append("z");
      std::lock_guard<std::mutex> lock(mu);
      ++appended;
      cv.notify_all();
    }
  });
  // The writer can place one full batch, the one in retry, plus a full queue before Append blocks.
  const int capacity = static_cast<int>(agent::kUploadQueueCapacity + agent::kUploadBatchSize);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return appended >= capacity; }));
  }
  ASSERT_TRUE(sender.WaitCalls(1));
  {
    std::lock_guard<std::mutex> lock(mu);
    // The count is read only after the first send, so a writer still running past capacity would
    // show here.
    EXPECT_EQ(appended, capacity) << "a batch in retry plus a full queue hold up the writer";
  }
  // Cancelling the uploader's context releases the blocked Append, and the remaining appends
  // return without any further send.
  ctx->Cancel();
  writer.join();
  EXPECT_EQ(appended, 600) << "every blocked Append returns once the context ends";
  EXPECT_EQ(sender.Requests().size(), 1u);
}

TEST(MessageUploader, ContextEndDuringRetryWaitGivesBothErrors) {
  FakeSender sender;
  sender.FailAlways(ApiFailure(503, "controller unavailable"));
  auto ctx = Context::WithCancel(Context::Background());
  auto uploader = MessageUploader::New(ctx, sender.Sender(), snowflake::ID(1), 1,
                                       UploaderTimings{10ms, std::chrono::hours(1)});
  uploader->Append("x");
  ASSERT_TRUE(sender.WaitCalls(1));
  ctx->Cancel();
  auto closed = uploader->Close(Context::Background());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "controller unavailable\ncontext canceled");
}

TEST(MessageUploader, CloseGivesUpWhenItsOwnContextEnds) {
  FakeSender sender;
  sender.FailAlways(ApiFailure(503, "unavailable"));
  auto ctx = Context::WithCancel(Context::Background());
  auto uploader = MessageUploader::New(ctx, sender.Sender(), snowflake::ID(1), 1, kNoTick);
  uploader->Append("x");
  // The uploader's own context stays alive; only Close's 50 ms deadline ends the wait, so Close
  // reports DeadlineExceeded.
  auto close_ctx = Context::WithTimeout(Context::Background(), 50ms);
  auto closed = uploader->Close(close_ctx);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Same(toolkit::DeadlineExceeded()));
}

// A turn that printed nothing: Close ends the uploader by itself, with the
// same answer the sending thread gives, and output after Close goes nowhere.
TEST(MessageUploader, CloseWithoutOutputSendsNothing) {
  struct Case {
    const char* name;
    bool append_empty;
    bool cancel_first;
  };
  // In none of these cases is a chunk queued, so Close needs no send. It gives success, or
  // Canceled when the context ended first.
  for (const Case& c :
       {Case{"nothing appended", false, false}, Case{"only empty text appended", true, false},
        Case{"context ended first", false, true}}) {
    SCOPED_TRACE(c.name);
    FakeSender sender;
    auto ctx = Context::WithCancel(Context::Background());
    auto uploader = MessageUploader::New(ctx, sender.Sender(), snowflake::ID(1), 1, kNoTick);
    if (c.append_empty) uploader->Append("");
    if (c.cancel_first) ctx->Cancel();
    auto closed = uploader->Close(Context::Background());
    if (c.cancel_first) {
      ASSERT_FALSE(closed);
      EXPECT_TRUE(closed.error().Same(toolkit::Canceled()));
    } else {
      EXPECT_TRUE(closed);
    }
    // Output after Close is dropped, and a second Close repeats the first answer: true unless the
    // context was cancelled.
    uploader->Append("late");
    EXPECT_EQ(static_cast<bool>(uploader->Close(Context::Background())), !c.cancel_first);
    // Destroying the uploader still sends nothing in any case.
    uploader.reset();
    EXPECT_TRUE(sender.Requests().empty());
  }
}
