#include "semantic/embedding_package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "base/logging.h"
#include "base/settings.h"
#include "semantic/embedding_service.h"
#include "semantic/semantic_state.h"

namespace fs = std::filesystem;

namespace {

std::string executable_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

const char* const kPackageFiles[] = {kEmbeddingServerProgram, kEmbeddingModelFile, kEmbeddingTokenizerFile};
// Files the model file may name beside it: the learned encoder's weights,
// present only when the build converted them. Installed before the model
// file that names them.
const char* const kOptionalPackageFiles[] = {"encoder.weights"};

bool package_complete(const std::string& dir) {
  std::error_code ec;
  for (const char* name : kPackageFiles)
    if (!fs::is_regular_file(dir + "/" + name, ec)) return false;
  return true;
}

// Copies the package files from beside the executable into `target`, each
// through a temporary name and a rename, so a running server's program is
// never overwritten in place. A file already installed is replaced only by
// a newer one.
bool install_package(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    print_console_line(ConsoleStream::kError, "create dir " + target + " error!", spdlog::level::err);
    return false;
  }
  std::vector<const char*> names;
  for (const char* name : kOptionalPackageFiles)
    if (fs::is_regular_file(fs::path(source) / name, ec)) names.push_back(name);
  names.insert(names.end(), std::begin(kPackageFiles), std::end(kPackageFiles));
  for (const char* name : names) {
    const fs::path from = fs::path(source) / name;
    const fs::path to = fs::path(target) / name;
    if (fs::exists(to, ec) && fs::last_write_time(to, ec) >= fs::last_write_time(from, ec)) continue;
    const fs::path temporary = to.string() + ".installing";
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temporary, to, ec);
    if (ec) {
      print_console_line(ConsoleStream::kError, "install " + to.string() + " error: " + ec.message(),
                         spdlog::level::err);
      return false;
    }
  }
  fs::permissions(fs::path(target) / kEmbeddingServerProgram,
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
  return true;
}

}  // namespace

void prepare_embedding_package() {
  const std::string target = embedding_dir();
  const std::string source = executable_dir();
  if (!source.empty() && package_complete(source)) {
    if (install_package(source, target)) log_info("embedding package ready in {}", target);
  } else if (!package_complete(target)) {
    print_console_line(ConsoleStream::kError, "embedding package not found beside " + source + "!", spdlog::level::err);
  }
  if (package_complete(target)) semantic_state().is_embedding_package_downloaded = true;
  check_sqlite_vexdb_ready();
}
