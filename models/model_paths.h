// Where the local-model files live, all built from the root directory
// (`local_llm_root_dir`) at call time:
//
//   <root>/local-models/<repo_id>/<file_name>      a model file
//   <root>/local-models/bin                        runtime packages
//   <bin>/download-release(.zip)                   the download program and its Python runtime
//   <bin>/llm-server-deploy-package(.zip)          the local LLM server package
//
// Thread safety: pure functions of the root directory, which start-up sets
// before any caller runs.
#pragma once

#include <string>

std::string local_models_dir();          // <root>/local-models
std::string local_models_bin_dir();      // <root>/local-models/bin
std::string download_release_dir();      // <bin>/download-release
std::string download_release_zip();      // <bin>/download-release.zip
std::string download_python_home();      // <dl>/python-3.12/lib
std::string download_python_path();      // <dl>/python-3.12/lib/python3.12
std::string download_program_base64();   // <dl>/huggingface_download_base64_mac
std::string download_program_path();     // <dl>/huggingface_download
std::string download_output_file();      // <root>/huggingface_download.out
std::string llm_package_zip();           // <bin>/llm-server-deploy-package.zip
std::string llm_package_dir();           // <bin>/llm-server-deploy-package
std::string llm_server_base64();         // <package>/lumenfold-local-llm-base-mac
std::string llm_server_executable();     // <package>/lumenfold-local-llm
std::string llm_server_output_file();    // <root>/local-llm-server.out

// <root>/local-models/<repo_id>/<file_name>, and the marker the download
// program writes beside it once the file is complete.
std::string local_model_file_path(const std::string& repo_id, const std::string& file_name);
std::string local_model_marker_path(const std::string& repo_id, const std::string& file_name);
// Where the download program keeps the partial data of a download.
std::string local_model_partial_dir(const std::string& repo_id);
