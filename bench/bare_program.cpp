// bare_program: the floor agent_bench sets the idle agent beside. It loads
// the libraries the agent links (libcurl with OpenSSL, libyaml,
// nlohmann-json, libunistring), makes one request to the controller URL it is
// given, says "ready" on its standard output and then sleeps until killed.
// Each library is called once so that the linker keeps it and its start-up
// cost is paid as in the agent.
//   bare_program URL
#include <curl/curl.h>
#include <openssl/evp.h>
#include <unicase.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

size_t Collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// One parse of a small document, as the agent reads its configuration once.
bool ParseYaml(const std::string& text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_document_t document;
  bool ok = yaml_parser_load(&parser, &document) != 0;
  if (ok) yaml_document_delete(&document);
  yaml_parser_delete(&parser);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_program URL\n");
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  // A digest, as the agent prints its token's fingerprint at start.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(argv[1], std::string(argv[1]).size(), digest, &digest_size, EVP_sha256(),
                  nullptr)) {
    return 1;
  }
  if (!ParseYaml("controller-url: " + std::string(argv[1]) + "\n")) return 1;

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 1;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    std::fprintf(stderr, "request failed: %s\n", curl_easy_strerror(code));
    return 1;
  }
  // Kept open, as the agent keeps its connection for the next call.
  auto reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  ucs4_t folded = uc_tolower(body.empty() ? 'A' : static_cast<unsigned char>(body[0]));
  std::printf("ready %d %u\n", reply.is_discarded() ? 0 : 1, static_cast<unsigned>(folded));
  std::fflush(stdout);
  for (;;) pause();
}
