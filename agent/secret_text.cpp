/*
 * Scrubs API keys from text: mask_secret turns matched key runs into "***", and
 * without_parser_quote cuts a message at "; last read:".
 */
#include "agent/secret_text.h"

#include <algorithm>

std::string mask_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  const size_t lead = std::min<size_t>(secret.size(), 8);
  const std::string head = secret.substr(0, lead);
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at)) {
    size_t length = lead;
    while (length < secret.size() && at + length < text.size() && text[at + length] == secret[length]) ++length;
    text.replace(at, length, "***");
    // Searching resumes after the inserted "***", never inside it.
    at += 3;
  }
  return text;
}

std::string without_parser_quote(const std::string& message) {
  const size_t quote = message.find("; last read:");
  return quote == std::string::npos ? message : message.substr(0, quote);
}
