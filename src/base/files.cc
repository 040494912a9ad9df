#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/secret.h"
#include "base/termination.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace gatehop {

tl::expected<UniqueFd, ReadProblem> open_for_reading(const std::string& path, bool follow_link,
                                                     struct stat& info) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(open(path.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return tl::unexpected(ReadProblem::missing);
    return tl::unexpected(errno == ELOOP && !follow_link ? ReadProblem::not_regular
                                                         : ReadProblem::cannot_open);
  }
  if (fstat(fd.get(), &info) != 0) return tl::unexpected(ReadProblem::cannot_open);
  if (!S_ISREG(info.st_mode)) return tl::unexpected(ReadProblem::not_regular);
  return fd;
}

tl::expected<std::string, ReadProblem> read_open_file(int fd, const struct stat& info,
                                                      std::size_t max_size) {
  if (!S_ISREG(info.st_mode)) return tl::unexpected(ReadProblem::not_regular);
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > max_size) {
    return tl::unexpected(ReadProblem::too_large);
  }
  // Read into the string itself, sized from the status: settings hold keys,
  // which must not be left behind in a buffer of ours. A file that grows
  // while read gets a bigger string, the old one wiped. One byte more than
  // allowed tells a file past the limit.
  const std::size_t limit = max_size + 1;
  std::string out(std::min(static_cast<std::size_t>(info.st_size), max_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= limit) break;
      const std::size_t bigger = out.size() > limit / 2 ? limit : out.size() * 2;
      reserve_wiping(out, bigger);
      out.resize(bigger, '\0');
    }
    ssize_t n = read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) {
      throw_if_terminated();
      continue;
    }
    if (n <= 0) {
      if (n == 0) break;
      wipe_secret(out);
      return tl::unexpected(ReadProblem::cannot_read);
    }
    used += static_cast<std::size_t>(n);
  }
  if (used > max_size) {
    wipe_secret(out);
    return tl::unexpected(ReadProblem::too_large);
  }
  out.resize(used);
  return out;
}

tl::expected<FileContent, ReadProblem> read_small_file(const std::string& path,
                                                       std::size_t max_size, bool follow_link) {
  FileContent content;
  auto fd = open_for_reading(path, follow_link, content.info);
  if (!fd) return tl::unexpected(fd.error());
  auto text = read_open_file(fd->get(), content.info, max_size);
  if (!text) return tl::unexpected(text.error());
  content.text = std::move(*text);
  return content;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  auto content = read_small_file(path, std::numeric_limits<std::size_t>::max() - 1);
  if (!content) return std::nullopt;
  return std::move(content->text);
}

}  // namespace gatehop
