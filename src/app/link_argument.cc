#include "app/link_argument.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/text.h"

namespace gatehop {

LinkArgument::LinkArgument(char* argument) : text_(argument) {
  OPENSSL_cleanse(argument, std::strlen(argument));
}

LinkArgument::~LinkArgument() { wipe_secret(text_); }

}  // namespace gatehop
