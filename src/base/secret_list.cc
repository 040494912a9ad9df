#include "base/secret_list.h"

#include <utility>

namespace gatehop {

void SecretList::append(Secret line) {
  lines_.push_back(std::move(line));
  // libcurl takes the text as char* but never writes to it.
  nodes_.push_back({const_cast<char*>(lines_.back().text().c_str()), nullptr});
  if (nodes_.size() > 1) std::prev(nodes_.end(), 2)->next = &nodes_.back();
}

}  // namespace gatehop
