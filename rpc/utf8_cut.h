// Cutting UTF-8 text at byte offsets without splitting a character.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quirewise_rpc {

// The largest position <= `pos` that does not fall inside a multi-byte
// character (at most 3 bytes back, so text that is not UTF-8 is cut as
// given). Positions at or past the end are returned unchanged.
size_t utf8_boundary_before(std::string_view text, size_t pos);

// The smallest position >= `pos` with the same property (at most 3 bytes
// forward), clamped to the text's length.
size_t utf8_boundary_after(std::string_view text, size_t pos);

}  // namespace quirewise_rpc
