// Handling the runtime packages that arrive as downloads: checking an
// archive's SHA-256 against a pinned digest before anything in it is
// unpacked or run, unpacking it, and turning the base64 text of a program
// into an executable file.
//
// Digest pinning: an archive is accepted when its SHA-256 (hex, any case)
// equals the digest in its setting (LUMENFOLD_DOWNLOADER_SHA256 for the
// download-release archive, LUMENFOLD_LLM_PACKAGE_SHA256 for the LLM server
// package). With no digest pinned it is accepted only when
// LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES is "1". A refusal is logged and printed
// to standard error and leaves the feature unavailable.
//
// Thread safety: stateless; callers must not unpack into the same folder
// from two threads at once.
#pragma once

#include <string>

// Reads the whole source file, decodes it as standard base64 (RFC 4648
// alphabet; line breaks and other ASCII white space are skipped) and writes
// the bytes to the target file. Non-zero when the source cannot be read, the
// text is not base64 ("could not decode.\n" on standard error) or the target
// cannot be written.
int convert_base64_to_exe(const std::string& source, const std::string& target);

// Adds execute permission for everyone who may read the file; false on error.
bool make_executable(const std::string& path);

// Whether the archive may be unpacked: see the digest pinning above.
// `digest_setting` names the environment variable holding the pinned digest.
bool package_digest_accepted(const std::string& archive, const std::string& digest_setting);

// Unpacks `archive` into `folder` with the unzip program (argument vector,
// existing files overwritten, entries that would leave the folder skipped by
// unzip itself). True when unzip exits with status 0.
bool unpack_package(const std::string& archive, const std::string& folder);
