/*
 * Builds each local-model path by joining text onto `local_llm_root_dir`, read afresh at every
 * call, and most functions extend the one above them. For example, with root "/r",
 * download_python_path() gives "/r/local-models/bin/download-release/python-3.12/lib/python3.12".
 */
#include "models/model_paths.h"

#include "base/settings.h"

std::string local_models_dir() { return local_llm_root_dir + "/local-models"; }
std::string local_models_bin_dir() { return local_models_dir() + "/bin"; }
std::string download_release_dir() { return local_models_bin_dir() + "/download-release"; }
std::string download_release_zip() { return download_release_dir() + ".zip"; }
std::string download_python_home() { return download_release_dir() + "/python-3.12/lib"; }
std::string download_python_path() { return download_python_home() + "/python3.12"; }
std::string download_program_base64() { return download_release_dir() + "/huggingface_download_base64_mac"; }
std::string download_program_path() { return download_release_dir() + "/huggingface_download"; }
std::string download_output_file() { return local_llm_root_dir + "/huggingface_download.out"; }
// Calls llm_package_dir, which is defined just below; the header's declaration makes that call
// legal here.
std::string llm_package_zip() { return llm_package_dir() + ".zip"; }
std::string llm_package_dir() { return local_models_bin_dir() + "/llm-server-deploy-package"; }
std::string llm_server_base64() { return llm_package_dir() + "/lumenfold-local-llm-base-mac"; }
std::string llm_server_executable() { return llm_package_dir() + "/lumenfold-local-llm"; }
std::string llm_server_output_file() { return local_llm_root_dir + "/local-llm-server.out"; }

// The repo id holds a slash, so the file lands two folders down. For example, repo "a/b" and file
// "m.gguf" give "<root>/local-models/a/b/m.gguf". Both parts are joined as given.
std::string local_model_file_path(const std::string& repo_id, const std::string& file_name) {
  return local_models_dir() + "/" + repo_id + "/" + file_name;
}

std::string local_model_marker_path(const std::string& repo_id, const std::string& file_name) {
  // For example, "m.gguf" gets the marker "m.gguf.download.success" in the same folder.
  return local_model_file_path(repo_id, file_name) + ".download.success";
}

// Depends only on the repo, so every file of one repository shares this partial-download folder.
std::string local_model_partial_dir(const std::string& repo_id) {
  return local_models_dir() + "/" + repo_id + "/.cache/huggingface/download";
}
