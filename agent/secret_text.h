// Keeping an API key out of every text the agent writes: log lines, console
// lines, stored failure reasons and error answers.
//
// Thread safety: pure functions.
#pragma once

#include <string>

// `text` with every occurrence of `secret` replaced by "***". A run that
// matches the first 8 characters of the secret (or all of a shorter one)
// and continues as the secret does is masked as well, so an echo cut off in
// the middle of the key leaves no usable part of it. An empty secret
// changes nothing.
std::string mask_secret(std::string text, const std::string& secret);

// A JSON parser's message without the text it quotes as "last read": that
// quote is raw input, which may be a secret the input carried.
std::string without_parser_quote(const std::string& message);
