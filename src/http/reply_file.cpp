/*
 * Closes the descriptor a ReplyFile owns, skipping a negative one.
 */
#include "http/reply_file.h"

#include <unistd.h>

namespace http {

ReplyFile::~ReplyFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace http
