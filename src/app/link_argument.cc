#include "app/link_argument.h"

#include <openssl/crypto.h>

#include <cstring>

namespace gatehop {

LinkArgument::LinkArgument(char* argument) : text_(std::string_view(argument)) {
  OPENSSL_cleanse(argument, std::strlen(argument));
}

}  // namespace gatehop
