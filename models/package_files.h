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
// Unpacked runtimes: the digest of the archive a folder was unpacked from
// is kept beside it (<folder>.sha256). Nothing in the folder is run unless
// that recorded digest equals the digest pinned now, or, with no digest
// pinned, LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES is "1"; the check is made
// before every start of a program from it. A folder without a record (or
// with a different one) is refused while a digest is pinned.
//
// Thread safety: stateless but for the set of refusals already reported (a
// guarded member of ModelsState); callers must not unpack into the same
// folder from two threads at once.
#pragma once

#include <optional>
#include <string>

// Reads the whole source file, decodes it as standard base64 (RFC 4648
// alphabet; line breaks and other ASCII white space are skipped) and writes
// the bytes to the target file. Non-zero when the source cannot be read, the
// text is not base64 ("could not decode." printed on standard error and
// logged) or the target cannot be written.
int convert_base64_to_exe(const std::string& source, const std::string& target);

// Adds execute permission for everyone who may read the file; false on error.
bool make_executable(const std::string& path);

// The archive's digest when it may be unpacked (see the digest pinning
// above), nullopt when it is refused. `digest_setting` names the environment
// variable holding the pinned digest.
std::optional<std::string> accepted_package_digest(const std::string& archive, const std::string& digest_setting);

// <folder>.sha256, and writing the archive's digest there after unpacking.
std::string unpacked_digest_file(const std::string& folder);
bool record_unpacked_digest(const std::string& folder, const std::string& digest);
// Whether a program from the unpacked `folder` may run now (rule above); a
// refusal is printed and logged once per distinct reason.
bool unpacked_package_allowed(const std::string& folder, const std::string& digest_setting);
// The rule for the download program's folder (LUMENFOLD_DOWNLOADER_SHA256)
// and for the LLM server package's (LUMENFOLD_LLM_PACKAGE_SHA256).
bool download_runtime_allowed();
bool llm_server_runtime_allowed();

// Unpacks `archive` into `folder` with the unzip program (argument vector,
// existing files overwritten, entries that would leave the folder skipped by
// unzip itself). True when unzip exits with status 0.
bool unpack_package(const std::string& archive, const std::string& folder);
