#include "ingest/pages_added_hook.h"

#include <mutex>

#include "text_search/inverted_index.h"

namespace {

std::mutex hook_mutex;
PagesAddedHook& hook() {
  static PagesAddedHook value;
  return value;
}

}  // namespace

void set_pages_added_hook(PagesAddedHook new_hook) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  hook() = std::move(new_hook);
}

void report_pages_added(const InvertedIndex& index, std::vector<AddedPage> pages) {
  if (pages.empty()) return;
  PagesAddedHook current;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    current = hook();
  }
  // Without a hook the process-wide indexes are not touched (they would be
  // created on first use).
  if (!current) return;
  bool is_private;
  if (&index == &mydocs_text_index()) {
    is_private = false;
  } else if (&index == &mydocs_private_text_index()) {
    is_private = true;
  } else {
    return;
  }
  current(is_private, std::move(pages));
}
