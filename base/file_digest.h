// The SHA-256 content digest of a file (OpenSSL), a document's content
// identity in the indexes and the check of downloaded packages.
//
// Thread safety: may be called from any thread; no shared state.
#pragma once

#include <string>

// 64 lowercase hex digits of the SHA-256 of the file's bytes (read in chunks
// of 65,536 bytes), or one of "Error: Could not open file", "Error: Init
// failed", "Error: Update failed" (also for a read error, such as a folder),
// "Error: Finalize failed". Callers treat "" or a leading "Error" as no
// digest.
std::string getFileSHA256(const std::string& path);
