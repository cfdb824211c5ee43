// Settings of the local-model management, read from the environment when
// they are needed (never at static construction):
//
//   LUMENFOLD_MISTRAL_REPO     Hugging Face repository of the two Mistral-7B-Instruct-v0.3
//                              entries (default "MaziyarPanahi/Mistral-7B-Instruct-v0.3-GGUF")
//   LUMENFOLD_HF_MIRROR        base URL of the Hugging Face mirror (default "https://hf-mirror.com")
//   LUMENFOLD_DOWNLOADER_SHA256, LUMENFOLD_LLM_PACKAGE_SHA256, LUMENFOLD_ALLOW_UNVERIFIED_PACKAGES
//                              see models/package_files.h
//
// A value that is malformed is replaced by the default and logged.
// Thread safety: the functions may be called from any thread.
#pragma once

#include <string>

std::string mistral_repository();
std::string hugging_face_mirror_url();
// Loopback port of the local LLM server: base/settings' local_llm_server_port
// (LUMENFOLD_LOCAL_LLM_PORT, read at start-up; default 8080).
int local_llm_port();
