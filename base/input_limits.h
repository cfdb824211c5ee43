// Bounds on what a request may hand the service: how deeply its JSON may
// nest, and how much of any input an error message may quote back.
//
// A JSON value nested thousands of levels deep parses, but copying, comparing
// or serialising it recurses once per level and overflows the stack; the
// depth scan runs over the raw text before any parser sees it, in one pass
// and without allocating. Quoting keeps answers and log lines small however
// large the offending input was.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Deepest nesting of arrays and objects a request body may have.
inline constexpr size_t kMaxJsonDepth = 512;
// Most bytes of an input that an error message quotes.
inline constexpr size_t kMaxQuotedInputBytes = 200;

// True when `text`, read as JSON, opens more than `limit` arrays or objects
// inside one another. Brackets inside strings do not count; text that is not
// JSON at all is scanned the same way (the parser reports it afterwards).
bool json_nesting_exceeds(std::string_view text, size_t limit = kMaxJsonDepth);

// The message a body refused by the depth scan is answered with.
std::string json_too_deep_message(size_t limit = kMaxJsonDepth);

// `input` cut to at most `max_bytes` (never inside a UTF-8 sequence), with
// "..." appended when something was cut. For quoting request values in error
// messages.
std::string input_excerpt(std::string_view input, size_t max_bytes = kMaxQuotedInputBytes);
