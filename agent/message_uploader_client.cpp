// The uploader bound to the controller client, kept apart so that code using
// only the sending seam does not pull in the HTTP client.
#include "agent/message_uploader.h"

namespace agent {

using model::request::MessageChunkUploadRequest;
using toolkit::ContextPtr;

std::unique_ptr<MessageUploader> MessageUploader::New(const ContextPtr& ctx,
                                                      std::shared_ptr<Client> client,
                                                      snowflake::ID message_id,
                                                      int64_t first_sequence,
                                                      UploaderTimings timings) {
  ChunkSender send = [client = std::move(client)](const ContextPtr& c,
                                                  const MessageChunkUploadRequest& request) {
    return client->UploadChunks(c, request);
  };
  return New(ctx, std::move(send), message_id, first_sequence, timings);
}

}  // namespace agent
