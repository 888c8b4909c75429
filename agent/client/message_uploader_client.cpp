// MessageUploader::New for the controller client: Client::UploadChunks as the
// sender. Apart from message_uploader.cpp, which knows only its ChunkSender,
// so that the uploader's own logic calls no client and tests give it a fake.
#include "agent/client/message_uploader.h"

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
