/*
 * Tells a refusal that withdraws the agent's credentials by looking for two phrases in the
 * case-folded message.
 */
#include "model/authentication_refusal.h"

#include <string>

#include "toolkit/text.h"

namespace model {

bool IsAuthenticationRefusal(std::string_view message) {
  // Folding first means "Invalid Agent Token" counts as a refusal too.
  std::string folded = toolkit::FoldCase(message);
  return folded.find("agent token") != std::string::npos ||
         folded.find("not registered") != std::string::npos;
}

}  // namespace model
