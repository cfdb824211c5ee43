#include "models/local_llm_init.h"

#include <filesystem>
#include <optional>

#include "base/logging.h"
#include "base/platform.h"
#include "base/settings.h"
#include "models/llm_server.h"
#include "models/model_downloads.h"
#include "models/model_paths.h"
#include "models/package_files.h"
#include "semantic/embedding_package.h"

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool create_folder(const std::string& path) {
  if (exists(path)) return true;
  std::error_code error;
  fs::create_directories(path, error);
  if (error) print_console_line(ConsoleStream::kError, "create dir " + path + " error!");
  return !error;
}

// Turns the base64 text of a program into the executable beside it; a
// failure prints `failure` on `failure_stream`.
void install_program(const std::string& base64, const std::string& program, const std::string& failure,
                     ConsoleStream failure_stream) {
  if (convert_base64_to_exe(base64, program) != 0) {
    print_console_line(failure_stream, failure);
    return;
  }
  make_executable(program);
}

// The digest an archive must be unpacked (again) with, or nullopt when the
// folder may stay as it is or the archive is refused. A folder whose
// recorded digest no longer passes is unpacked again from an archive that
// passes now; otherwise it stays, and nothing from it is run.
std::optional<std::string> digest_to_unpack(const std::string& folder, const std::string& archive,
                                            const std::string& digest_setting) {
  if (exists(folder)) {
    if (unpacked_package_allowed(folder, digest_setting) || !exists(archive)) return std::nullopt;
    std::optional<std::string> digest = accepted_package_digest(archive, digest_setting);
    if (digest) {
      std::error_code error;
      fs::remove_all(folder, error);
      log_info("{} is unpacked again from {}, which passes the digest check", folder, archive);
    }
    return digest;
  }
  return accepted_package_digest(archive, digest_setting);
}

// Unpacks the archive into <bin> when `digest_to_unpack` says so, and
// records its digest beside the folder it makes. True when it unpacked.
bool unpack_when_needed(const std::string& archive, const std::string& folder, const std::string& digest_setting) {
  const std::optional<std::string> digest = digest_to_unpack(folder, archive, digest_setting);
  if (!digest) return false;
  fs::remove(unpacked_digest_file(folder));
  if (!unpack_package(archive, local_models_bin_dir())) return false;
  return record_unpacked_digest(folder, *digest);
}

void prepare_download_program() {
  if (!exists(download_release_dir()) && !exists(download_release_zip())) {
    print_console_line(ConsoleStream::kError, "download-release.zip should be downloaded first");
    return;
  }
  if (!unpack_when_needed(download_release_zip(), download_release_dir(), "LUMENFOLD_DOWNLOADER_SHA256")) return;
  if (exists(download_program_base64())) {
    install_program(download_program_base64(), download_program_path(),
                    "convert huggingface_download from base64 to exe error!", ConsoleStream::kOutput);
  }
}

bool download_program_ready() {
  if (!exists(download_python_home())) {
    print_console_line(ConsoleStream::kError, "Python home not exist!");
    return false;
  }
  if (!exists(download_python_path())) {
    print_console_line(ConsoleStream::kError, "Python path not exist!");
    return false;
  }
  if (!exists(download_program_path())) {
    print_console_line(ConsoleStream::kError, "HF download program not exist!");
    return false;
  }
  return true;
}

void prepare_llm_server_package() {
  if (!exists(llm_package_zip())) {
    std::error_code error;
    fs::remove_all(llm_package_dir(), error);
    fs::remove(unpacked_digest_file(llm_package_dir()), error);
  }
  if (exists(llm_package_dir()) && (llm_server_runtime_allowed() || !exists(llm_package_zip()))) return;
  if (!exists(llm_package_zip())) {
    std::vector<std::string> argv = download_program_arguments(
        {"inkwellhouse/gemma-3-12b-it-gguf", "llm-server-deploy-package-lumenfold-v0.4.8-mac.zip", "llm-server"},
        false);
    log_info("{}", join_command_line(argv));
    int status = run_program(argv);
    if (status != 0) log_warn("the download program exited with status {} fetching the LLM server package", status);
  }
  if (!exists(llm_package_zip())) {
    print_console_line(ConsoleStream::kError, "llm-server-deploy-package-lumenfold-mac.zip not downloaded!!!");
    return;
  }
  if (!unpack_when_needed(llm_package_zip(), llm_package_dir(), "LUMENFOLD_LLM_PACKAGE_SHA256")) return;
  install_program(llm_server_base64(), llm_server_executable(), "convert lumenfold-local-llm from base64 to exe error!",
                  ConsoleStream::kError);
}

}  // namespace

void init_local_llm() { prepare_local_runtimes(prepare_embedding_package); }

void prepare_local_runtimes(const std::function<void()>& embedding_step) {
  set_gpu_info();
  const std::string root = local_llm_root_dir;
  if (!exists(root)) {
    if (!create_folder(root)) return;
  } else {
    print_console_line(ConsoleStream::kOutput, root + " exist!!!!");
  }
  if (!create_folder(local_models_dir()) || !create_folder(local_models_bin_dir())) return;

  prepare_download_program();
  // The download program runs only while its folder passes the digest rule.
  if (download_program_ready() && download_runtime_allowed()) prepare_llm_server_package();
  embedding_step();
}
